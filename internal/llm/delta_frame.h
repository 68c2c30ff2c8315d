// Delta frames decoded straight from simdjson: the fast path of the stream
// reader.
//
// Decode() takes the frames of an ordinary stream: a JSON object whose
// "choices" entries carry deltas, every member of its expected type, with no
// error object, no full message and no usage object. For every other payload
// it answers false and the stream reader reads the frame through the generic
// reader, whose rules are the reference: a frame of another shape, a member
// of the wrong type, a key given twice (the generic reader keeps the last),
// and any text simdjson refuses where the generic reader is lenient
// (invalid UTF-8, a lone surrogate escape, a number beyond a double's
// range, deep nesting). So every frame comes out as the generic reader
// would read it.
//
//   DeltaFrameDecoder decoder;     // one per stream; not thread-safe
//   DeltaFrame frame;
//   if (decoder.Decode(payload, &frame)) use(frame);  // views valid until the next Decode
//   else slow_path(payload);
//
// DecodePadded() does the same for a payload that is followed in memory by
// kFramePadding readable bytes, which it reads where it lies instead of
// copying it first.
#ifndef VARNOC_INTERNAL_LLM_DELTA_FRAME_H_
#define VARNOC_INTERNAL_LLM_DELTA_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace llm {

// The readable bytes that DecodePadded needs after the end of a payload
// (their content does not matter).
inline constexpr size_t kFramePadding = 64;

// One tool-call fragment of a delta.
struct FrameFragment {
  int64_t index = 0;
  std::string_view id;
  std::string_view name;
  std::string_view arguments;
};

// One entry of "choices"; its fragments are `fragments` entries of the
// frame's list, from `first_fragment` on.
struct FrameChoice {
  std::string_view finish_reason;
  std::string_view content;
  std::string_view reasoning;
  std::string_view reasoning_content;
  size_t first_fragment = 0;
  size_t fragments = 0;
};

struct DeltaFrame {
  std::vector<FrameChoice> choices;
  std::vector<FrameFragment> fragments;
};

class DeltaFrameDecoder {
 public:
  DeltaFrameDecoder();
  ~DeltaFrameDecoder();
  DeltaFrameDecoder(const DeltaFrameDecoder&) = delete;
  DeltaFrameDecoder& operator=(const DeltaFrameDecoder&) = delete;

  // True when `payload` is an ordinary delta frame, decoded into `*frame`
  // (whose texts point into the decoder until the next call); false when it
  // must be read the generic way, `*frame` then holding nothing of use.
  bool Decode(std::string_view payload, DeltaFrame* frame);
  // Decode for a payload followed by kFramePadding readable bytes.
  bool DecodePadded(std::string_view payload, DeltaFrame* frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace llm

#endif  // VARNOC_INTERNAL_LLM_DELTA_FRAME_H_
