#include "internal/diff/lcs_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace diff {
namespace {

// The plain (n + 1) x (m + 1) table of suffix lengths.
std::vector<std::vector<size_t>> Reference(const std::vector<uint32_t>& a,
                                           const std::vector<uint32_t>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t;
}

TEST(LcsTableTest, MatchesThePlainTableEverywhere) {
  std::mt19937 rng(7);
  // Sizes around the word boundaries, in both orientations, and small
  // alphabets so that many lines repeat and ties are common.
  const size_t sizes[] = {0, 1, 2, 5, 63, 64, 65, 127, 128, 129, 200};
  for (size_t n : sizes) {
    for (size_t m : sizes) {
      for (uint32_t alphabet : {1u, 2u, 4u, 30u}) {
        std::vector<uint32_t> a(n);
        std::vector<uint32_t> b(m);
        for (auto& v : a) v = rng() % alphabet;
        for (auto& v : b) v = rng() % alphabet;
        const LcsTable table(a, b, alphabet);
        const auto want = Reference(a, b);
        for (size_t i = 0; i <= n; ++i) {
          for (size_t j = 0; j <= m; ++j) {
            ASSERT_EQ(table.Length(i, j), want[i][j])
                << "n=" << n << " m=" << m << " alphabet=" << alphabet << " at " << i << "," << j;
          }
        }
      }
    }
  }
}

TEST(LcsTableTest, LongCarryChains) {
  // All equal lines make every addition carry across whole words.
  std::vector<uint32_t> a(300, 0);
  std::vector<uint32_t> b(257, 0);
  const LcsTable table(a, b, 1);
  EXPECT_EQ(table.Length(0, 0), 257u);
  EXPECT_EQ(table.Length(100, 0), 200u);
  EXPECT_EQ(table.Length(0, 200), 57u);
  EXPECT_EQ(table.Length(300, 0), 0u);
}

}  // namespace
}  // namespace diff
