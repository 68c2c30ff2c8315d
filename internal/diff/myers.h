// A shortest edit script of two sequences in linear space (Myers' O(ND)
// algorithm, split at middle snakes).
#ifndef VARNOC_INTERNAL_DIFF_MYERS_H_
#define VARNOC_INTERNAL_DIFF_MYERS_H_

#include <cstdint>
#include <vector>

namespace diff {

// Which elements an edit script deletes from `a` and which it adds from
// `b`: the unmarked elements of both, in order, are a common subsequence.
struct EditMarks {
  std::vector<bool> deleted;  // a.size() entries
  std::vector<bool> added;    // b.size() entries
};

// The default of `budget` below: about a third of a second of searching.
inline constexpr int64_t kDefaultSearchBudget = int64_t{1} << 27;

// A shortest edit script (its common subsequence is a longest one), found in
// O((n + m) · d) time for d edits and O(n + m) memory. `a` and `b` are lines
// as numbers: equal lines, equal numbers.
//
// The search steps are bounded by `budget`, so that two long texts with
// little in common cannot take minutes: once it is spent, each part not yet
// searched keeps its common head and tail and has everything between
// deleted and added. The script is then still correct, only longer.
EditMarks ShortestEdit(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                       int64_t budget = kDefaultSearchBudget);

}  // namespace diff

#endif  // VARNOC_INTERNAL_DIFF_MYERS_H_
