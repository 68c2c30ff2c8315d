#include "internal/session/record_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/session/encoding.h"
#include "platform/json.h"

namespace session {
namespace {

// What the generic reader makes of a line, in the decoder's terms; false
// when it refuses the line.
bool GenericRead(std::string_view line, DecodedRecord* out) {
  auto json = platform::ParseJson(line);
  if (!json.ok()) return false;
  auto record = ReadEventRecord(*json);
  if (!record.ok()) return false;
  auto payload = ReadPayload(record->event.type, record->payload);
  if (!payload.ok()) return false;
  out->seq = record->event.seq;
  out->type = record->event.type;
  out->payload = std::move(*payload);
  out->surface = record->event.surface;
  return true;
}

TEST(RecordDecoderTest, DecodesWhatTheGenericReaderReadsOrLeavesItToIt) {
  struct Case {
    std::string line;
    bool fast;  // expected to be decoded straight
  };
  const std::string msg =
      R"("type":"assistant/message","time":5,"surface":{"Kind":1,"Start":0,"End":0})";
  const Case cases[] = {
      {R"({"seq":3,)" + msg +
           R"(,"payload":{"role":"assistant","content":[{"type":"text","text":"hi \u003c\ud83d\ude00"},)"
           R"({"type":"tool_call","callId":"c","name":"bash","arguments":{"b":[1,2.50,-0,-0.0,1e2,true,null],"a":"\u0041"}}]}})",
       true},
      {R"({"seq":1,"type":"note","time":2,"sources":[0,null]})", true},
      {R"({"seq":1,"type":"user/message","time":2,"payload":null,"surface":{"Kind":1}})", true},
      {R"({"seq":1,)" + msg +
           R"(,"payload":{"role":"assistant","content":[null,{"type":"tool_call","argumentsText":"{x"}]},"extra":[1,{"z":2}]})",
       true},
      {R"({"seq":1,)" + msg +
           R"(,"payload":{"role":"assistant","content":[{"type":"tool_call","arguments":"{\"a\":1}","argumentsText":5}]}})",
       true},  // "argumentsText" is not read when "arguments" is there
      // Left to the generic reader, which reads them its own way.
      {R"({"Seq":1,"type":"note","time":2})", false},          // another case
      {R"({"seq":1,"seq":2,"type":"note","time":2})", false},  // twice
      {R"({"seq":1,)" + msg +
           R"(,"payload":{"role":"assistant","content":[{"type":"tool_call","arguments":{"a":1,"a":2}}]}})",
       false},  // twice, nested
      {R"({"seq":1,)" + msg +
           R"(,"payload":{"role":"assistant","content":[{"type":"tool_call","arguments":{"b":[{"x":1,"x":2}]}}]}})",
       false},  // twice, deeper: the arguments' writing stops half-way
      {R"({"seq":1,)" + msg +
           R"(,"payload":{"role":"assistant","content":[{"type":"tool_call","arguments":[1,{"c":"d"}]},)"
           R"({"type":"tool_call","arguments":{}},{"type":"tool_call","arguments":"x"}]}})",
       true},  // and the next arguments come out whole
      {R"({"seq":1,)" + msg +
           R"(,"payload":{"role":"assistant","content":[{"type":"text","text":"\ud800"}]}})",
       false},  // lone surrogate
      {"{\"seq\":1," + msg +
           ",\"payload\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"\xff\"}"
           "]}}",
       false},  // invalid UTF-8
      {R"({"seq":1,)" + msg +
           R"(,"payload":{"role":"assistant","content":[{"type":"tool_call","arguments":{"n":1e400}}]}})",
       false},                                                            // beyond a double
      {R"({"seq":1,"type":"meta","time":2,"payload":{"a":1}})", false},   // generic payload
      {R"({"seq":1.5,"type":"note","time":2})", false},                   // wrong type
      {R"({"seq":18446744073709551615,"type":"note","time":2})", false},  // out of range
      {R"({"seq":1,"type":"note","time":2,"surface":{"Kind":256}})", false},
      {R"({"seq":1,"type":"note","time":2} trailing)", false},
      {R"([1])", false},
      {R"({"seq":1,"type":"note","time":2,"deep":)" + std::string(70, '[') + std::string(70, ']') +
           "}",
       false},
  };
  RecordDecoder decoder, in_place;
  for (const Case& c : cases) {
    DecodedRecord fast, generic, padded;
    bool decoded = decoder.Decode(c.line, &fast);
    EXPECT_EQ(decoded, c.fast) << c.line;
    // In place, with the padding holding whatever follows the line.
    std::string buffer = c.line + std::string(kRecordPadding, '"');
    EXPECT_EQ(in_place.DecodePadded(std::string_view(buffer.data(), c.line.size()), &padded),
              c.fast)
        << c.line;
    bool read = GenericRead(c.line, &generic);
    if (!decoded) continue;
    ASSERT_TRUE(read) << c.line;
    EXPECT_EQ(fast.seq, generic.seq) << c.line;
    EXPECT_EQ(fast.type, generic.type) << c.line;
    EXPECT_EQ(fast.payload, generic.payload) << c.line;
    EXPECT_EQ(fast.surface, generic.surface) << c.line;
    EXPECT_EQ(padded.payload, generic.payload) << c.line;
    if (const Message* m = fast.payload.message()) {
      // The same bytes, not merely equal values.
      EXPECT_EQ(EncodeMessage(*m), EncodeMessage(*generic.payload.message())) << c.line;
    }
  }
}

}  // namespace
}  // namespace session
