// Bounding long outputs to their head and tail.
#ifndef VARNOC_INTERNAL_TOOLS_BOUND_H_
#define VARNOC_INTERNAL_TOOLS_BOUND_H_

#include <string>
#include <string_view>

#include "internal/tools/tool.h"

namespace tools {

// The bounds of the read and shell tools' outputs, in bytes.
inline constexpr int kOutputHead = 32768;
inline constexpr int kOutputTail = 4096;

// The marker that stands where bytes were left out.
inline constexpr std::string_view kOmissionMarker = "\n\n[... content omitted ...]\n\n";

struct BoundedText {
  std::string text;
  Omitted omitted;
};

// Keeps the first `head` and the last `tail` bytes of `text` (negative counts
// as 0) with the omission marker between them, never splitting a UTF-8
// character: the head's end moves back and the tail's start moves forward
// over continuation bytes. A text of at most head + tail bytes comes back
// unchanged with {"none", 0, "bytes"}; otherwise the record is {"exact",
// bytes left out, "bytes"}.
BoundedText BoundText(std::string_view text, int head, int tail);

// The text with the omission notice under it: the text alone when the notice
// is empty, the notice alone when the text is blank, else text, a blank line
// and the notice.
std::string JoinNotice(std::string text, const Omitted& omitted);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_BOUND_H_
