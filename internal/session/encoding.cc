/*
 * Turns session messages, surface operations and events into compact JSON and back. On the way
 * out, EncodeEvent and EncodeMessage own a JsonWriter and pass it down through the Write
 * functions, each of which adds one complete value, so the values nest as the data does. On the
 * way back, an ObjectReader checks that a parsed value is an object and fills the fields one by
 * one, and the first error ends the read. An event is read in two steps: ReadEventRecord leaves
 * the payload as stored JSON, and ReadPayload decodes it once the event type is known.
 */
#include "internal/session/encoding.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "platform/text.h"

namespace session {

using platform::Error;
using platform::Json;
using platform::JsonWriter;
using platform::Result;

bool StoresArgumentsAsJson(std::string_view arguments) {
  // Text that is not one JSON value, such as {oops or blanks alone, has no compact form and is
  // stored as text.
  std::optional<std::string> compact = platform::CompactJsonValue(arguments);
  if (!compact) return false;
  // A JSON string is the one value whose bytes matter beyond its meaning: a
  // model that sends its arguments as a string gets that string back as it
  // sent it, escapes and all.
  size_t first = arguments.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && arguments[first] == '"') return *compact == arguments;
  return true;
}

void WriteBlock(JsonWriter& w, const Block& block) {
  w.BeginObject();
  w.Key("type").String(block.type);
  if (!block.text.empty()) w.Key("text").String(block.text);
  if (!block.call_id.empty()) w.Key("callId").String(block.call_id);
  if (!block.name.empty()) w.Key("name").String(block.name);
  if (!block.arguments.empty()) {
    if (StoresArgumentsAsJson(block.arguments)) {
      // The arguments go in as they came, line breaks included; the writer compacts them, so {"n":
      // 1.0} comes out as {"n":1} and the record stays on one line.
      w.Key("arguments").Raw(block.arguments);
    } else {
      // The separate key tells ReadBlock to take the string's content as it is instead of writing
      // a JSON value back to text.
      w.Key("argumentsText").String(block.arguments);
    }
  }
  if (block.is_error) w.Key("isError").Bool(true);
  w.EndObject();
}

void WriteMessage(JsonWriter& w, const Message& message) {
  w.BeginObject();
  w.Key("role").String(message.role);
  w.Key("content").BeginArray();
  for (const Block& b : message.content) WriteBlock(w, b);
  w.EndArray();
  if (!message.source.empty()) w.Key("source").String(message.source);
  w.EndObject();
}

void WriteSurfaceOp(JsonWriter& w, const SurfaceOp& op) {
  w.BeginObject();
  w.Key("Kind").Uint(op.kind);
  w.Key("Start").Int(op.start);
  w.Key("End").Int(op.end);
  w.EndObject();
}

void WritePayload(JsonWriter& w, const Payload& payload) {
  if (const Message* m = payload.message()) {
    WriteMessage(w, *m);
  } else if (const Json* j = payload.json()) {
    w.Value(*j);
  } else {
    // WriteEvent does not get here, since it leaves the key out for an absent payload; a direct
    // caller still gets one complete value.
    w.Null();
  }
}

void WriteEvent(JsonWriter& w, const Event& event) {
  w.BeginObject();
  w.Key("seq").Int(event.seq);
  w.Key("type").String(event.type);
  w.Key("time").Int(event.time);
  if (event.payload.has_value()) {
    // A key must be followed by exactly one value, which WritePayload supplies in each of its
    // three branches.
    w.Key("payload");
    WritePayload(w, event.payload);
  }
  if (event.surface) {
    w.Key("surface");
    WriteSurfaceOp(w, *event.surface);
  }
  if (!event.source_event_seqs.empty()) {
    w.Key("sources").BeginArray();
    for (Seq s : event.source_event_seqs) w.Int(s);
    w.EndArray();
  }
  w.EndObject();
}

std::string EncodeEvent(const Event& event) {
  JsonWriter w;
  WriteEvent(w, event);
  return w.Take();
}

