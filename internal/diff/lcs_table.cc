#include "internal/diff/lcs_table.h"

#include <algorithm>
#include <bit>

namespace diff {

// With R the row sequence and C the column sequence, both reversed, row r
// holds the lengths P[r][c] of the longest common subsequence of the first r
// lines of R and the first c lines of C, as P[r][c] = c - (ones among the
// first c bits). Row 0 is all ones; each further row follows from the one
// before by V' = (V + (V & M)) | (V & ~M), where M marks the columns whose
// line equals the row's line (Hyyrö's bit-parallel recurrence). P over the
// reversed sequences is the table over the suffixes of the originals.
LcsTable::LcsTable(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                   size_t distinct) {
  rows_are_a_ = a.size() >= b.size();
  const std::vector<uint32_t>& rows = rows_are_a_ ? a : b;
  const std::vector<uint32_t>& columns = rows_are_a_ ? b : a;
  row_count_ = rows.size();
  column_count_ = columns.size();
  words_ = column_count_ / 64 + 1;

  // Where each line occurs among the reversed columns, grouped by line
  // (start[line] .. start[line + 1] in `positions`).
  std::vector<uint32_t> start(distinct + 1, 0);
  for (uint32_t line : columns) ++start[line + 1];
  for (size_t k = 1; k <= distinct; ++k) start[k] += start[k - 1];
  std::vector<uint32_t> positions(column_count_);
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t k = 0; k < column_count_; ++k) {
      positions[fill[columns[column_count_ - 1 - k]]++] = static_cast<uint32_t>(k);
    }
  }

  bits_.assign((row_count_ + 1) * words_, ~uint64_t{0});
  std::vector<uint64_t> mask(words_, 0);
  for (size_t r = 1; r <= row_count_; ++r) {
    const uint64_t* prev = &bits_[(r - 1) * words_];
    uint64_t* next = &bits_[r * words_];
    const uint32_t line = rows[row_count_ - r];
    const uint32_t* first = positions.data() + start[line];
    const uint32_t* last = positions.data() + start[line + 1];
    if (first == last) {
      std::copy(prev, prev + words_, next);
      continue;
    }
    for (const uint32_t* k = first; k != last; ++k) mask[*k / 64] |= uint64_t{1} << (*k % 64);
    uint64_t carry = 0;
    for (size_t w = 0; w < words_; ++w) {
      const uint64_t v = prev[w];
      const uint64_t u = v & mask[w];
      const uint64_t sum = v + u;
      const uint64_t total = sum + carry;
      carry = (sum < v) | (total < sum);
      next[w] = total | (v & ~mask[w]);
    }
    for (const uint32_t* k = first; k != last; ++k) mask[*k / 64] = 0;
  }
}

size_t LcsTable::Length(size_t i, size_t j) const {
  const size_t row_index = rows_are_a_ ? i : j;
  const size_t column_index = rows_are_a_ ? j : i;
  const size_t r = row_count_ - row_index;
  const size_t c = column_count_ - column_index;
  const uint64_t* row = &bits_[r * words_];
  size_t ones = 0;
  for (size_t w = 0; w < c / 64; ++w) ones += static_cast<size_t>(std::popcount(row[w]));
  if (c % 64 != 0) {
    ones += static_cast<size_t>(std::popcount(row[c / 64] & ((uint64_t{1} << (c % 64)) - 1)));
  }
  return c - ones;
}

}  // namespace diff
