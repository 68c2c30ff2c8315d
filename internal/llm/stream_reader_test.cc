/*
 * Runs ConsumeStream over event streams held in strings and compares the reported increments, the
 * final reply and the errors. Read joins these: it wraps a string as a body, collects the deltas
 * through the callback and returns them with the result. The bodies are built with helpers such as
 * ContentDelta and ChatReply, or written out as raw JSON where the exact bytes matter. Separate
 * tests cover usage, line sizes, early ends and a missing callback.
 */
#include "internal/llm/stream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/llm/fake_gateway.h"
#include "internal/llm/service_error.h"
#include "platform/text.h"

namespace llm {
namespace {

using platform::Result;
using session::Block;
using session::Text;
using session::ToolCall;

}  // namespace

// Lets gtest print a Delta readably. It stands outside the unnamed namespace because gtest finds
// it by argument-dependent lookup in the namespace of Delta, which does not look into unnamed
// ones. A delta with empty text is printed as reasoning.
void PrintTo(const Delta& d, std::ostream* os) {
  *os << (d.text.empty() ? "reasoning " + platform::Quote(d.reasoning) : platform::Quote(d.text));
}

namespace {

// Each builder fills one side and leaves the other empty, the way the reader reports an increment,
// so whole lists can be compared with ==.
Delta T(std::string text) { return Delta{.text = std::move(text), .reasoning = ""}; }
Delta R(std::string text) { return Delta{.text = "", .reasoning = std::move(text)}; }

struct Outcome {
  Result<Response> response;
  std::vector<Delta> deltas;
};

// `piece` goes to the body reader and varies how the body is handed out. The callback copies each
// Delta, as the reader reuses one object for its pieces.
Outcome Read(const std::string& body, size_t piece = 0) {
  platform::StringBodyReader reader(body, piece);
  std::vector<Delta> deltas;
  Result<Response> r = ConsumeStream(reader, [&](const Delta& d) { deltas.push_back(d); });
  return Outcome{std::move(r), std::move(deltas)};
}

std::string Data(const std::string& payload) { return SseData(payload); }

// Two of the expected errors mark different ends. "No usable frames" means that comments or
// undecodable payloads left usable_ false; "neither text nor a tool call" means that a frame was
// accepted, such as a usage object or null, but added no content.
TEST(StreamReaderTest, Streams) {
  struct Case {
    std::string name;
    std::string body;
    // Checked in failing rows as well, since increments already reported stay reported.
    std::vector<Delta> deltas;
    std::vector<Block> blocks;  // when `error` is empty
    std::string error;          // a prefix of the error text
  };
  // Rows without it end with the body, which is no error by itself.
  const std::string done(kSseDone);
  // Some rows depend on the order of steps in the reader. In "the event name lasts for one
  // payload" the null becomes {"error":null}, which is no error but uses up the name, so the
  // following {"code":"rate_limit"} is read as a frame without choices. In "tool calls in
  // first-seen order" index 1 arrives before index 0, and its call therefore leads. In "full
  // message then a content delta" both texts are reported before Finish finds the conflict.
  const std::vector<Case> cases = {
      {"two text deltas",
       Data(ContentDelta("Hel")) + Data(ContentDelta("lo")) + done,
       {T("Hel"), T("lo")},
       {Text("Hello")},
       ""},
      {"data without a blank, indented, CRLF",
       "data:" + ContentDelta("a") + "\r\n\r\n   data: " + ContentDelta("b") + "  \r\n",
       {T("a"), T("b")},
       {Text("ab")},
       ""},
      {"no [DONE] at the end", Data(ContentDelta("x")), {T("x")}, {Text("x")}, ""},
      {"text kept untrimmed",
       Data(ContentDelta("  spaced\n")),
       {T("  spaced\n")},
       {Text("  spaced\n")},
       ""},
      {"reasoning before content in one choice",
       Data(R"({"choices":[{"delta":{"content":"c","reasoning":"r","reasoning_content":"rc"}}]})") +
           Data(R"({"choices":[{"delta":{"reasoning_content":"rc2"}}]})"),
       {R("r"), T("c"), R("rc2")},
       {Text("c")},
       ""},
      {"tool calls in first-seen order",
       Data(ToolCallDelta(1, "b", "grep", "")) + Data(ToolCallDelta(0, "a", "read", "{}")) +
           Data(ToolCallDelta(1, "", "", "{\"pattern\"")) +
           Data(ToolCallDelta(1, "", "", ":\"x\"")) + Data(ToolCallDelta(1, "", "", "}")) + done,
       {},
       {ToolCall("b", "grep", R"({"pattern":"x"})"), ToolCall("a", "read", "{}")},
       ""},
      {"text before tool calls, blank arguments",
       Data(ToolCallDelta(0, "a", "read", "  ")) + Data(ContentDelta("t")),
       {T("t")},
       {Text("t"), ToolCall("a", "read", "{}")},
       ""},
      {"invalid joined arguments",
       Data(ToolCallDelta(0, "a", "edit", "{\"x\":")) + done,
       {},
       {},
       "llm: tool call \"edit\" carried invalid argument JSON"},
      {"nameless call dropped",
       Data(ToolCallDelta(0, "a", "", "{}")) + Data(FinishDelta("tool_calls")) + done,
       {},
       {},
       "llm: the stream contained neither text nor a tool call (finish_reason=\"tool_calls\")"},
      {"only usage",
       Data(UsagePayload(1, 2)) + done,
       {},
       {},
       "llm: the stream contained neither text nor a tool call (finish_reason=\"\")"},
      {"comments only",
       ": keep-alive\n\n: again\nid: 3\nretry: 10\n",
       {},
       {},
       "llm: the stream contained no usable frames"},
      {"undecodable frames",
       Data("{not json") + Data("[1,2]") + Data("\"text\"") + Data("42") +
           Data(R"({"choices":[{"delta":{"content":5}}]})"),
       {},
       {},
       "llm: the stream contained no usable frames"},
      {"a frame of the wrong shape is skipped whole",
       Data(R"({"choices":[{"delta":{"content":"lost"}},{"delta":{"content":7}}]})") +
           Data(ContentDelta("kept")),
       {T("kept")},
       {Text("kept")},
       ""},
      {"reading stops at [DONE]",
       Data(ContentDelta("a")) + done + Data(R"({"error":{"code":"rate_limit"}})") + "garbage\n",
       {T("a")},
       {Text("a")},
       ""},
      {"error event",
       "event: error\n\ndata: {\"code\":\"rate_limit_exceeded\"}\n\n",
       {},
       {},
       "Varnoc AI: Request traffic is temporarily limited."},
      {"error object under any event name",
       Data(ContentDelta("a")) + "event: ping\n" +
           Data(R"({"error":{"type":"invalid_request_error"}})"),
       {T("a")},
       {},
       "Varnoc AI: The service could not accept this request."},
      {"any payload of an error event is an error",
       "event: error\n" + Data(ContentDelta("a")),
       {},
       {},
       "Varnoc AI: The service could not complete this request."},
      {"the event name lasts for one payload",
       "event: error\n" + Data("null") + Data(R"({"code":"rate_limit"})") + Data(ContentDelta("a")),
       {T("a")},
       {Text("a")},
       ""},
      {"ping event then a delta",
       "event: ping\n" + Data(ContentDelta("a")) + Data(R"({"code":"rate_limit"})") + done,
       {T("a")},
       {Text("a")},
       ""},
      {"full message", Data(ChatReply("whole", 5, 3)) + done, {T("whole")}, {Text("whole")}, ""},
      {"full message then a content delta",
       Data(ChatReply("whole")) + Data(ContentDelta("x")),
       {T("whole"), T("x")},
       {},
       "Varnoc AI: The service returned conflicting completion data."},
      {"content delta then a full message",
       Data(ContentDelta("x")) + Data(ChatReply("whole")),
       {T("x")},
       {},
       "Varnoc AI: The service returned conflicting completion data."},
      {"tool fragment then a full message",
       Data(ToolCallDelta(0, "a", "read", "{}")) + Data(ChatReply("whole")),
       {},
       {},
       "Varnoc AI: The service returned conflicting completion data."},
      {"two full messages",
       Data(ChatReply("one")) + Data(ChatReply("two")),
       {T("one")},
       {},
       "Varnoc AI: The service returned conflicting completion data."},
      {"a number beyond a double's range in an ignored member",
       Data(
           R"({"id":"x","created":1e400,"choices":[{"delta":{"content":"big"},"logprob":-2e308}]})") +
           Data(R"({"choices":[],"usage":{"prompt_tokens":3,"cost":1e400}})") + done,
       {T("big")},
       {Text("big")},
       ""},
      {"tool arguments holding such a number pass through as sent",
       Data(ToolCallDelta(0, "a", "calc", R"({"x":1e400,)")) +
           Data(ToolCallDelta(0, "", "", R"("y":-1E+999})")) + done,
       {},
       {ToolCall("a", "calc", R"({"x":1e400,"y":-1E+999})")},
       ""},
      {"a key given twice: the last one counts",
       Data(R"({"choices":[{"delta":{"content":"a","content":"b"}}]})") +
           Data(R"({"choices":[{"delta":{"content":"c"}}],"choices":[{"delta":{"content":"d"}}]})"),
       {T("b"), T("d")},
       {Text("bd")},
       ""},
      {"lone surrogates and invalid UTF-8 read as U+FFFD",
       Data(R"({"choices":[{"delta":{"content":"x\ud800"}}]})") +
           Data("{\"choices\":[{\"delta\":{\"reasoning\":\"\xff\"}}]}"),
       {T("x\uFFFD"), R("\uFFFD")},
       {Text("x\uFFFD")},
       ""},
      {"keys match exactly; null members and entries",
       Data(R"({"choices":[{"delta":{"Content":"no","content":null}},null,{"delta":null}]})") +
           Data(
               R"({"choices":[{"delta":{"tool_calls":[null,{"index":0,"function":{"name":"ls"}}]}}]})"),
       {},
       {ToolCall("", "ls", "{}")},
       ""},
      {"an index that is not an integer skips the frame",
       Data(ToolCallDelta(0, "a", "read", "{}")) +
           Data(
               R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"name":"x"}}]}}]})") +
           Data(
               R"({"choices":[{"delta":{"tool_calls":[{"index":9223372036854775808,"function":{"name":"y"}}]}}]})"),
       {},
       {ToolCall("a", "read", "{}")},
       ""},
      {"deep nesting in an ignored member",
       Data(R"({"x":)" + std::string(100, '[') + std::string(100, ']') +
            R"(,"choices":[{"delta":{"content":"deep"}}]})"),
       {T("deep")},
       {Text("deep")},
       ""},
      {"a null payload counts as a frame",
       Data("null") + done,
       {},
       {},
       "llm: the stream contained neither text nor a tool call (finish_reason=\"\")"},
      {"full message whose reply is bad",
       Data(
           R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"x","arguments":"{"}}]}}]})"),
       {},
       {},
       "llm: tool call \"x\" carried invalid argument JSON"},
  };
  for (const Case& c : cases) {
    // The outcome may not depend on how the body is cut: with small pieces a line, an escape or a
    // UTF-8 sequence can be spread over several reads.
    for (size_t piece : {0, 1, 7}) {
      Outcome o = Read(c.body, piece);
      EXPECT_EQ(o.deltas, c.deltas) << c.name;
      if (c.error.empty()) {
        ASSERT_TRUE(o.response.ok()) << c.name << ": " << o.response.error().text();
        EXPECT_EQ(o.response->message.role, "assistant") << c.name;
        EXPECT_EQ(o.response->message.content, c.blocks) << c.name;
      } else {
        ASSERT_FALSE(o.response.ok()) << c.name;
        // Just the start is compared, so a row can leave out the rest of a sentence or the
        // parser's details.
        EXPECT_TRUE(platform::StartsWith(o.response.error().text(), c.error))
            << c.name << ": " << o.response.error().text();
      }
    }
  }
}

