#include "internal/session/record_decoder.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "internal/session/message.h"
#include "platform/json.h"
#include "platform/text.h"

namespace session {

namespace dom = simdjson::dom;
using dom::element_type;

namespace {

// Records nest a handful of levels (arguments a few more); anything deeper
// goes the generic way, which has its own limit.
constexpr size_t kMaxDepth = 64;

constexpr int kNoMatch = -1;
constexpr int kFoldedMatch = -2;

// The position of `key` in `names` when it is one of them exactly;
// kFoldedMatch when it is one only without regard to ASCII case (which the
// generic reader resolves by its own rule); kNoMatch otherwise.
template <size_t N>
int Match(std::string_view key, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (platform::EqualFoldASCII(key, names[i])) return kFoldedMatch;
  }
  return kNoMatch;
}

// The members of an object under `names`, each at most once; false for a
// key given twice or in another case.
template <size_t N>
bool Members(dom::object object, const std::string_view (&names)[N],
             std::optional<dom::element> (&out)[N]) {
  for (dom::key_value_pair member : object) {
    int i = Match(member.key, names);
    if (i == kFoldedMatch) return false;
    if (i == kNoMatch) continue;
    if (out[i]) return false;
    out[i] = member.value;
  }
  return true;
}

bool IsAbsent(const std::optional<dom::element>& e) {
  return !e || e->type() == element_type::NULL_VALUE;
}

bool ReadString(const std::optional<dom::element>& e, std::string* out) {
  if (IsAbsent(e)) return true;
  std::string_view s;
  if (e->type() != element_type::STRING || e->get_string().get(s)) return false;
  out->assign(s);
  return true;
}

bool ReadInt(const std::optional<dom::element>& e, int64_t min, int64_t max, int64_t* out) {
  if (IsAbsent(e)) return true;
  int64_t v = 0;
  if (e->type() != element_type::INT64 || e->get_int64().get(v)) return false;
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// Writes a value as the writer writes the generic reader's value of the
// same text: members in their order, numbers in the writer's form.
bool WriteValue(dom::element e, platform::JsonWriter& w, std::vector<std::string_view>& keys) {
  switch (e.type()) {
    case element_type::ARRAY: {
      w.BeginArray();
      for (dom::element item : dom::array(e)) {
        if (!WriteValue(item, w, keys)) return false;
      }
      w.EndArray();
      return true;
    }
    case element_type::OBJECT: {
      dom::object object(e);
      // The generic reader keeps one member per key; leave such objects to it.
      keys.clear();
      for (dom::key_value_pair member : object) keys.push_back(member.key);
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
      w.BeginObject();
      for (dom::key_value_pair member : object) {
        w.Key(member.key);
        if (!WriteValue(member.value, w, keys)) return false;
      }
      w.EndObject();
      return true;
    }
    case element_type::INT64: {
      int64_t v = 0;
      if (e.get_int64().get(v)) return false;
      w.Int(v);
      return true;
    }
    case element_type::UINT64: {
      uint64_t v = 0;
      if (e.get_uint64().get(v)) return false;
      w.Uint(v);
      return true;
    }
    case element_type::DOUBLE: {
      double v = 0;
      if (e.get_double().get(v)) return false;
      w.Double(v);
      return true;
    }
    case element_type::STRING: {
      std::string_view s;
      if (e.get_string().get(s)) return false;
      w.String(s);
      return true;
    }
    case element_type::BOOL: {
      bool v = false;
      if (e.get_bool().get(v)) return false;
      w.Bool(v);
      return true;
    }
    case element_type::NULL_VALUE:
      w.Null();
      return true;
  }
  return false;
}

constexpr std::string_view kBlockKeys[] = {"type",      "text",          "callId", "name",
                                           "arguments", "argumentsText", "isError"};

bool ReadBlock(dom::element e, Block* b, std::vector<std::string_view>& keys) {
  dom::object object;
  if (e.get(object)) return false;
  std::optional<dom::element> m[std::size(kBlockKeys)];
  if (!Members(object, kBlockKeys, m)) return false;
  if (!ReadString(m[0], &b->type) || !ReadString(m[1], &b->text) ||
      !ReadString(m[2], &b->call_id) || !ReadString(m[3], &b->name)) {
    return false;
  }
  if (!IsAbsent(m[4])) {
    platform::JsonWriter w;
    if (!WriteValue(*m[4], w, keys)) return false;
    b->arguments = w.Take();
  } else if (!ReadString(m[5], &b->arguments)) {
    return false;
  }
  if (!IsAbsent(m[6])) {
    if (m[6]->type() != element_type::BOOL || m[6]->get_bool().get(b->is_error)) return false;
  }
  return true;
}

constexpr std::string_view kMessageKeys[] = {"role", "content", "source"};

bool ReadMessage(dom::element e, Message* message, std::vector<std::string_view>& keys) {
  dom::object object;
  if (e.get(object)) return false;
  std::optional<dom::element> m[std::size(kMessageKeys)];
  if (!Members(object, kMessageKeys, m)) return false;
  if (!ReadString(m[0], &message->role)) return false;
  if (!IsAbsent(m[1])) {
    dom::array content;
    if (m[1]->get(content)) return false;
    message->content.reserve(content.size());
    for (dom::element item : content) {
      Block& b = message->content.emplace_back();
      if (item.type() == element_type::NULL_VALUE) continue;
      if (!ReadBlock(item, &b, keys)) return false;
    }
  }
  return ReadString(m[2], &message->source);
}

constexpr std::string_view kSurfaceKeys[] = {"Kind", "Start", "End"};

bool ReadSurface(dom::element e, SurfaceOp* op) {
  dom::object object;
  if (e.get(object)) return false;
  std::optional<dom::element> m[std::size(kSurfaceKeys)];
  if (!Members(object, kSurfaceKeys, m)) return false;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t kind = 0;
  if (!ReadInt(m[0], 0, std::numeric_limits<OpKind>::max(), &kind)) return false;
  op->kind = static_cast<OpKind>(kind);
  return ReadInt(m[1], kMin, kMax, &op->start) && ReadInt(m[2], kMin, kMax, &op->end);
}

constexpr std::string_view kRecordKeys[] = {"seq", "type", "time", "payload", "surface", "sources"};

}  // namespace

struct RecordDecoder::Impl {
  dom::parser parser;
  std::unique_ptr<char[]> buffer;  // the line, padded as simdjson reads
  size_t capacity = 0;
  std::vector<std::string_view> keys;
};

RecordDecoder::RecordDecoder() : impl_(std::make_unique<Impl>()) {
  // A failure here only means the first parse allocates instead.
  simdjson::error_code ignored = impl_->parser.allocate(64 << 10, kMaxDepth);
  (void)ignored;
}

RecordDecoder::~RecordDecoder() = default;

bool RecordDecoder::Decode(std::string_view line, DecodedRecord* record) {
  Impl& impl = *impl_;
  if (line.size() + simdjson::SIMDJSON_PADDING > impl.capacity) {
    impl.capacity = std::max(line.size() + simdjson::SIMDJSON_PADDING, 2 * impl.capacity);
    impl.buffer = std::make_unique<char[]>(impl.capacity);
  }
  std::memcpy(impl.buffer.get(), line.data(), line.size());
  std::memset(impl.buffer.get() + line.size(), 0, simdjson::SIMDJSON_PADDING);
  dom::element root;
  if (impl.parser.parse(impl.buffer.get(), line.size(), false).get(root)) return false;
  dom::object object;
  if (root.get(object)) return false;
  std::optional<dom::element> m[std::size(kRecordKeys)];
  if (!Members(object, kRecordKeys, m)) return false;

  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  *record = DecodedRecord();
  int64_t time = 0;
  if (!ReadInt(m[0], kMin, kMax, &record->seq) || !ReadString(m[1], &record->type) ||
      !ReadInt(m[2], kMin, kMax, &time)) {
    return false;
  }
  if (!IsAbsent(m[4])) {
    SurfaceOp op;
    if (!ReadSurface(*m[4], &op)) return false;
    record->surface = op;
  }
  if (!IsAbsent(m[5])) {
    dom::array sources;
    if (m[5]->get(sources)) return false;
    for (dom::element s : sources) {
      int64_t seq = 0;
      if (!ReadInt(s, kMin, kMax, &seq)) return false;
    }
  }
  if (!IsAbsent(m[3])) {
    // Other payloads are generic values, which only the generic reader builds.
    if (!IsSurfaceEligible(record->type)) return false;
    Message message;
    if (!ReadMessage(*m[3], &message, impl.keys)) return false;
    record->payload = Payload(std::move(message));
  }
  return true;
}

}  // namespace session
