/*
 * Feeds hand-built requests through Messages() and compares the result, encoded as one JSON array,
 * with an expected string. Each table case goes from its MessagesCase into a Request, then through
 * Encode() to the comparison. Separate tests check that the request passed in stays as it was and
 * that tool declarations keep their order.
 */
#include "internal/wire/outbound.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "internal/session/message.h"
#include "internal/wire/request.h"

namespace wire {
namespace {

using session::Block;
using session::Message;
using session::Text;
using session::ToolCall;
using session::ToolResult;

Message Msg(std::string role, std::vector<Block> content) {
  return Message{std::move(role), std::move(content), ""};
}

// Joins the EncodeOutbound() forms with commas, so one comparison covers the number and order of
// entries as well as their fields. An empty list gives "[]", which NothingAtAll expects.
std::string Encode(const std::vector<Outbound>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += EncodeOutbound(list[i]);
  }
  return out + "]";
}

struct MessagesCase {
  std::string name;
  std::string system;
  std::vector<Message> messages;
  std::string want;  // the entries as a JSON array
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MessagesCase; without it a failure would print the parameter as raw bytes.
void PrintTo(const MessagesCase& c, std::ostream* os) { *os << c.name; }

class MessagesTest : public testing::TestWithParam<MessagesCase> {};

TEST_P(MessagesTest, EncodesAndPairs) {
  const MessagesCase& c = GetParam();
  Request request;
  request.system = c.system;
  request.messages = c.messages;
  // The comparison is on text, so an expected string needs the writer's compact spacing and its
  // key order: role, content, tool_calls, tool_call_id.
  EXPECT_EQ(Encode(Messages(request)), c.want);
}

// The generator at the end puts a case's name into its test name, so names must be unique and hold
// only letters, digits and underscores. On pairing, AnsweredCallsOnly calls c1 and c2 but has a
// result for c1 alone, so the assistant entry keeps "looking" and c1. In ResultBesideCallNotSent
// the result shares a message with its call and does not count as an answer, so nothing is sent.
// Empty ids do not pair: CallWithoutIdNeverAnswered loses its call, while the result stays,
// without a tool_call_id.
INSTANTIATE_TEST_SUITE_P(
    Requests, MessagesTest,
    testing::Values(
        MessagesCase{"SystemFirst",
                     "be brief",
                     {Msg("user", {Text("hi")})},
                     R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])"},
        MessagesCase{"EmptySystemLeftOut",
                     "",
                     {Msg("user", {Text("hi")})},
                     R"([{"role":"user","content":"hi"}])"},
        MessagesCase{"NothingAtAll", "", {}, "[]"},
        MessagesCase{
            "TwoTextsAsBlocks",
            "",
            {Msg("user", {Text("a"), Text("b")})},
            R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"},
        MessagesCase{"SingleEmptyTextAsString",
                     "",
                     {Msg("user", {Text("")})},
                     R"([{"role":"user","content":""}])"},
        MessagesCase{
            "NoBlocks", "", {Msg("assistant", {})}, R"([{"role":"assistant","content":[]}])"},
        MessagesCase{
            "OtherBlockTypesKeptInBlockList",
            "",
            {Msg("user", {Text("a"), Block{"image", "", "", "", "", false}})},
            R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image"}]}])"},
        MessagesCase{
            "LaterSystemMessageStays",
            "top",
            {Msg("user", {Text("q")}), Msg("system", {Text("note")})},
            R"([{"role":"system","content":"top"},{"role":"user","content":"q"},{"role":"system","content":"note"}])"},
        MessagesCase{
            "AnsweredCallsOnly",
            "",
            {Msg("assistant", {Text("looking"), ToolCall("c1", "read", R"({"path":"a"})"),
                               ToolCall("c2", "grep", R"({"q":"x"})")}),
             Msg("tool", {ToolResult("c1", "file a", false)})},
            R"([{"role":"assistant","content":"looking","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},{"role":"tool","content":"file a","tool_call_id":"c1"}])"},
        MessagesCase{"UnansweredCallWithoutTextDropped",
                     "",
                     {Msg("user", {Text("go")}), Msg("assistant", {ToolCall("c1", "bash", "")})},
                     R"([{"role":"user","content":"go"}])"},
        MessagesCase{"UnansweredCallWithEmptyTextKeptWithoutCalls",
                     "",
                     {Msg("assistant", {Text(""), ToolCall("c1", "bash", "")})},
                     R"([{"role":"assistant","content":""}])"},
        MessagesCase{
            "TextsJoinedByLineBreak",
            "",
            {Msg("assistant", {Text("one"), ToolCall("c1", "read", "{}"), Text("two")}),
             Msg("tool", {ToolResult("c1", "ok", false)})},
            R"([{"role":"assistant","content":"one\ntwo","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}}]},{"role":"tool","content":"ok","tool_call_id":"c1"}])"},
        MessagesCase{"OrphanResultDropped",
                     "",
                     {Msg("user", {Text("q")}), Msg("tool", {ToolResult("gone", "x", false)})},
                     R"([{"role":"user","content":"q"}])"},
        MessagesCase{
            "PairingIgnoresPositions",
            "",
            {Msg("tool", {ToolResult("c1", "early", true)}),
             Msg("assistant", {ToolCall("c1", "read", "{}")})},
            R"([{"role":"tool","content":"early","tool_call_id":"c1"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}}]}])"},
        MessagesCase{
            "ResultMessageTakesToolRoleAndLastResult",
            "",
            {Msg("assistant", {ToolCall("c2", "read", "{}")}),
             Msg("user", {Text("ignored"), ToolResult("c1", "first", false),
                          ToolResult("c2", "second", false)})},
            R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c2","type":"function","function":{"name":"read","arguments":"{}"}}]},{"role":"tool","content":"second","tool_call_id":"c2"}])"},
        MessagesCase{
            "ResultBesideCallNotSent",
            "",
            {Msg("assistant", {ToolCall("c1", "read", "{}"), ToolResult("c1", "x", false)})},
            "[]"},
        MessagesCase{"ResultWithoutIdKept",
                     "",
                     {Msg("tool", {ToolResult("", "loose", false)})},
                     R"([{"role":"tool","content":"loose"}])"},
        MessagesCase{"CallWithoutIdNeverAnswered",
                     "",
                     {Msg("assistant", {Text("t"), ToolCall("", "read", "{}")}),
                      Msg("tool", {ToolResult("", "loose", false)})},
                     R"([{"role":"assistant","content":"t"},{"role":"tool","content":"loose"}])"}),
    [](const testing::TestParamInfo<MessagesCase>& info) { return info.param.name; });

