// Line diffs: which lines of two texts are kept, added or deleted.
//
// Texts are split at line feeds; "\r\n" counts as "\n" and a final line
// break is invisible, so line-break style makes no difference. Lines compare
// as whole byte strings.
#ifndef VARNOC_INTERNAL_DIFF_DIFF_H_
#define VARNOC_INTERNAL_DIFF_DIFF_H_

#include <string>
#include <string_view>
#include <vector>

namespace diff {

enum Kind : int {
  kKindSame = 0,  // the line is in both texts
  kKindAdd = 1,   // only in the new text
  kKindDel = 2,   // only in the old text
  kKindGap = 3,   // a run of unchanged lines left out by Condense
};

// The word for a kind as stored and shown: "same", "add", "del" or "gap".
std::string_view KindName(Kind kind);

struct Line {
  Kind kind = kKindSame;
  std::string text;  // without its line break; empty for kKindGap

  bool operator==(const Line&) const = default;
};

// The lines that turn `old_text` into `new_text`. When the product of the
// line counts is at most 4,000,000 this is a longest-common-subsequence diff
// (within a changed stretch deleted lines come before added ones); above
// that, a shortest edit script found in memory linear in the line counts,
// with the same number of changes and the same order within a stretch.
std::vector<Line> Lines(std::string_view old_text, std::string_view new_text);

// The changed lines with up to `context` unchanged lines on each side, and
// one kKindGap line in place of each run of lines left out. A negative
// context counts as 0.
std::vector<Line> Condense(const std::vector<Line>& lines, int context);

struct LineCounts {
  int added = 0;    // kKindAdd lines
  int removed = 0;  // kKindDel lines
};

// Counts the added and deleted lines; other kinds count for neither.
LineCounts Stats(const std::vector<Line>& lines);

}  // namespace diff

#endif  // VARNOC_INTERNAL_DIFF_DIFF_H_
