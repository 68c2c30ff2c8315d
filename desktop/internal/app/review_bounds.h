// Bounds on what a turn's review record keeps.
//
// The record is one line of the session's review file, and the store refuses
// a line over 8 MiB; a record that does not fit is lost and the reopened
// turn reads as never finished. So the collector keeps every text of the
// record bounded as it collects it:
//   - a tool's output and arguments: the first kReviewTextBytes bytes, then
//     "\n[… N more bytes not kept in the review]";
//   - a diff whose line texts total at most kReviewWholeDiffBytes: every
//     line, whole;
//   - a larger diff: its changed lines with kReviewDiffContext unchanged
//     lines on each side and "gap" lines for the rest, each line's text cut
//     at kReviewDiffLineBytes (" [… N more bytes]"), and no more lines once
//     kReviewDiffBytes of text are kept (a last "gap" line stands for them).
// A record that still does not fit (a turn with very many tool calls) sheds
// what matters least first; see fitReview.
#ifndef VARNOC_DESKTOP_INTERNAL_APP_REVIEW_BOUNDS_H_
#define VARNOC_DESKTOP_INTERNAL_APP_REVIEW_BOUNDS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diff/diff.h"
#include "internal/store/review.h"

namespace app {

inline constexpr size_t kReviewTextBytes = 64 * 1024;
inline constexpr size_t kReviewWholeDiffBytes = 256 * 1024;
inline constexpr size_t kReviewDiffBytes = 1024 * 1024;
inline constexpr size_t kReviewDiffLineBytes = 4 * 1024;
inline constexpr int kReviewDiffContext = 3;

// A tool's output or arguments as the record keeps them.
std::string boundReviewText(std::string_view text);

// The lines of one diff as the record keeps them, with their stored kinds.
std::vector<store::ReviewDiffLine> boundReviewDiff(const std::vector<diff::Line>& lines);

// What a shed tool output or argument text becomes.
inline constexpr char kReviewShedNote[] = "[not kept in the review: the record was too large]";

// True when the record's line fits the store's line limit. When it does
// not, false is answered and the record sheds, until it fits and in this
// order: its tools' outputs (the largest first, each replaced by
// kReviewShedNote), their arguments (the same), the tool list, the cut
// reply's text (when the record keeps one), and last the diffs' lines (the
// largest diff first; a diff keeps its target and counts, and one "gap"
// line), then the diff list. Its status, summary, verification and warnings
// always stay.
bool fitReview(store::Review& record);

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_REVIEW_BOUNDS_H_
