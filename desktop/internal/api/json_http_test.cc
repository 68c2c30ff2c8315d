/*
 * Checks the JSON helpers from both sides. The decoding tests build requests around literal bodies
 * and compare the resulting record and error text, while the writing test runs each writer behind
 * a test HTTP handler and compares status, content type and exact body. Both main tests are tables
 * walked by one loop, so a new case needs only a new row.
 */
#include "desktop/internal/api/json_http.h"

#include <gtest/gtest.h>

#include <optional>

#include "desktop/internal/api/types.h"
#include "platform/http_testing.h"

namespace api {
namespace {

// Rows give the body, the expected error and the expected fields. In the row with "auto":"yes" the
// prompt "a" is readable, yet the expected prompt is empty: a failed read must not leave a
// half-filled record.
TEST(DecodeBodyTest, ReadsTheFirstValueByTheFieldRules) {
  struct Case {
    std::optional<std::string> body;
    std::string error;  // "" for success
    std::string session_id;
    std::string prompt;
    bool auto_mode;
  } cases[] = {
      {std::nullopt, "", "keep", "", false},
      {"", "invalid request body: unexpected end of JSON input", "keep", "", false},
      {"   \n", "invalid request body: unexpected end of JSON input", "keep", "", false},
      {R"({"sessionId":"s1","prompt":"hi","auto":true})", "", "s1", "hi", true},
      {R"({"sessionId":null,"prompt":"hi"})", "", "keep", "hi", false},
      {"null", "", "keep", "", false},
      {R"({"SESSIONID":"folded","unknown":[1,{"x":2}]})", "", "folded", "", false},
      {R"({"prompt":"first"} {"prompt":"second"})", "", "keep", "first", false},
      {R"({"prompt":"first"} not json)", "", "keep", "first", false},
      {R"({"prompt":"a", "auto":"yes"})",
       "invalid request body: json: cannot read string \"auto\" as a boolean", "keep", "", false},
      {R"(["prompt"])", "invalid request body: json: cannot read array as a turn request", "keep",
       "", false},
      {R"({"prompt":)", "invalid request body: unexpected end of JSON input", "keep", "", false},
  };
  for (const Case& c : cases) {
    platform::ServerRequest r = platform::NewTestRequest("POST", "/api/turns", c.body);
    TurnRequest target;
    // A preset value tells a field left alone from one that was cleared: {"sessionId":null} must
    // still show "keep".
    target.session_id = "keep";
    platform::Status s = decodeBody(r, &target);
    // A request without a body has no string to dereference, so it gets a label for the failure
    // message.
    std::string shown = c.body ? *c.body : "(no body)";
    EXPECT_EQ(s.error().text(), c.error) << shown;
    EXPECT_EQ(target.session_id, c.session_id) << shown;
    EXPECT_EQ(target.prompt, c.prompt) << shown;
    EXPECT_EQ(target.auto_mode, c.auto_mode) << shown;
  }
}

TEST(DecodeBodyTest, MalformedJsonFailsWithTheParserText) {
  platform::ServerRequest r = platform::NewTestRequest("POST", "/api/open", "{x}");
  TurnRequest target;
  platform::Status s = decodeBody(r, &target);
  ASSERT_FALSE(s.ok());
  // Only the prefix is compared, so the parser may word its own message freely.
  EXPECT_TRUE(s.error().text().starts_with("invalid request body: ")) << s.error().text();
}

TEST(WriteJSONTest, AnswersWithOneLineAndEscapes) {
  struct Case {
    std::function<void(platform::ResponseWriter&)> write;
    int status;
    std::string body;
  } cases[] = {
      {[](platform::ResponseWriter& w) { writeOK(w); }, 200, "{\"ok\":true}\n"},
      {[](platform::ResponseWriter& w) { writeError(w, 400, "bad <input> & more"); }, 400,
       "{\"error\":\"bad \\u003cinput\\u003e \\u0026 more\"}\n"},
      {[](platform::ResponseWriter& w) {
         writeError(w, 409, platform::Error::New("turn is not waiting"));
       },
       409, "{\"error\":\"turn is not waiting\"}\n"},
      {[](platform::ResponseWriter& w) {
         // The keys go in as b, a and must come out as a, b. A Json argument picks the plain
         // overload over the template, since a non-template function wins when both match equally
         // well.
         writeJSON(w, 201, platform::Json::parse(R"({"b":0,"a":[1.5,"x"]})"));
       },
       201, "{\"a\":[1.5,\"x\"],\"b\":0}\n"},
      {[](platform::ResponseWriter& w) {
         // A record goes through the template overload instead, so its members keep the order its
         // own writer gives them.
         writeJSON(w, 200, Model{"m1", "Fast <1>", true});
       },
       200, "{\"id\":\"m1\",\"description\":\"Fast \\u003c1\\u003e\",\"reasoning\":true}\n"},
  };
  for (const Case& c : cases) {
    auto write = c.write;
    platform::TestHttpResult r = platform::DoHttp(
        [write](platform::ResponseWriter& w, platform::ServerRequest&) { write(w); }, "GET", "/");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace api
