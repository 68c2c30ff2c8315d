/*
 * Runs small JSON texts through the field readers and compares both the error text and the output
 * variables afterwards. The outputs hold presets beforehand, so a field that a reader must leave
 * alone is told apart from one it wrote. Parsing has to succeed first, so the errors in the tables
 * come from the readers and not from the parser.
 */
#include "platform/json_fields.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(JsonFieldsTest, ReadsFieldsByTheirRules) {
  struct Case {
    const char* json;
    const char* error;  // "" for success
    const char* text;
    int64_t number;
    bool flag;
  } cases[] = {
      {R"({"text":"a","number":2,"flag":true})", "", "a", 2, true},
      {R"({"TEXT":"b","Number":3,"FLAG":true})", "", "b", 3, true},
      {R"({"Text":"folded","text":"exact"})", "", "exact", 7, false},
      {R"({"text":null,"number":null,"flag":null})", "", "keep", 7, false},
      {R"({"other":1})", "", "keep", 7, false},
      {R"({"text":1})", "json: cannot read number \"text\" as a string", "keep", 7, false},
      {R"({"number":1.5})", "json: cannot read number \"number\" as an integer", "keep", 7, false},
      {R"({"number":18446744073709551615})", "json: cannot read number \"number\" as an integer",
       "keep", 7, false},
      {R"({"flag":"yes"})", "json: cannot read string \"flag\" as a boolean", "keep", 7, false},
  };
  for (const Case& c : cases) {
    Result<Json> v = ParseJson(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    // The presets differ from what the successful rows write, so {"other":1} has to give back
    // keep, 7 and false.
    std::string text = "keep";
    int64_t number = 7;
    bool flag = false;
    Status s = ReadString(*v, "text", &text);
    // Reading stops at the first error, so the later fields keep their presets.
    if (s.ok()) s = ReadInt(*v, "number", &number);
    if (s.ok()) s = ReadBool(*v, "flag", &flag);
    // An ok status must give an empty error text, since successful rows are compared here too.
    EXPECT_EQ(s.error().text(), c.error) << c.json;
    EXPECT_EQ(text, c.text) << c.json;
    EXPECT_EQ(number, c.number) << c.json;
    EXPECT_EQ(flag, c.flag) << c.json;
  }
}

TEST(JsonFieldsTest, RequireObjectNamesTheKind) {
  EXPECT_TRUE(RequireObject(Json::object(), "a request").ok());
  EXPECT_EQ(RequireObject(Json::array(), "a request").error().text(),
            "json: cannot read array as a request");
}

TEST(JsonFieldsTest, ReadsStringLists) {
  struct Case {
    const char* json;
    const char* error;
    std::vector<std::string> list;
  } cases[] = {
      {R"({"ids":["a","b"]})", "", {"a", "b"}},
      {R"({"IDS":[]})", "", {}},
      {R"({"ids":null})", "", {"keep"}},
      {R"({"ids":"a"})", "json: cannot read string \"ids\" as an array", {"keep"}},
      {R"({"ids":["a",null]})", "json: cannot read null \"ids\" element as a string", {"keep"}},
  };
  for (const Case& c : cases) {
    Result<Json> v = ParseJson(c.json);
    ASSERT_TRUE(v.ok());
    // A null or failing list leaves "keep", while an empty array clears it. With ["a",null] the
    // "a" read before the failure must not reach the output.
    std::vector<std::string> list = {"keep"};
    EXPECT_EQ(ReadStringList(*v, "ids", &list).error().text(), c.error) << c.json;
    EXPECT_EQ(list, c.list) << c.json;
  }
}

}  // namespace
}  // namespace platform
