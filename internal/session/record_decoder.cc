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

bool IsNull(dom::element e) { return e.type() == element_type::NULL_VALUE; }

// Marks key `i` seen; false when it was seen before or is `names`' entry in
// another case.
bool FirstTime(int i, unsigned* seen) {
  if (i == kFoldedMatch) return false;
  const unsigned bit = 1u << i;
  if (*seen & bit) return false;
  *seen |= bit;
  return true;
}

bool ReadString(dom::element e, std::string* out) {
  if (IsNull(e)) return true;
  std::string_view s;
  if (e.get_string().get(s)) return false;
  out->assign(s);
  return true;
}

bool ReadInt(dom::element e, int64_t min, int64_t max, int64_t* out) {
  if (IsNull(e)) return true;
  int64_t v = 0;
  if (e.type() != element_type::INT64 || e.get_int64().get(v)) return false;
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

// The compact text of tool-call arguments. One writer serves every block of
// a file: values written at its top level follow each other with nothing
// between them, so each one is the text written after the one before.
class ArgumentsWriter {
 public:
  bool Write(dom::element e, std::string* out) {
    const size_t at = writer_.str().size();
    if (!WriteValue(e, writer_, keys_)) {
      writer_ = platform::JsonWriter();  // a value left open
      return false;
    }
    out->assign(writer_.str(), at);
    if (writer_.str().size() > kKeptBytes) writer_ = platform::JsonWriter();
    return true;
  }

 private:
  static constexpr size_t kKeptBytes = 64 << 10;
  platform::JsonWriter writer_;
  std::vector<std::string_view> keys_;
};

// Members are handled as they come: any failure sends the whole line the
// generic way, so the order of the checks does not matter.

constexpr std::string_view kBlockKeys[] = {"type",      "text",          "callId", "name",
                                           "arguments", "argumentsText", "isError"};

bool ReadBlock(dom::element e, Block* b, ArgumentsWriter& writer) {
  dom::object object;
  if (e.get(object)) return false;
  unsigned seen = 0;
  dom::element arguments, arguments_text;
  for (dom::key_value_pair member : object) {
    const int i = Match(member.key, kBlockKeys);
    if (i == kNoMatch) continue;
    if (!FirstTime(i, &seen)) return false;
    switch (i) {
      case 0:
        if (!ReadString(member.value, &b->type)) return false;
        break;
      case 1:
        if (!ReadString(member.value, &b->text)) return false;
        break;
      case 2:
        if (!ReadString(member.value, &b->call_id)) return false;
        break;
      case 3:
        if (!ReadString(member.value, &b->name)) return false;
        break;
      case 4:
        arguments = member.value;
        break;
      case 5:
        arguments_text = member.value;
        break;
      default:
        if (!IsNull(member.value) && member.value.get_bool().get(b->is_error)) return false;
        break;
    }
  }
  // Raw arguments win; the text form is read only without them.
  if ((seen & (1u << 4)) && !IsNull(arguments)) return writer.Write(arguments, &b->arguments);
  if (seen & (1u << 5)) return ReadString(arguments_text, &b->arguments);
  return true;
}

constexpr std::string_view kMessageKeys[] = {"role", "content", "source"};

bool ReadMessage(dom::element e, Message* message, ArgumentsWriter& writer) {
  dom::object object;
  if (e.get(object)) return false;
  unsigned seen = 0;
  for (dom::key_value_pair member : object) {
    const int i = Match(member.key, kMessageKeys);
    if (i == kNoMatch) continue;
    if (!FirstTime(i, &seen)) return false;
    if (i == 0) {
      if (!ReadString(member.value, &message->role)) return false;
    } else if (i == 2) {
      if (!ReadString(member.value, &message->source)) return false;
    } else if (!IsNull(member.value)) {
      dom::array content;
      if (member.value.get(content)) return false;
      message->content.reserve(content.size());
      for (dom::element item : content) {
        // Filled where it stays: a block is large, and moving it costs more
        // than reading it.
        Block& b = message->content.emplace_back();
        if (!IsNull(item) && !ReadBlock(item, &b, writer)) return false;
      }
    }
  }
  return true;
}

constexpr std::string_view kSurfaceKeys[] = {"Kind", "Start", "End"};

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

bool ReadSurface(dom::element e, SurfaceOp* op) {
  dom::object object;
  if (e.get(object)) return false;
  unsigned seen = 0;
  for (dom::key_value_pair member : object) {
    const int i = Match(member.key, kSurfaceKeys);
    if (i == kNoMatch) continue;
    if (!FirstTime(i, &seen)) return false;
    if (i == 0) {
      int64_t kind = 0;
      if (!ReadInt(member.value, 0, std::numeric_limits<OpKind>::max(), &kind)) return false;
      op->kind = static_cast<OpKind>(kind);
    } else if (!ReadInt(member.value, kInt64Min, kInt64Max, i == 1 ? &op->start : &op->end)) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kRecordKeys[] = {"seq", "type", "time", "payload", "surface", "sources"};

}  // namespace

static_assert(kRecordPadding >= simdjson::SIMDJSON_PADDING);

struct RecordDecoder::Impl {
  dom::parser parser;
  std::unique_ptr<char[]> buffer;  // a line copied and padded, for Decode
  size_t capacity = 0;
  ArgumentsWriter arguments;
};

RecordDecoder::RecordDecoder() : impl_(std::make_unique<Impl>()) {
  // A failure here only means the first parse allocates instead.
  simdjson::error_code ignored = impl_->parser.allocate(64 << 10, kMaxDepth);
  (void)ignored;
}

RecordDecoder::~RecordDecoder() = default;

bool RecordDecoder::Decode(std::string_view line, DecodedRecord* record) {
  Impl& impl = *impl_;
  if (line.size() + kRecordPadding > impl.capacity) {
    impl.capacity = std::max(line.size() + kRecordPadding, 2 * impl.capacity);
    impl.buffer = std::make_unique<char[]>(impl.capacity);
  }
  std::memcpy(impl.buffer.get(), line.data(), line.size());
  std::memset(impl.buffer.get() + line.size(), 0, kRecordPadding);
  return DecodePadded(std::string_view(impl.buffer.get(), line.size()), record);
}

bool RecordDecoder::DecodePadded(std::string_view line, DecodedRecord* record) {
  Event event;
  if (!DecodeInto(line, &event)) return false;
  record->seq = event.seq;
  record->type = std::move(event.type);
  record->payload = std::move(event.payload);
  record->surface = event.surface;
  return true;
}

bool RecordDecoder::DecodeInto(std::string_view line, Event* event) {
  Impl& impl = *impl_;
  dom::element root;
  if (impl.parser.parse(line.data(), line.size(), false).get(root)) return false;
  dom::object object;
  if (root.get(object)) return false;

  event->seq = 0;
  event->type.clear();
  event->surface.reset();
  unsigned seen = 0;
  dom::element payload;
  for (dom::key_value_pair member : object) {
    const int i = Match(member.key, kRecordKeys);
    if (i == kNoMatch) continue;
    if (!FirstTime(i, &seen)) return false;
    int64_t time = 0;
    switch (i) {
      case 0:
        if (!ReadInt(member.value, kInt64Min, kInt64Max, &event->seq)) return false;
        break;
      case 1:
        if (!ReadString(member.value, &event->type)) return false;
        break;
      case 2:
        if (!ReadInt(member.value, kInt64Min, kInt64Max, &time)) return false;
        break;
      case 3:
        payload = member.value;
        break;
      case 4:
        if (!IsNull(member.value)) {
          SurfaceOp op;
          if (!ReadSurface(member.value, &op)) return false;
          event->surface = op;
        }
        break;
      default:
        if (!IsNull(member.value)) {
          dom::array sources;
          if (member.value.get(sources)) return false;
          for (dom::element s : sources) {
            int64_t seq = 0;
            if (!ReadInt(s, kInt64Min, kInt64Max, &seq)) return false;
          }
        }
        break;
    }
  }
  if ((seen & (1u << 3)) == 0 || IsNull(payload)) {
    event->payload = Payload();
    return true;
  }
  // Other payloads are generic values, which only the generic reader builds.
  if (!IsSurfaceEligible(event->type)) return false;
  return ReadMessage(payload, &event->payload.EmplaceMessage(), impl.arguments);
}

}  // namespace session
