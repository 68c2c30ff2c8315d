#include "desktop/internal/app/review_bounds.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/internal/app/hook_sink.h"
#include "internal/store/line_reader.h"
#include "platform/json.h"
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

namespace {

// Replaces `*text` by `with`, largest first, until `*size` fits; keeps
// `*size` the size of the encoded record.
void ShedLargest(std::vector<std::string*> texts, std::string_view with, size_t* size) {
  std::stable_sort(texts.begin(), texts.end(), [](const std::string* a, const std::string* b) {
    return a->size() > b->size();
  });
  const size_t with_bytes = platform::JsonString(with).size();
  for (std::string* text : texts) {
    if (*size <= store::kMaxLineBytes) return;
    size_t bytes = platform::JsonString(*text).size();
    if (bytes <= with_bytes) return;
    *size -= bytes - with_bytes;
    *text = std::string(with);
  }
}

}  // namespace

bool fitReview(store::Review& record) {
  // The line is the encoded record and its line feed.
  size_t size = store::EncodeReview(record).size() + 1;
  if (size <= store::kMaxLineBytes) return true;
  // What matters least goes first: the tools' outputs, then their
  // arguments, then the tool list itself; then the cut reply's text; the
  // diffs, which say what changed, go last, the largest first.
  std::vector<std::string*> outputs, arguments;
  for (store::ReviewTool& tool : record.tools) {
    outputs.push_back(&tool.output);
    arguments.push_back(&tool.arguments);
  }
  ShedLargest(outputs, kReviewShedNote, &size);
  ShedLargest(arguments, kReviewShedNote, &size);
  if (size > store::kMaxLineBytes) {
    record.tools.clear();
    size = store::EncodeReview(record).size() + 1;
  }
  if (size > store::kMaxLineBytes) ShedLargest({&record.partial_reply}, "", &size);
  if (size > store::kMaxLineBytes) {
    std::vector<store::ReviewDiff*> diffs;
    for (store::ReviewDiff& d : record.diffs) diffs.push_back(&d);
    std::stable_sort(diffs.begin(), diffs.end(), [](store::ReviewDiff* a, store::ReviewDiff* b) {
      return a->lines.size() > b->lines.size();
    });
    for (store::ReviewDiff* d : diffs) {
      if (size <= store::kMaxLineBytes) break;
      // Its counts stay; its lines become one gap.
      d->lines = {{reviewDiffKind(diff::kKindGap), ""}};
      size = store::EncodeReview(record).size() + 1;
    }
    if (size > store::kMaxLineBytes) record.diffs.clear();
  }
  return false;
}

}  // namespace app