std::string EncodeMessage(const Message& message) {
  JsonWriter w;
  WriteMessage(w, message);
  return w.Take();
}

namespace {

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::null:
      return "null";
    // The numeric types share this branch, so 5, -1 and 1.5 are all called a number.
    default:
      return "a number";
  }
}

// Reads the members of one JSON object into fields, by key without regard
// to ASCII case. Errors name what is being read and the key.
class ObjectReader {
 public:
  // Keeps only a reference and a view, so the value and the text behind `what` must outlive the
  // reader.
  ObjectReader(const Json& value, std::string_view what) : value_(value), what_(what) {}

  // Call this before Find, whose fallback loop asks for member keys and so needs an object.
  Error CheckObject() const {
    if (value_.is_object()) return Error();
    return platform::Errorf("session: reading {}: found {}, not an object", what_,
                            TypeName(value_));
  }

  // The member for `key`: an exact match first, else one that differs only
  // in ASCII case; null when absent or JSON null.
  const Json* Find(std::string_view key) const {
    auto it = value_.find(std::string(key));
    if (it == value_.end()) {
      // Runs only without an exact match, so when both "Role" and "role" are present the exact
      // spelling wins. Among other spellings the first in the object's order is taken.
      for (auto k = value_.begin(); k != value_.end(); ++k) {
        if (platform::EqualFoldASCII(k.key(), key)) {
          it = k;
          break;
        }
      }
    }
    // An exact key that holds null ends the search as absent; another spelling with a value is not
    // tried.
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // A missing or null member counts as success and leaves *out untouched, so the field keeps its
  // default. Bool and Int follow the same rule.
  Error String(std::string_view key, std::string* out) const {
    const Json* v = Find(key);
    if (!v) return Error();
    if (!v->is_string()) return WrongType(key, *v, "a string");
    *out = v->get<std::string>();
    return Error();
  }

  Error Bool(std::string_view key, bool* out) const {
    const Json* v = Find(key);
    if (!v) return Error();
    if (!v->is_boolean()) return WrongType(key, *v, "a boolean");
    *out = v->get<bool>();
    return Error();
  }

  Error Int(std::string_view key, int64_t min, int64_t max, int64_t* out) const {
    const Json* v = Find(key);
    if (!v) return Error();
    return ReadInt(key, *v, min, max, out);
  }

  // Takes the value itself, not a member to look up, so that ReadEventRecord can use it for array
  // elements; `key` serves only the error text.
  Error ReadInt(std::string_view key, const Json& v, int64_t min, int64_t max, int64_t* out) const {
    // Unsigned values are tested first because is_number_integer is true for them too, and one
    // above the int64_t maximum would not survive being read as signed. Only `max` is compared
    // here, so `min` has to be zero or below, as it is in the calls here.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(max)) return OutOfRange(key, v);
      *out = static_cast<int64_t>(u);
      return Error();
    }
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if (i < min || i > max) return OutOfRange(key, v);
      *out = i;
      return Error();
    }
    // Numbers held as floating point end up here, so 1.5 is refused rather than rounded.
    return WrongType(key, v, "an integer");
  }

  Error WrongType(std::string_view key, const Json& v, const char* want) const {
    return platform::Errorf("session: reading {}: {} is {}, not {}", what_, platform::Quote(key),
                            TypeName(v), want);
  }

  Error OutOfRange(std::string_view key, const Json& v) const {
    return platform::Errorf("session: reading {}: {} is out of range: {}", what_,
                            platform::Quote(key), platform::WriteJson(v));
  }

 private:
  const Json& value_;
  std::string_view what_;
};

constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

}  // namespace

Result<Block> ReadBlock(const Json& value) {
  ObjectReader r(value, "a content block");
  if (Error e = r.CheckObject()) return e;
  Block b;
  if (Error e = r.String("type", &b.type)) return e;
  if (Error e = r.String("text", &b.text)) return e;
  if (Error e = r.String("callId", &b.call_id)) return e;
  if (Error e = r.String("name", &b.name)) return e;
  if (const Json* args = r.Find("arguments")) {
    b.arguments = platform::WriteJsonInOrder(*args);
  } else if (Error e = r.String("argumentsText", &b.arguments)) {
    return e;
  }
  if (Error e = r.Bool("isError", &b.is_error)) return e;
  return b;
}

