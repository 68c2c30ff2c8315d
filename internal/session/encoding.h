// JSON forms of messages, surface operations and event records.
//
// Block: "type", "text", "callId", "name", "arguments" (raw JSON) and
// "isError"; every key but "type" is left out when empty or false.
// Arguments that are not one JSON value (a cut-off call), that hold a number
// beyond a double's range, or that are a JSON string whose compact form is
// not its own bytes go under "argumentsText" instead, as a string holding
// the exact text, so that every argument reads back as it was sent. A JSON
// string under "arguments" (as every file before "argumentsText" holds
// them) reads back as that JSON string, quotes included.
// Message: "role", "content", "source" (left out when empty).
// SurfaceOp: "Kind", "Start", "End", so capitalised.
// Event record (one line of a session file): "seq", "type", "time",
// "payload" (left out when absent), "surface" (left out when absent) and
// "sources" (left out when empty).
//
// Reading is lenient the way the files need: keys match without regard to
// ASCII case, unknown keys are ignored, missing keys and null leave a field
// empty; a value of the wrong JSON type is an error.
#ifndef VARNOC_INTERNAL_SESSION_ENCODING_H_
#define VARNOC_INTERNAL_SESSION_ENCODING_H_

#include <string>
#include <string_view>

#include "internal/session/event.h"
#include "internal/session/message.h"
#include "platform/json.h"
#include "platform/result.h"

namespace session {

// True when a tool call's arguments are stored as raw JSON under
// "arguments", false when under "argumentsText".
bool StoresArgumentsAsJson(std::string_view arguments);

void WriteBlock(platform::JsonWriter& w, const Block& block);
void WriteMessage(platform::JsonWriter& w, const Message& message);
void WriteSurfaceOp(platform::JsonWriter& w, const SurfaceOp& op);
// A Message in its form above, a generic value with sorted keys, or null for
// the absent payload.
void WritePayload(platform::JsonWriter& w, const Payload& payload);
void WriteEvent(platform::JsonWriter& w, const Event& event);

// The compact one-line record of an event (without a line feed).
std::string EncodeEvent(const Event& event);
// The compact JSON form of a message.
std::string EncodeMessage(const Message& message);

platform::Result<Block> ReadBlock(const platform::Json& value);
platform::Result<Message> ReadMessage(const platform::Json& value);
platform::Result<SurfaceOp> ReadSurfaceOp(const platform::Json& value);

// Decodes a stored payload by its event type: null gives no payload; the
// payload of a surface-eligible type is read as a Message; any other payload
// must be a JSON object and is kept as it is.
platform::Result<Payload> ReadPayload(std::string_view type, const platform::Json& value);

// An event record with its payload not yet decoded: `event.payload` is
// empty and `payload` holds the stored value (null when absent).
struct EventRecord {
  Event event;
  platform::Json payload;
};
platform::Result<EventRecord> ReadEventRecord(const platform::Json& value);

// ReadEventRecord followed by ReadPayload.
platform::Result<Event> ReadEvent(const platform::Json& value);

}  // namespace session

#endif  // VARNOC_INTERNAL_SESSION_ENCODING_H_