TEST(StreamReaderTest, ServiceErrorsAreClassified) {
  struct Case {
    std::string body;
    std::string code;
    bool retryable;
  };
  // The classification is checked here, not the wording. The first body holds the bare object of
  // an error event and the next three an "error" member; the last one yields the reader's own code
  // by mixing a delta with a full message. An error that is a plain string gives
  // service_unavailable, which may be retried.
  const std::vector<Case> cases = {
      {"event: error\ndata: {\"code\":\"rate_limit_exceeded\"}\n", "temporary_rate_limit", true},
      {Data(R"({"error":{"code":"insufficient_quota"}})"), "request_limit", false},
      {Data(R"({"error":{"type":"invalid_request_error"}})"), "invalid_request", false},
      {Data(R"({"error":"boom"})"), "service_unavailable", true},
      {Data(ContentDelta("x")) + Data(ChatReply("y")), "invalid_response", true},
  };
  for (const Case& c : cases) {
    Outcome o = Read(c.body);
    ASSERT_FALSE(o.response.ok()) << c.body;
    // Finding the record shows that the reader hands on the typed detail and not just its text.
    const ServiceError* se = FindServiceError(o.response.error());
    ASSERT_NE(se, nullptr) << c.body;
    EXPECT_EQ(se->code, c.code) << c.body;
    EXPECT_EQ(se->Retryable(), c.retryable) << c.body;
  }
}

