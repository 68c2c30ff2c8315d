// The lengths of the longest common subsequences of all suffix pairs of two
// sequences, in bit-parallel form: (shorter length / 64 + 1) words for each
// line of the longer sequence, computed in one pass.
#ifndef VARNOC_INTERNAL_DIFF_LCS_TABLE_H_
#define VARNOC_INTERNAL_DIFF_LCS_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace diff {

class LcsTable {
 public:
  // `a` and `b` are lines as numbers (equal lines, equal numbers; each below
  // `distinct`).
  LcsTable(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t distinct);

  // The length of the longest common subsequence of a[i..] and b[j..]
  // (0 <= i <= a.size(), 0 <= j <= b.size()).
  size_t Length(size_t i, size_t j) const;

 private:
  // Rows run over one sequence and the bits of a row over the other, the
  // shorter one; both reversed, so that row r, bit k describes the suffixes.
  // In row r, a zero at bit k means the subsequence length grows by one
  // between the first k and the first k + 1 reversed column lines.
  bool rows_are_a_;
  size_t row_count_;
  size_t column_count_;
  size_t words_;
  std::vector<uint64_t> bits_;  // (row_count_ + 1) rows of words_ words
};

}  // namespace diff

#endif  // VARNOC_INTERNAL_DIFF_LCS_TABLE_H_