// The table's suite is registered as Requests/MessagesTest, so this plain TEST can carry the same
// name without mixing fixtures. Its lone unanswered call is dropped from the output, so a removal
// made in the request itself would show in the second check.
TEST(MessagesTest, LeavesRequestUnchanged) {
  Request request;
  request.messages = {Msg("assistant", {ToolCall("c1", "read", "{}")})};
  Request copy = request;
  EXPECT_TRUE(Messages(request).empty());
  EXPECT_EQ(request, copy);
}

// Only the first schema sets defer_load, yet both come out with the same keys. "write" stands
// before "read", so sorting by name would fail the test. The spaces in the first schema's
// parameters are gone from the output, since the raw JSON is written compactly.
TEST(ToolDeclarationsTest, KeepsOrderAndLeavesOutDeferLoading) {
  std::vector<ToolSchema> schemas = {
      {"write", "Writes a file.", R"({ "type" : "object" })", true},
      {"read", "Reads a file.", R"({"type":"object","properties":{}})", false},
  };
  std::vector<OutboundTool> tools = ToolDeclarations(schemas);
  // Ends the test on a wrong count, as the indexing below could otherwise read past the end.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(
      EncodeOutboundTool(tools[0]),
      R"({"type":"function","function":{"name":"write","description":"Writes a file.","parameters":{"type":"object"}}})");
  EXPECT_EQ(
      EncodeOutboundTool(tools[1]),
      R"({"type":"function","function":{"name":"read","description":"Reads a file.","parameters":{"type":"object","properties":{}}}})");
  EXPECT_TRUE(ToolDeclarations({}).empty());
}

}  // namespace
}  // namespace wire
