// Tests of the tool contract: results, bounds, notices, argument decoding and
// the registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/tools/args.h"
#include "internal/tools/bound.h"
#include "internal/tools/registry.h"
#include "internal/tools/tool.h"

namespace tools {

// Pins down the tool contract from the bottom up: result blocks, text bounds, omission notices,
// argument decoding, then the registry that validates tools and runs them. Most tests compare
// exact strings, so a change of wording in a message breaks them. The registry tests register
// small recording tools, then look at what the registry lists and what arguments reach the tool.
// The printer here lets a failed comparison show the three fields; it stands in the type's own
// namespace, outside the unnamed one, because GoogleTest finds it by argument-dependent lookup.
void PrintTo(const Omitted& o, std::ostream* os) {
  *os << "{" << o.kind << ", " << o.count << ", " << o.unit << "}";
}

namespace {

TEST(ResultTest, TextAndErrorHoldOneTextBlock) {
  Result ok = Text("fine");
  // A wrong count must stop the test here, since the next lines index the first block.
  ASSERT_EQ(ok.content.size(), 1u);
  EXPECT_EQ(ok.content[0].type, "text");
  EXPECT_EQ(ok.content[0].text, "fine");
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.omitted, Omitted{});
  Result bad = Error("broken");
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.content[0].text, "broken");
}

TEST(BoundTextTest, KeepsHeadAndTailAtCharacterEdges) {
  struct Case {
    std::string text;
    int head, tail;
    std::string want;
    Omitted omitted;
  };
  const std::string m(kOmissionMarker);
  // The omitted count covers the bytes really dropped, after the cuts have moved. For the
  // nine-byte text with two "é", head 3 falls back to 2 and tail 2 shrinks to 1, so 9 - 2 - 1 = 6
  // are omitted. In the last case neither "€" fits in two bytes, so all 7 go and only the marker
  // is left. Negative limits count as zero.
  const Case cases[] = {
      {"abcdef", 3, 3, "abcdef", {"none", 0, "bytes"}},
      {"abcdefg", 3, 3, "abc" + m + "efg", {"exact", 1, "bytes"}},
      {"abc", -1, -5, "" + m + "", {"exact", 3, "bytes"}},
      {"", 0, 0, "", {"none", 0, "bytes"}},
      // "é" is two bytes: a cut inside it moves the head back and the tail on.
      {"ab\xC3\xA9"
       "cd\xC3\xA9"
       "f",
       3,
       2,
       "ab" + m + "f",
       {"exact", 6, "bytes"}},
      {"\xE2\x82\xAC"
       "x\xE2\x82\xAC",
       2,
       2,
       m,
       {"exact", 7, "bytes"}},
  };
  for (const Case& c : cases) {
    BoundedText got = BoundText(c.text, c.head, c.tail);
    EXPECT_EQ(got.text, c.want) << c.text;
    EXPECT_EQ(got.omitted, c.omitted) << c.text;
  }
}

TEST(NoticeTest, KindsAndJoining) {
  EXPECT_EQ((Omitted{"exact", 50, "items"}).Notice(), "(50 items omitted.)");
  EXPECT_EQ((Omitted{"unknown", 0, "hits"}).Notice(), "(Some hits omitted.)");
  EXPECT_EQ((Omitted{"none", 0, "bytes"}).Notice(), "");
  EXPECT_EQ(Omitted{}.Notice(), "");
  EXPECT_EQ(JoinNotice("text", Omitted{"none", 0, "bytes"}), "text");
  // Text of nothing but whitespace is dropped together with the blank line that would separate it
  // from the notice.
  EXPECT_EQ(JoinNotice(" \n", Omitted{"exact", 2, "bytes"}), "(2 bytes omitted.)");
  EXPECT_EQ(JoinNotice("a", Omitted{"exact", 2, "bytes"}), "a\n\n(2 bytes omitted.)");
}

TEST(DecodeArgsTest, MatchesKeysWithoutCaseAndChecksTypes) {
  std::string path;
  int64_t offset = 0;
  bool flag = false;
  // Resets the targets before each call, so a value left by an earlier decode cannot satisfy a
  // later check.
  auto decode = [&](std::string_view raw) {
    path.clear();
    offset = 0;
    flag = false;
    return DecodeArgs(raw, {{"path", &path}, {"offset", &offset}, {"ignore_case", &flag}});
  };
  // The unknown key "extra" is ignored, whatever its value.
  ASSERT_TRUE(decode(R"({"PATH":"a","Offset":7,"IGNORE_case":true,"extra":[1]})").ok());
  EXPECT_EQ(path, "a");
  EXPECT_EQ(offset, 7);
  EXPECT_TRUE(flag);
  ASSERT_TRUE(decode(R"({"Path":"folded","path":"exact"})").ok());
  EXPECT_EQ(path, "exact");
  // A bare null counts as an object without arguments: decoding succeeds and path stays as the
  // reset left it.
  ASSERT_TRUE(decode("null").ok());
  EXPECT_EQ(path, "");
  ASSERT_TRUE(decode(R"({"path":null,"offset":null})").ok());
  EXPECT_EQ(offset, 0);

  struct Bad {
    std::string raw;
    std::string text;
  };
  // Messages name the field as declared. A wrong number is quoted with its literal, a wrong string
  // only by its kind.
  const Bad bad[] = {
      {R"({"offset":"3"})", "json: cannot unmarshal string into field \"offset\" of type integer"},
      {R"({"offset":1.5})",
       "json: cannot unmarshal number 1.5 into field \"offset\" of type integer"},
      {R"({"path":3})", "json: cannot unmarshal number 3 into field \"path\" of type string"},
      {R"({"ignore_case":"yes"})",
       "json: cannot unmarshal string into field \"ignore_case\" of type bool"},
      {"[1]", "json: cannot unmarshal array into an object of arguments"},
  };
  for (const Bad& b : bad) {
    platform::Status s = decode(b.raw);
    ASSERT_FALSE(s.ok()) << b.raw;
    EXPECT_EQ(s.error().text(), b.text);
  }
  EXPECT_FALSE(decode("{").ok());
  // Empty input is an error at this level; the registry turns empty arguments into "{}" before a
  // tool sees them.
  EXPECT_FALSE(decode("").ok());
}

