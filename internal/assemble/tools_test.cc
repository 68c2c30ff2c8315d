/*
 * Checks CanonicalizeTools on results and on error texts. Schemas builds a list of schemas from
 * bare names and Names turns a result back into names, so that the tables can be written as lists
 * of strings. A separate test compares whole schemas.
 */
#include "internal/assemble/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace assemble {
namespace {

std::vector<wire::ToolSchema> Schemas(const std::vector<std::string>& names) {
  std::vector<wire::ToolSchema> schemas;
  for (const std::string& name : names) {
    schemas.push_back({name, "the " + name + " tool", R"({"type":"object"})", false});
  }
  return schemas;
}

std::vector<std::string> Names(const std::vector<wire::ToolSchema>& schemas) {
  std::vector<std::string> names;
  for (const wire::ToolSchema& s : schemas) names.push_back(s.name);
  return names;
}

TEST(CanonicalizeToolsTest, OrdersSchemas) {
  struct Case {
    std::string name;
    std::vector<std::string> schemas;
    std::vector<std::string> order;
    std::vector<std::string> want;
  };
  // In NoOrder the result follows byte values: the capital first, then the underscore, then small
  // letters. In Builtins all eight listed tools come first and mcp_x, which the order does not
  // name, goes last.
  const Case cases[] = {
      {"OrderThenRestByName",
       {"write", "read", "zeta", "alpha"},
       {"read", "write"},
       {"read", "write", "alpha", "zeta"}},
      {"NoOrder", {"b", "a", "C", "_x"}, {}, {"C", "_x", "a", "b"}},
      {"Nothing", {}, {}, {}},
      {"Builtins",
       {"mcp_x", "task", "bash", "webfetch", "read", "grep", "glob", "edit", "write"},
       BuiltinToolOrder(),
       {"read", "write", "edit", "glob", "grep", "bash", "webfetch", "task", "mcp_x"}},
  };
  for (const Case& c : cases) {
    platform::Result<std::vector<wire::ToolSchema>> got =
        CanonicalizeTools(Schemas(c.schemas), c.order);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(Names(*got), c.want) << c.name;
  }
}

TEST(CanonicalizeToolsTest, KeepsWholeSchemas) {
  std::vector<wire::ToolSchema> schemas = {{"b", "B", R"({"x":1})", true}, {"a", "A", "{}", false}};
  platform::Result<std::vector<wire::ToolSchema>> got = CanonicalizeTools(schemas, {"b"});
  ASSERT_TRUE(got.ok());
  // Listing "b" puts it first and "a" follows as the rest, which is the input order, so the input
  // itself serves as the wanted value.
  EXPECT_EQ(*got, schemas);
}

TEST(CanonicalizeToolsTest, Failures) {
  struct Case {
    std::vector<std::string> schemas;
    std::vector<std::string> order;
    std::string want;
  };
  // A repeated or unregistered name fails the whole call. Quote escapes the line break in "b\n",
  // so the error text stays on one line.
  const Case cases[] = {
      {{"read", "write"}, {"read", "read"}, R"(assemble: tool order lists "read" twice)"},
      {{"read"}, {"read", "write"}, R"(assemble: tool order names unregistered tool "write")"},
      {{"read", "grep", "read"}, {}, R"(assemble: duplicate tool "read")"},
      // The schemas are checked before the order.
      {{"x", "x"}, {"y"}, R"(assemble: duplicate tool "x")"},
      {{"a"}, {"b\n"}, R"(assemble: tool order names unregistered tool "b\n")"},
  };
  for (const Case& c : cases) {
    platform::Result<std::vector<wire::ToolSchema>> got =
        CanonicalizeTools(Schemas(c.schemas), c.order);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace assemble
