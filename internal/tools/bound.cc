#include "internal/tools/bound.h"

#include "platform/text.h"

namespace tools {

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

BoundedText BoundText(std::string_view text, int head, int tail) {
  size_t h = head < 0 ? 0 : static_cast<size_t>(head);
  size_t t = tail < 0 ? 0 : static_cast<size_t>(tail);
  if (h + t >= text.size())
    return {std::string(text), Omitted{std::string(kOmittedNone), 0, "bytes"}};
  size_t head_end = h;
  while (head_end > 0 && IsContinuation(text[head_end])) --head_end;
  size_t tail_start = text.size() - t;
  while (tail_start < text.size() && IsContinuation(text[tail_start])) ++tail_start;
  BoundedText out;
  out.text.reserve(head_end + kOmissionMarker.size() + (text.size() - tail_start));
  out.text.append(text.substr(0, head_end));
  out.text.append(kOmissionMarker);
  out.text.append(text.substr(tail_start));
  int64_t left_out = static_cast<int64_t>(text.size() - head_end - (text.size() - tail_start));
  out.omitted = Omitted{std::string(kOmittedExact), left_out, "bytes"};
  return out;
}

std::string JoinNotice(std::string text, const Omitted& omitted) {
  std::string notice = omitted.Notice();
  if (notice.empty()) return text;
  if (platform::TrimSpace(text).empty()) return notice;
  text += "\n\n";
  text += notice;
  return text;
}

}  // namespace tools
