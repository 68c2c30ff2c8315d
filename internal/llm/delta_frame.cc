#include "internal/llm/delta_frame.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

namespace llm {

namespace dom = simdjson::dom;
using dom::element_type;

namespace {

// Frames nest a handful of levels; anything deeper goes the generic way,
// which has its own limit.
constexpr size_t kMaxDepth = 32;

bool IsNull(dom::element e) { return e.type() == element_type::NULL_VALUE; }

// A string member: null leaves the text empty; another type fails.
bool ReadText(dom::element e, std::string_view* out) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return true;
    case element_type::STRING:
      return !e.get_string().get(*out);
    default:
      return false;
  }
}

// Marks key `bit` seen; false when it was seen before.
bool FirstTime(unsigned* seen, unsigned bit) {
  if (*seen & bit) return false;
  *seen |= bit;
  return true;
}

bool ReadFunction(dom::element e, FrameFragment* f) {
  if (IsNull(e)) return true;
  dom::object function;
  if (e.get(function)) return false;
  unsigned seen = 0;
  for (dom::key_value_pair member : function) {
    if (member.key == "name") {
      if (!FirstTime(&seen, 1) || !ReadText(member.value, &f->name)) return false;
    } else if (member.key == "arguments") {
      if (!FirstTime(&seen, 2) || !ReadText(member.value, &f->arguments)) return false;
    }
  }
  return true;
}

bool ReadFragment(dom::element e, FrameFragment* f) {
  if (IsNull(e)) return true;
  dom::object call;
  if (e.get(call)) return false;
  unsigned seen = 0;
  std::string_view type;
  for (dom::key_value_pair member : call) {
    if (member.key == "index") {
      if (!FirstTime(&seen, 1)) return false;
      // Integers only; one beyond int64 (simdjson's UINT64) is refused by
      // the generic reader too, and is left to it.
      if (member.value.type() == element_type::INT64) {
        if (member.value.get_int64().get(f->index)) return false;
      } else if (!IsNull(member.value)) {
        return false;
      }
    } else if (member.key == "id") {
      if (!FirstTime(&seen, 2) || !ReadText(member.value, &f->id)) return false;
    } else if (member.key == "type") {
      if (!FirstTime(&seen, 4) || !ReadText(member.value, &type)) return false;
    } else if (member.key == "function") {
      if (!FirstTime(&seen, 8) || !ReadFunction(member.value, f)) return false;
    }
  }
  return true;
}

bool ReadDelta(dom::element e, FrameChoice* c, std::vector<FrameFragment>* fragments) {
  if (IsNull(e)) return true;
  dom::object delta;
  if (e.get(delta)) return false;
  unsigned seen = 0;
  for (dom::key_value_pair member : delta) {
    if (member.key == "content") {
      if (!FirstTime(&seen, 1) || !ReadText(member.value, &c->content)) return false;
    } else if (member.key == "reasoning") {
      if (!FirstTime(&seen, 2) || !ReadText(member.value, &c->reasoning)) return false;
    } else if (member.key == "reasoning_content") {
      if (!FirstTime(&seen, 4) || !ReadText(member.value, &c->reasoning_content)) return false;
    } else if (member.key == "tool_calls") {
      if (!FirstTime(&seen, 8)) return false;
      if (IsNull(member.value)) continue;
      dom::array calls;
      if (member.value.get(calls)) return false;
      c->first_fragment = fragments->size();
      for (dom::element call : calls) {
        if (!ReadFragment(call, &fragments->emplace_back())) return false;
      }
      c->fragments = fragments->size() - c->first_fragment;
    }
  }
  return true;
}

bool ReadChoice(dom::element e, FrameChoice* c, std::vector<FrameFragment>* fragments) {
  if (IsNull(e)) return true;
  dom::object choice;
  if (e.get(choice)) return false;
  unsigned seen = 0;
  for (dom::key_value_pair member : choice) {
    if (member.key == "finish_reason") {
      if (!FirstTime(&seen, 1) || !ReadText(member.value, &c->finish_reason)) return false;
    } else if (member.key == "delta") {
      if (!FirstTime(&seen, 2) || !ReadDelta(member.value, c, fragments)) return false;
    } else if (member.key == "message") {
      return false;  // a full message, or something like one
    }
  }
  return true;
}

}  // namespace

static_assert(kFramePadding >= simdjson::SIMDJSON_PADDING);

struct DeltaFrameDecoder::Impl {
  dom::parser parser;
  std::unique_ptr<char[]> buffer;  // the payload, padded as simdjson reads
  size_t capacity = 0;

  bool Walk(const char* data, size_t size, DeltaFrame* frame);
};

DeltaFrameDecoder::DeltaFrameDecoder() : impl_(std::make_unique<Impl>()) {
  // A failure here only means the first parse allocates instead.
  simdjson::error_code ignored = impl_->parser.allocate(4096, kMaxDepth);
  (void)ignored;
}

DeltaFrameDecoder::~DeltaFrameDecoder() = default;

bool DeltaFrameDecoder::Decode(std::string_view payload, DeltaFrame* frame) {
  if (payload.size() + kFramePadding > impl_->capacity) {
    impl_->capacity = std::max(payload.size() + kFramePadding, 2 * impl_->capacity);
    impl_->buffer = std::make_unique<char[]>(impl_->capacity);
  }
  // The padding needs no clearing: the parser may read it but whatever it
  // holds (zeros at first, then older payloads) changes nothing.
  std::memcpy(impl_->buffer.get(), payload.data(), payload.size());
  return impl_->Walk(impl_->buffer.get(), payload.size(), frame);
}

bool DeltaFrameDecoder::DecodePadded(std::string_view payload, DeltaFrame* frame) {
  return impl_->Walk(payload.data(), payload.size(), frame);
}

bool DeltaFrameDecoder::Impl::Walk(const char* data, size_t size, DeltaFrame* frame) {
  frame->choices.clear();
  frame->fragments.clear();
  dom::element root;
  if (parser.parse(data, size, false).get(root)) return false;
  dom::object top;
  if (root.get(top)) return false;
  bool have_choices = false;
  dom::element choices;
  for (dom::key_value_pair member : top) {
    if (member.key == "choices") {
      if (have_choices) return false;
      have_choices = true;
      choices = member.value;
    } else if (member.key == "usage" || member.key == "error") {
      if (!IsNull(member.value)) return false;
    }
  }
  if (!have_choices || IsNull(choices)) return true;
  dom::array list;
  if (choices.get(list)) return false;
  // A frame refused part way is left half filled; the caller does not use it.
  for (dom::element entry : list) {
    if (!ReadChoice(entry, &frame->choices.emplace_back(), &frame->fragments)) return false;
  }
  return true;
}

}  // namespace llm