// A tool with a settable definition that records its arguments.
class FakeTool : public Tool {
 public:
  explicit FakeTool(Definition def) : def_(std::move(def)) {}
  Definition GetDefinition() const override { return def_; }
  platform::Result<Result> Execute(const platform::Context&, std::string_view args) override {
    // Copies the view, because the test reads the arguments after the call has returned.
    last_args = std::string(args);
    return Text("ran " + def_.name);
  }
  std::string last_args;

 private:
  Definition def_;
};

std::shared_ptr<FakeTool> Fake(std::string name, std::string params = "{}",
                               std::string description = "does things") {
  return std::make_shared<FakeTool>(
      Definition{std::move(name), std::move(description), std::move(params), false, true});
}

TEST(RegistryTest, ValidatesDefinitionsInOrder) {
  Registry reg;
  struct Case {
    std::shared_ptr<FakeTool> tool;
    std::string text;
  };
  // The order of checks shows in "a b", which also lacks a description but is reported for its
  // whitespace. Control characters in a name appear escaped in the message.
  const Case cases[] = {
      {Fake(" \t"), "tools: a tool must have a name"},
      {Fake("a b", "{}", ""), "tools: \"a b\" must not contain whitespace"},
      {Fake("a\tb"), "tools: \"a\\tb\" must not contain whitespace"},
      {Fake("a\nb"), "tools: \"a\\nb\" must not contain whitespace"},
      {Fake("x", "{}", "  "), "tools: \"x\" must have a description"},
      {Fake("x", ""), "tools: \"x\" must declare its parameters"},
      {Fake("x", "null"),
       "tools: \"x\" parameters: must be a JSON object describing the parameters"},
      {Fake("x", "[1]"),
       "tools: \"x\" parameters: must be a JSON object describing the parameters"},
      {Fake("x", "3"), "tools: \"x\" parameters: must be a JSON object describing the parameters"},
  };
  for (const Case& c : cases) {
    platform::Status s = reg.Register(c.tool);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.text);
  }
  platform::Status malformed = reg.Register(Fake("x", "{nope"));
  ASSERT_FALSE(malformed.ok());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the parser's own detail open.
  EXPECT_EQ(malformed.error().text().rfind("tools: \"x\" parameters: not valid JSON: ", 0), 0u)
      << malformed.error().text();
  // No refused tool leaves a trace, which is also why "x" could be tried again and again above.
  EXPECT_TRUE(reg.Names().empty());
}

TEST(RegistryTest, CanonicalSchemasSortedAndDuplicatesRefused) {
  Registry reg;
  EXPECT_TRUE(reg.Schemas().empty());
  const std::string declared =
      "{\n\t\"type\": \"object\",\n\t\"properties\": {\"b\": {}, \"a\": "
      "{\"type\": \"string\", \"x\": 1.0}}\n}";
  // Kept in a variable so that the arguments it records can be read after the registry has run it.
  auto read = Fake("read", declared);
  ASSERT_TRUE(reg.Register(Fake("bash")).ok());
  ASSERT_TRUE(reg.Register(read).ok());
  ASSERT_TRUE(reg.Register(Fake("glob")).ok());
  platform::Status dup = reg.Register(Fake("read", "{}", "another"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "tools: \"read\" is already registered");

  // Names come back sorted, not in the order of registration, which was bash, read, glob.
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"bash", "glob", "read"}));
  std::vector<wire::ToolSchema> schemas = reg.Schemas();
  ASSERT_EQ(schemas.size(), 3u);
  EXPECT_EQ(schemas[0].name, "bash");
  EXPECT_EQ(schemas[1].name, "glob");
  EXPECT_EQ(schemas[2].name, "read");
  EXPECT_EQ(schemas[2].description, "does things");
  // The canonical form sorts keys at both levels, drops whitespace and writes 1.0 as 1.
  EXPECT_EQ(schemas[2].parameters,
            R"({"properties":{"a":{"type":"string","x":1},"b":{}},"type":"object"})");
  // Only the registry's copy is canonical; the tool still returns its parameters as declared.
  EXPECT_EQ(read->GetDefinition().parameters, declared);
  EXPECT_EQ(reg.GetDefinition("read")->parameters, schemas[2].parameters);
  EXPECT_EQ(reg.GetDefinition("missing"), nullptr);

  // The first "read" still runs.
  auto r = reg.Execute(platform::Context::Background(), "read", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content[0].text, "ran read");
  EXPECT_EQ(read->last_args, "{}");
  ASSERT_TRUE(reg.Execute(platform::Context::Background(), "read", R"({"a":1})").ok());
  EXPECT_EQ(read->last_args, R"({"a":1})");
}

TEST(RegistryTest, UnknownToolIsAnErrorResult) {
  Registry reg;
  auto r = reg.Execute(platform::Context::Background(), "nope", "{}");
  // The call itself succeeds: an unknown name is reported inside the result, not as a failed
  // status.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content[0].text, "No tool named \"nope\" is available.");
  EXPECT_EQ(reg.Get("nope"), nullptr);
}

}  // namespace
}  // namespace tools