TEST(StreamReaderTest, Usage) {
  // The last usage frame counts.
  Outcome o = Read(Data(ContentDelta("a")) + Data(UsagePayload(1, 1)) +
                   Data(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,)"
                        R"("prompt_tokens_details":{"cached_tokens":30}}})") +
                   std::string(kSseDone));
  ASSERT_TRUE(o.response.ok()) << o.response.error().text();
  // Cached tokens are part of the prompt count: 100 - 30 = 70. The earlier usage of 1 and 1 is
  // replaced, not added.
  EXPECT_EQ(o.response->usage.uncached_input_tokens, 70);
  EXPECT_EQ(o.response->usage.cache_read_tokens, 30);
  EXPECT_EQ(o.response->usage.output_tokens, 20);

  // A full message keeps its own usage unless a delta frame brings one.
  o = Read(Data(ChatReply("whole", 5, 3)));
  ASSERT_TRUE(o.response.ok()) << o.response.error().text();
  EXPECT_EQ(o.response->usage.uncached_input_tokens, 5);
  EXPECT_EQ(o.response->usage.output_tokens, 3);
  // The usage frame after the full message brings no text or call, so Finish sees no conflict and
  // takes its numbers, 50 and 30, instead of 5 and 3.
  o = Read(Data(ChatReply("whole", 5, 3)) + Data(UsagePayload(50, 30)));
  ASSERT_TRUE(o.response.ok()) << o.response.error().text();
  EXPECT_EQ(o.response->usage.uncached_input_tokens, 50);
  EXPECT_EQ(o.response->usage.output_tokens, 30);
  EXPECT_EQ(o.response->message.content, std::vector<Block>{Text("whole")});
}

