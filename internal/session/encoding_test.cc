/*
 * Tests the JSON forms by writing values and comparing the exact text, by reading small pieces of
 * JSON, and by sending events through both directions. Events come from a real Log with a fixed
 * clock, so their numbers and times are predictable and the log's surface rules apply to the test
 * data too. The expected strings pin key order, omitted keys and escapes, so a change to the
 * stored form shows up here.
 */
#include "internal/session/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/session/log.h"

namespace session {
namespace {

using ::testing::HasSubstr;

// Malformed JSON fails the test without stopping it: the caller goes on with a null value.
platform::Json Parse(std::string_view text) {
  auto j = platform::ParseJson(text);
  EXPECT_TRUE(j.ok()) << j.error().text();
  return j.ok() ? *j : platform::Json();
}

// encoding.h offers Encode functions for messages and events but not for a single block, so the
// writer is set up here.
std::string BlockJson(const Block& b) {
  platform::JsonWriter w;
  WriteBlock(w, b);
  return w.Take();
}

// Pins which keys appear and in what order. An empty block keeps only its type, and a successful
// result with no text leaves out both "text" and "isError".
TEST(EncodingTest, BlockKeysAndOmitRules) {
  EXPECT_EQ(BlockJson(Block{}), R"({"type":""})");
  // The writer escapes "<" even in plain text. The same habit decides which string arguments can
  // be stored raw.
  EXPECT_EQ(BlockJson(Text("a<b")), R"({"type":"text","text":"a\u003cb"})");
  // Pretty-printed arguments become one compact line; members keep their order.
  EXPECT_EQ(BlockJson(ToolCall("c1", "write", "{\n  \"path\": \"x\",\n  \"n\": 1.0\n}")),
            R"({"type":"tool_call","callId":"c1","name":"write","arguments":{"path":"x","n":1}})");
  EXPECT_EQ(BlockJson(ToolResult("c1", "boom", true)),
            R"({"type":"tool_result","text":"boom","callId":"c1","isError":true})");
  EXPECT_EQ(BlockJson(ToolResult("c1", "", false)), R"({"type":"tool_result","callId":"c1"})");
  // Arguments that are not JSON are kept as their exact text rather than lost.
  Block broken = ToolCall("c2", "x", "{oops");
  EXPECT_EQ(BlockJson(broken),
            R"({"type":"tool_call","callId":"c2","name":"x","argumentsText":"{oops"})");
  // A JSON string in compact form stays raw JSON.
  EXPECT_EQ(
      BlockJson(ToolCall("c3", "bash", R"("{\"command\":\"ls\"}")")),
      R"({"type":"tool_call","callId":"c3","name":"bash","arguments":"{\"command\":\"ls\"}"})");
}

// "content" is written even when it is an empty array, while an empty "source" is dropped, as the
// second message shows.
TEST(EncodingTest, MessageForm) {
  Message m{"user", {Text("hi")}, "user"};
  EXPECT_EQ(EncodeMessage(m),
            R"({"role":"user","content":[{"type":"text","text":"hi"}],"source":"user"})");
  Message reply{"assistant", {}, ""};
  EXPECT_EQ(EncodeMessage(reply), R"({"role":"assistant","content":[]})");
}

TEST(EncodingTest, EventRecordForm) {
  // The fixed clock gives every event here the same time, so whole lines can be compared.
  Log log([] { return int64_t{1700000000123}; });
  auto a = log.Append(kUserMessage, Message{"user", {Text("hello\nthere")}, "user"}, AppendOp());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(EncodeEvent(*a),
            R"({"seq":0,"type":"user/message","time":1700000000123,)"
            R"("payload":{"role":"user","content":[{"type":"text","text":"hello\nthere"}],)"
            R"("source":"user"},)"
            R"("surface":{"Kind":1,"Start":0,"End":0}})");
  // The members are given as z, a and come out as a, z, because a generic payload is written with
  // sorted keys. Source 0 is accepted because this event is number 1.
  auto b = log.Append("meta", platform::Json{{"z", 1}, {"a", {1.5, nullptr}}}, std::nullopt, {0});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(EncodeEvent(*b),
            R"({"seq":1,"type":"meta","time":1700000000123,"payload":{"a":[1.5,null],"z":1},)"
            R"("sources":[0]})");
  // With no payload, operation or sources, just "seq", "type" and "time" remain.
  auto c = log.Append("bare", Payload(), std::nullopt);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(EncodeEvent(*c), R"({"seq":2,"type":"bare","time":1700000000123})");
  auto d = log.Append(kAssistantMessage, Message{"assistant", {Text("s")}, ""}, ReplaceOp(0, 0));
  ASSERT_FALSE(d.ok());  // would shadow node 0; use a valid replacement instead
  // The refused append used up no number, so this event is number 3. It takes the place of event
  // 0, the only node on the surface; the two events between them never joined it.
  auto e = log.Append(kSystemMessage, Message{"system", {Text("s")}, ""}, ReplaceOp(0, 0));
  ASSERT_TRUE(e.ok());
  EXPECT_THAT(EncodeEvent(*e), HasSubstr(R"("surface":{"Kind":2,"Start":0,"End":0})"));
}

// Covers four shapes of event: text with a tool call, an error result with a source, a generic
// payload, and a bare event. Comparing whole events also checks the number, time, surface
// operation and sources.
TEST(EncodingTest, EventRoundTrip) {
  Log log([] { return int64_t{42}; });
  Message call{"assistant", {Text("t"), ToolCall("c", "bash", R"({"command":"ls"})")}, ""};
  Message result{"tool", {ToolResult("c", "out", true)}, "tool:bash"};
  ASSERT_TRUE(log.Append(kAssistantMessage, call, AppendOp()).ok());
  ASSERT_TRUE(log.Append(kToolResult, result, AppendOp(), {0}).ok());
  ASSERT_TRUE(log.Append("usage", platform::Json{{"tokens", 12}}, std::nullopt).ok());
  ASSERT_TRUE(log.Append("bare", Payload(), std::nullopt).ok());
  for (const Event& ev : log.Events()) {
    auto back = ReadEvent(Parse(EncodeEvent(ev)));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, ev) << EncodeEvent(ev);
  }
}

TEST(EncodingTest, ArgumentsComeBackAsTheModelSentThem) {
  // Compact JSON keeps its bytes; text that is not JSON (a cut-off call) is
  // kept as a string on disk and read back as the same text.
  for (std::string args : {R"({"path":"a","content":"b","n":1.5})", R"({"path": "a)"}) {
    auto back = ReadBlock(Parse(BlockJson(ToolCall("c", "write", args))));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->arguments, args);
  }
}

TEST(EncodingTest, EveryArgumentReadsBackAsSent) {
  // Each reads back byte for byte from a stored record; `json` tells whether
  // it is stored as raw JSON ("arguments") or as text ("argumentsText").
  struct Case {
    std::string arguments;
    bool json;
  };
  const Case cases[] = {
      {R"({"command":"ls"})", true},
      {R"("{\"command\":\"ls\"}")", true},  // a JSON string, as some models send
      {R"("a\u003cb")", true},              // already the writer's form
      {R"("a<b")", false},                  // the writer would escape "<"
      {R"("\u0041\/")", false},             // escapes the writer does not use
      {R"( "padded" )", false},
      {R"("\ud800")", false},     // a lone surrogate
      {R"({"path": "a)", false},  // cut off
      {"{oops", false},
      {"ls -la", false},
      {"   ", false},
      {R"({"n":1e400})", false},  // beyond a double's range
      {R"([1,"x",null])", true},
      {"12", true},
  };
  // Each case travels in a full event line and not just a block, so the nesting inside message and
  // payload is covered too.
  for (const Case& c : cases) {
    Block call = ToolCall("c", "bash", c.arguments);
    std::string stored = BlockJson(call);
    // Both sides are booleans: the absence of the "argumentsText" key has to agree with the flag
    // in the table.
    EXPECT_EQ(stored.find(R"("argumentsText":)") == std::string::npos, c.json) << stored;
    Log log([] { return int64_t{7}; });
    auto event = log.Append(kAssistantMessage, Message{"assistant", {call}, ""}, AppendOp());
    ASSERT_TRUE(event.ok());
    std::string line = EncodeEvent(*event);
    // One record is one line of a session file, so a line feed inside it would split the record.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = ReadEvent(Parse(line));
    ASSERT_TRUE(back.ok()) << back.error().text();
    ASSERT_TRUE(back->payload.message());
    // at(0) throws when the block list came back empty, where an index would read out of bounds.
    EXPECT_EQ(back->payload.message()->content.at(0).arguments, c.arguments) << line;
  }
}

TEST(EncodingTest, OlderRecordsStillRead) {
  // Before "argumentsText", every string under "arguments" was written as it
  // stands; it reads back as that JSON string.
  auto b = ReadBlock(Parse(R"({"type":"tool_call","arguments":"{\"command\":\"ls\"}"})"));
  ASSERT_TRUE(b.ok()) << b.error().text();
  // The outer quotes belong to the result: the reader gives back the JSON string, not the object
  // text inside it.
  EXPECT_EQ(b->arguments, R"("{\"command\":\"ls\"}")");
  auto text = ReadBlock(Parse(R"({"type":"tool_call","argumentsText":"{x"})"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->arguments, "{x");
  // Lenient reading stops at wrong types: a number under "argumentsText" is an error that names
  // the key, not text made from the number.
  auto wrong = ReadBlock(Parse(R"({"type":"tool_call","argumentsText":5})"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().text(), HasSubstr("argumentsText"));
}

TEST(EncodingTest, ReadingIsLenientAboutCaseUnknownKeysAndNull) {
  // "Role", "CONTENT" and "TEXT" match despite their case, "extra" and "other" are ignored, and
  // the null item still takes a place in the list as an empty block.
  auto m =
      ReadMessage(Parse(R"({"Role":"user","CONTENT":[{"Type":"text","TEXT":"x","extra":5},null],)"
                        R"("source":null,"other":[]})"));
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->role, "user");
  ASSERT_EQ(m->content.size(), 2u);
  EXPECT_EQ(m->content[0], Text("x"));
  EXPECT_EQ(m->content[1], Block{});
  EXPECT_EQ(m->source, "");

  // "callid" is found by the case-folding fallback. The arguments lose the blank after the comma
  // and gain an escape, but "b" stays ahead of "a".
  auto b =
      ReadBlock(Parse(R"({"type":"tool_call","callid":"c","arguments":{"b":[1, 2],"a":"<"}})"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->call_id, "c");
  EXPECT_EQ(b->arguments, R"({"b":[1,2],"a":"\u003c"})");  // read back in their order

  // Kind 2 is kOpReplace, so the operation equals ReplaceOp(3, 4) although none of the keys has
  // the spelling the writer uses.
  auto op = ReadSurfaceOp(Parse(R"({"kind":2,"start":3,"END":4})"));
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(*op, ReplaceOp(3, 4));
}

// Compares complete error texts, since they have to tell what was being read and what was found
// there, and for a member its key as well.
TEST(EncodingTest, ReadingRefusesWrongTypes) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The last two cases fail inside a block, and ReadMessage passes that error on unchanged, so the
  // text speaks of a content block and not of a message.
  const Case messages[] = {
      {R"([1])", "session: reading a message: found an array, not an object"},
      {R"({"role":5})", R"(session: reading a message: "role" is a number, not a string)"},
      {R"({"content":{}})", R"(session: reading a message: "content" is an object, not an array)"},
      {R"({"content":[{"isError":"yes"}]})",
       R"(session: reading a content block: "isError" is a string, not a boolean)"},
      {R"({"content":["x"]})", "session: reading a content block: found a string, not an object"},
  };
  for (const Case& c : messages) {
    auto m = ReadMessage(Parse(c.json));
    ASSERT_FALSE(m.ok()) << c.json;
    EXPECT_EQ(m.error().text(), c.want);
  }
  // 256 is one past the largest OpKind and fails as an unsigned number, and -1 fails the lower
  // bound as a signed one. 1.5 is no integer at all, so it is reported as a wrong type and not as
  // out of range.
  const Case ops[] = {
      {R"({"Kind":256})", R"(session: reading a surface operation: "Kind" is out of range: 256)"},
      {R"({"Kind":-1})", R"(session: reading a surface operation: "Kind" is out of range: -1)"},
      {R"({"Kind":1.5})",
       R"(session: reading a surface operation: "Kind" is a number, not an integer)"},
      {R"({"Start":"1"})",
       R"(session: reading a surface operation: "Start" is a string, not an integer)"},
  };
  for (const Case& c : ops) {
    auto op = ReadSurfaceOp(Parse(c.json));
    ASSERT_FALSE(op.ok()) << c.json;
    EXPECT_EQ(op.error().text(), c.want);
  }
}

TEST(EncodingTest, EventRecordsAndPayloads) {
  auto rec = ReadEventRecord(Parse(
      R"({"seq":3,"type":"user/message","time":-5,"payload":{"role":"user"},"sources":[1,2]})"));
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  EXPECT_EQ(rec->event.seq, 3);
  // The time may be any int64_t, so a negative one is read as it stands.
  EXPECT_EQ(rec->event.time, -5);
  // At this stage the payload is still undecoded: it sits in rec->payload while the event itself
  // has none.
  EXPECT_FALSE(rec->event.payload.has_value());
  EXPECT_FALSE(rec->event.surface.has_value());
  EXPECT_EQ(rec->event.source_event_seqs, (std::vector<Seq>{1, 2}));
  EXPECT_EQ(rec->payload, Parse(R"({"role":"user"})"));

  // In turn: the record is not an object, "seq" is a string holding a digit, a source is a
  // fraction, and the surface is an array.
  EXPECT_FALSE(ReadEventRecord(Parse(R"("line")")).ok());
  EXPECT_FALSE(ReadEventRecord(Parse(R"({"seq":"0"})")).ok());
  EXPECT_FALSE(ReadEventRecord(Parse(R"({"seq":0,"sources":[1.5]})")).ok());
  EXPECT_FALSE(ReadEventRecord(Parse(R"({"seq":0,"surface":[]})")).ok());
  // Absent or null surface and payload are no surface and no payload.
  auto bare = ReadEvent(Parse(R"({"seq":0,"type":"x","time":1,"payload":null,"surface":null})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->payload.has_value());
  EXPECT_FALSE(bare->surface.has_value());

  // Payloads are read by the event type.
  auto msg = ReadPayload("tool/result", Parse(R"({"role":"tool","source":"tool:read"})"));
  ASSERT_TRUE(msg.ok());
  ASSERT_NE(msg->message(), nullptr);
  EXPECT_EQ(msg->message()->source, "tool:read");
  auto generic = ReadPayload("usage", Parse(R"({"role":"tool"})"));
  ASSERT_TRUE(generic.ok());
  EXPECT_EQ(generic->message(), nullptr);
  ASSERT_NE(generic->json(), nullptr);
  // Neither kind of payload may be a bare array or string.
  EXPECT_FALSE(ReadPayload("usage", Parse("[1]")).ok());
  EXPECT_FALSE(ReadPayload("user/message", Parse(R"("text")")).ok());
  // Null is accepted even for a message type and gives the absent payload, not an empty Message.
  EXPECT_FALSE(ReadPayload("user/message", Parse("null"))->has_value());
}

}  // namespace
}  // namespace session
