/*
 * Checks the JSON form of ToolSchema by writing it, by reading a written schema back, and by
 * reading small documents that are either accepted or refused with an exact error text.
 */
#include "internal/wire/tool_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json.h"

namespace wire {
namespace {

std::string Write(const ToolSchema& schema) {
  platform::JsonWriter w;
  WriteToolSchema(w, schema);
  return w.Take();
}

TEST(ToolSchemaTest, WritesDeferLoadingOnlyWhenSet) {
  // The space after the colon is deliberate input: the expected output has none, as the writer
  // compacts the parameters.
  ToolSchema schema{"read", "Reads.", R"({"type": "object"})", false};
  EXPECT_EQ(Write(schema),
            R"({"name":"read","description":"Reads.","parameters":{"type":"object"}})");
  schema.defer_load = true;
  EXPECT_EQ(
      Write(schema),
      R"({"name":"read","description":"Reads.","parameters":{"type":"object"},"deferLoading":true})");
}

TEST(ToolSchemaTest, ReadsItsForm) {
  // The parameters' members are not in key order: they must come back as sent.
  ToolSchema schema{"task", "Runs a sub-agent.",
                    R"({"type":"object","properties":{"z":1,"a":2},"required":["z"]})", true};
  platform::Result<platform::Json> json = platform::ParseJson(Write(schema));
  ASSERT_TRUE(json.ok());
  platform::Result<ToolSchema> back = ReadToolSchema(*json);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Equality compares the parameters as text, so it holds only because the input above is already
  // compact.
  EXPECT_EQ(*back, schema);
}

// Error texts quote the key as the document spelled it, hence "deferloading" in lower case. The
// first case combines a key in other case, an unknown key and a null, all accepted.
TEST(ToolSchemaTest, ReadingIsLenientAboutKeysStrictAboutTypes) {
  struct Case {
    std::string json;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {R"({"NAME":"x","Extra":1,"description":null})", ""},
      {R"({"name":7})", R"(wire: tool schema: "name" must be a string, got number)"},
      {R"({"deferloading":"yes"})",
       R"(wire: tool schema: "deferloading" must be a boolean, got string)"},
      {R"(["name"])", "wire: tool schema: expected an object, got array"},
  };
  for (const Case& c : cases) {
    platform::Result<platform::Json> json = platform::ParseJson(c.json);
    ASSERT_TRUE(json.ok()) << c.json;
    platform::Result<ToolSchema> got = ReadToolSchema(*json);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // A further success case must also give the name "x", as this check serves them all.
      EXPECT_EQ(got->name, "x");
    } else {
      ASSERT_FALSE(got.ok()) << c.json;
      EXPECT_EQ(got.error().text(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace wire
