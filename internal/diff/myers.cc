#include "internal/diff/myers.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace diff {

namespace {

class Differ {
 public:
  Differ(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int64_t budget)
      : a_(a), b_(b), budget_(budget) {
    marks_.deleted.assign(a.size(), false);
    marks_.added.assign(b.size(), false);
    // The search of a part of n + m elements reaches (n + m + 1) / 2 edits
    // on either side of the middle, and reads one diagonal beyond: room for
    // the largest part, the whole.
    const ptrdiff_t span = static_cast<ptrdiff_t>(a.size() + b.size());
    forward_.resize(span + 4);
    backward_.resize(span + 4);
  }

  EditMarks Run() && {
    Compare(0, a_.size(), 0, b_.size());
    return std::move(marks_);
  }

 private:
  // Marks a shortest edit script of a[alo, ahi) and b[blo, bhi).
  void Compare(size_t alo, size_t ahi, size_t blo, size_t bhi) {
    for (;;) {
      while (alo < ahi && blo < bhi && a_[alo] == b_[blo]) ++alo, ++blo;
      while (alo < ahi && blo < bhi && a_[ahi - 1] == b_[bhi - 1]) --ahi, --bhi;
      if (alo == ahi || blo == bhi) {
        for (size_t i = alo; i < ahi; ++i) marks_.deleted[i] = true;
        for (size_t j = blo; j < bhi; ++j) marks_.added[j] = true;
        return;
      }
      std::pair<size_t, size_t> split;
      if (budget_ <= 0 || !Split(alo, ahi, blo, bhi, split)) {  // nothing in common, or no time
        for (size_t i = alo; i < ahi; ++i) marks_.deleted[i] = true;
        for (size_t j = blo; j < bhi; ++j) marks_.added[j] = true;
        return;
      }
      // Recurse into the smaller half and loop on the larger one, so the
      // stack stays shallow.
      const auto [x, y] = split;
      if ((x - alo) + (y - blo) < (ahi - x) + (bhi - y)) {
        Compare(alo, x, blo, y);
        alo = x;
        blo = y;
      } else {
        Compare(x, ahi, y, bhi);
        ahi = x;
        bhi = y;
      }
    }
  }

  // Finds a point (x, y) of the part, neither its start nor its end, through
  // which a shortest path runs: the end of the forward search where it first
  // meets the backward one. The part starts and ends with differing
  // elements, and neither side is empty. False when the searches never meet,
  // which happens only when the two sides share no element, or when the
  // budget ran out.
  bool Split(size_t alo, size_t ahi, size_t blo, size_t bhi, std::pair<size_t, size_t>& split) {
    const ptrdiff_t n = static_cast<ptrdiff_t>(ahi - alo);
    const ptrdiff_t m = static_cast<ptrdiff_t>(bhi - blo);
    const uint32_t* a = a_.data() + alo;
    const uint32_t* b = b_.data() + blo;
    const ptrdiff_t max_d = (n + m + 1) / 2;
    const ptrdiff_t offset = max_d + 1;
    // forward[offset + k]: the furthest x a path of the current number of
    // edits reaches on diagonal k = x - y from the start. backward[offset +
    // k]: the same for the reversed sequences from the end. -1: not reached.
    ptrdiff_t* forward = forward_.data();
    ptrdiff_t* backward = backward_.data();
    const ptrdiff_t length = 2 * max_d + 3;
    for (ptrdiff_t i = 0; i < length; ++i) forward[i] = backward[i] = -1;
    forward[offset + 1] = 0;
    backward[offset + 1] = 0;
    const ptrdiff_t delta = n - m;
    const bool odd = (delta & 1) != 0;  // the searches meet in the forward one
    // Diagonals that ran off the grid on either side are not searched again.
    ptrdiff_t k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    for (ptrdiff_t d = 0; d < max_d; ++d) {
      // Each diagonal costs a step, and each element a snake passes one.
      budget_ -= 2 * d + 2;
      if (budget_ <= 0) return false;
      for (ptrdiff_t k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        ptrdiff_t* v = forward + offset + k1;
        ptrdiff_t x = (k1 == -d || (k1 != d && v[-1] < v[1])) ? v[1] : v[-1] + 1;
        ptrdiff_t y = x - k1;
        const ptrdiff_t from = x;
        while (x < n && y < m && a[x] == b[y]) ++x, ++y;
        budget_ -= x - from;
        *v = x;
        if (x > n) {
          k1_end += 2;
        } else if (y > m) {
          k1_start += 2;
        } else if (odd) {
          const ptrdiff_t k2 = delta - k1;
          if (k2 >= -max_d && k2 <= max_d && backward[offset + k2] != -1 &&
              x >= n - backward[offset + k2]) {
            split = {alo + static_cast<size_t>(x), blo + static_cast<size_t>(y)};
            return true;
          }
        }
      }
      for (ptrdiff_t k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        ptrdiff_t* v = backward + offset + k2;
        ptrdiff_t x = (k2 == -d || (k2 != d && v[-1] < v[1])) ? v[1] : v[-1] + 1;
        ptrdiff_t y = x - k2;
        const ptrdiff_t from = x;
        while (x < n && y < m && a[n - x - 1] == b[m - y - 1]) ++x, ++y;
        budget_ -= x - from;
        *v = x;
        if (x > n) {
          k2_end += 2;
        } else if (y > m) {
          k2_start += 2;
        } else if (!odd) {
          const ptrdiff_t k1 = delta - k2;
          if (k1 >= -max_d && k1 <= max_d && forward[offset + k1] != -1) {
            const ptrdiff_t fx = forward[offset + k1];
            if (fx >= n - x) {
              split = {alo + static_cast<size_t>(fx), blo + static_cast<size_t>(fx - k1)};
              return true;
            }
          }
        }
      }
    }
    return false;
  }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  int64_t budget_;
  EditMarks marks_;
  std::vector<ptrdiff_t> forward_;
  std::vector<ptrdiff_t> backward_;
};

}  // namespace

EditMarks ShortestEdit(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                       int64_t budget) {
  // A line found on one side only is deleted or added in every shortest
  // script; the search runs over the other lines alone, which keeps the
  // number of edits it has to go through small when the changes are new
  // lines.
  uint32_t distinct = 0;
  for (uint32_t v : a) distinct = std::max(distinct, v + 1);
  for (uint32_t v : b) distinct = std::max(distinct, v + 1);
  std::vector<bool> in_a(distinct, false);
  std::vector<bool> in_b(distinct, false);
  for (uint32_t v : a) in_a[v] = true;
  for (uint32_t v : b) in_b[v] = true;
  std::vector<uint32_t> common_a;
  std::vector<uint32_t> common_b;
  std::vector<size_t> from_a;  // positions in a of the elements of common_a
  std::vector<size_t> from_b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (in_b[a[i]]) {
      common_a.push_back(a[i]);
      from_a.push_back(i);
    }
  }
  for (size_t j = 0; j < b.size(); ++j) {
    if (in_a[b[j]]) {
      common_b.push_back(b[j]);
      from_b.push_back(j);
    }
  }
  const EditMarks inner = Differ(common_a, common_b, budget).Run();
  EditMarks marks;
  marks.deleted.assign(a.size(), true);
  marks.added.assign(b.size(), true);
  for (size_t k = 0; k < common_a.size(); ++k) marks.deleted[from_a[k]] = inner.deleted[k];
  for (size_t k = 0; k < common_b.size(); ++k) marks.added[from_b[k]] = inner.added[k];
  return marks;
}

}  // namespace diff