TEST(StreamReaderTest, LineLimit) {
  // A frame of exactly the longest line is read; one byte more fails.
  std::string prefix = "data: ";
  // The frame around an empty text. An x needs no escaping, so each one adds exactly one byte and
  // the subtraction below lands on the limit.
  std::string payload = ContentDelta("");
  std::string text(kStreamMaxLineBytes - prefix.size() - payload.size(), 'x');
  std::string longest = prefix + ContentDelta(text);
  ASSERT_EQ(longest.size(), kStreamMaxLineBytes);
  // The line feed is not counted: 4194304 bytes followed by a line feed still pass.
  Outcome o = Read(longest + "\n");
  ASSERT_TRUE(o.response.ok()) << o.response.error().text();
  EXPECT_EQ(o.response->message.content[0].text.size(), text.size());

  // The frame before the long line has been reported by the time reading fails; the one after it
  // is not reached.
  o = Read(Data(ContentDelta("seen")) + prefix + ContentDelta(text + "y") + "\n" +
           Data(ContentDelta("never")));
  ASSERT_FALSE(o.response.ok());
  EXPECT_EQ(o.response.error().text(), "llm: reading the stream: line too long");
  // The cause stays recognisable under the added prefix.
  EXPECT_TRUE(o.response.error().Is(platform::ErrLineTooLong()));
  EXPECT_EQ(o.deltas, std::vector<Delta>{T("seen")});
}

