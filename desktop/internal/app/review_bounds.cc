#include "desktop/internal/app/review_bounds.h"

#include <fmt/format.h>

#include "desktop/internal/app/hook_sink.h"
#include "internal/store/line_reader.h"
#include "platform/text.h"

namespace app {
namespace {

// The first `max_bytes` of `text` (never splitting a character), then
// `separator` and the count of bytes left out.
std::string Cut(std::string_view text, size_t max_bytes, std::string_view separator,
                std::string_view note) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string_view kept = platform::CutBytesUTF8(text, max_bytes);
  return fmt::format("{}{}[… {} more bytes{}]", kept, separator, text.size() - kept.size(), note);
}

}  // namespace

std::string boundReviewText(std::string_view text) {
  return Cut(text, kReviewTextBytes, "\n", " not kept in the review");
}

std::vector<store::ReviewDiffLine> boundReviewDiff(const std::vector<diff::Line>& lines) {
  size_t total = 0;
  for (const diff::Line& line : lines) total += line.text.size();
  std::vector<store::ReviewDiffLine> out;
  if (total <= kReviewWholeDiffBytes) {
    out.reserve(lines.size());
    for (const diff::Line& line : lines) out.push_back({reviewDiffKind(line.kind), line.text});
    return out;
  }
  std::vector<diff::Line> condensed = diff::Condense(lines, kReviewDiffContext);
  size_t kept = 0;
  for (const diff::Line& line : condensed) {
    if (kept >= kReviewDiffBytes) {
      out.push_back({reviewDiffKind(diff::kKindGap), ""});
      break;
    }
    std::string text = Cut(line.text, kReviewDiffLineBytes, " ", "");
    kept += text.size();
    out.push_back({reviewDiffKind(line.kind), std::move(text)});
  }
  return out;
}

bool fitReview(store::Review& record) {
  // The line is the encoded record and its line feed.
  if (store::EncodeReview(record).size() + 1 <= store::kMaxLineBytes) return true;
  record.tools.clear();
  record.diffs.clear();
  return false;
}

}  // namespace app