Result<Message> ReadMessage(const Json& value) {
  ObjectReader r(value, "a message");
  if (Error e = r.CheckObject()) return e;
  Message m;
  if (Error e = r.String("role", &m.role)) return e;
  if (const Json* content = r.Find("content")) {
    if (!content->is_array()) return r.WrongType("content", *content, "an array");
    m.content.reserve(content->size());
    for (const Json& item : *content) {
      // A null item becomes an empty block instead of being dropped, so later blocks keep their
      // positions.
      if (item.is_null()) {
        m.content.emplace_back();
        continue;
      }
      auto block = ReadBlock(item);
      if (!block.ok()) return block.error();
      m.content.push_back(std::move(*block));
    }
  }
  if (Error e = r.String("source", &m.source)) return e;
  return m;
}

Result<SurfaceOp> ReadSurfaceOp(const Json& value) {
  ObjectReader r(value, "a surface operation");
  if (Error e = r.CheckObject()) return e;
  SurfaceOp op;
  int64_t kind = 0;
  // The upper bound is 255, the largest OpKind, so the cast below cannot cut the value down; 256
  // would otherwise turn into 0.
  if (Error e = r.Int("Kind", 0, std::numeric_limits<OpKind>::max(), &kind)) return e;
  op.kind = static_cast<OpKind>(kind);
  if (Error e = r.Int("Start", kMinInt, kMaxInt, &op.start)) return e;
  if (Error e = r.Int("End", kMinInt, kMaxInt, &op.end)) return e;
  return op;
}

Result<Payload> ReadPayload(std::string_view type, const Json& value) {
  // Tested before the type, so a missing payload is accepted for message events as well.
  if (value.is_null()) return Payload();
  if (IsSurfaceEligible(type)) {
    auto m = ReadMessage(value);
    if (!m.ok()) return m.error();
    return Payload(std::move(*m));
  }
  if (!value.is_object()) {
    return platform::Errorf("session: reading a payload: found {}, not an object", TypeName(value));
  }
  return Payload(value);
}

Result<EventRecord> ReadEventRecord(const Json& value) {
  ObjectReader r(value, "an event record");
  if (Error e = r.CheckObject()) return e;
  EventRecord record;
  // A reference into `record`, so the reads below fill the returned record directly.
  Event& ev = record.event;
  if (Error e = r.Int("seq", kMinInt, kMaxInt, &ev.seq)) return e;
  if (Error e = r.String("type", &ev.type)) return e;
  if (Error e = r.Int("time", kMinInt, kMaxInt, &ev.time)) return e;
  if (const Json* payload = r.Find("payload")) record.payload = *payload;
  if (const Json* surface = r.Find("surface")) {
    auto op = ReadSurfaceOp(*surface);
    if (!op.ok()) return op.error();
    ev.surface = *op;
  }
  if (const Json* sources = r.Find("sources")) {
    if (!sources->is_array()) return r.WrongType("sources", *sources, "an array");
    for (const Json& s : *sources) {
      int64_t seq = 0;
      // A null element counts as 0 and keeps its place: [null,2] gives 0 and 2.
      if (!s.is_null()) {
        if (Error e = r.ReadInt("sources", s, kMinInt, kMaxInt, &seq)) return e;
      }
      ev.source_event_seqs.push_back(seq);
    }
  }
  return record;
}

Result<Event> ReadEvent(const Json& value) {
  auto record = ReadEventRecord(value);
  if (!record.ok()) return record.error();
  auto payload = ReadPayload(record->event.type, record->payload);
  if (!payload.ok()) return payload.error();
  record->event.payload = std::move(*payload);
  // `record` is a Result, so its event has to be moved out explicitly; a plain return would copy
  // it.
  return std::move(record->event);
}

}  // namespace session