TEST(StreamReaderTest, FramesAtTheEdgesOfTheLineBuffer) {
  // Frames are parsed where they lie: one whose line fills the first buffer
  // to its last byte, one that makes it grow, and a last one without a line
  // feed.
  std::string prefix = "data: ";
  // Here the line feed counts, as it takes up a byte of the buffer: 65536 less the prefix, the
  // empty frame and 1 for the line feed.
  std::string filling(
      kStreamInitialLineBytes - prefix.size() - ContentDelta("").size() - std::string("\n").size(),
      'a');
  std::string line = prefix + ContentDelta(filling) + "\n";
  ASSERT_EQ(line.size(), kStreamInitialLineBytes);
  // As long as the first buffer by itself, so with the prefix and the frame around it the line
  // cannot fit without growth.
  std::string growing(kStreamInitialLineBytes, 'b');
  for (size_t piece : {0, 4096}) {
    Outcome o = Read(line + Data(ContentDelta(growing)) + prefix + ContentDelta("end"), piece);
    ASSERT_TRUE(o.response.ok()) << o.response.error().text();
    // Comparing whole texts would reveal bytes lost or overwritten when the buffer is refilled or
    // grows between frames.
    EXPECT_EQ(o.deltas, (std::vector<Delta>{T(filling), T(growing), T("end")})) << piece;
    EXPECT_EQ(o.response->message.content, std::vector<Block>{Text(filling + growing + "end")});
  }
}

TEST(StreamReaderTest, EndedEarlyWithoutFinishReasonOrDone) {
  struct Case {
    std::string name;
    std::string body;
    bool ended_early;
  };
  const std::string done(kSseDone);
  // One sign of completion is enough: [DONE], a finish reason (even "length") or a full message.
  // The first two rows have none, yet the call succeeds and the flag alone tells them apart.
  const std::vector<Case> cases = {
      {"text then the end of the body", Data(ContentDelta("cut")), true},
      {"a tool call then the end of the body", Data(ToolCallDelta(0, "a", "read", "{}")), true},
      {"[DONE] without a finish reason", Data(ContentDelta("x")) + done, false},
      {"a finish reason without [DONE]", Data(ContentDelta("x")) + Data(FinishDelta("stop")),
       false},
      {"both", Data(ContentDelta("x")) + Data(FinishDelta("length")) + done, false},
      {"a whole message without either", Data(ChatReply("whole")), false},
  };
  for (const Case& c : cases) {
    Outcome o = Read(c.body);
    ASSERT_TRUE(o.response.ok()) << c.name << ": " << o.response.error().text();
    EXPECT_EQ(o.response->ended_early, c.ended_early) << c.name;
  }
}

TEST(StreamReaderTest, NoCallbackNeeded) {
  platform::StringBodyReader body(Data(ReasoningDelta("r")) + Data(ContentDelta("t")));
  // nullptr gives an empty callback, which ReportPiece tests for before calling; the text is
  // gathered all the same.
  Result<Response> r = ConsumeStream(body, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Reasoning is reported but not gathered, so without a callback it leaves no trace in the reply.
  EXPECT_EQ(r->message.content, std::vector<Block>{Text("t")});
}

}  // namespace
}  // namespace llm
