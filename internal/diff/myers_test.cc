/*
 * Checks the edit marks by what they leave behind: dropping the marked elements from both
 * sequences must give the same list, whose length is then compared with the one LcsTable reports.
 * Random pairs and edited copies go through ExpectShortest, which wants equal lengths. The budget
 * test wants a strictly shorter list, and the last test pins the marks of two disjoint inputs.
 * Fixed seeds give a build the same inputs on each run.
 */
#include "internal/diff/myers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "internal/diff/lcs_table.h"

namespace diff {
namespace {

// `changed` must have an entry for each element of `seq`, which is why ExpectShortest asserts the
// sizes first. For {5, 6, 7} with only the middle one marked, the result is {5, 7}.
std::vector<uint32_t> Kept(const std::vector<uint32_t>& seq, const std::vector<bool>& changed) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < seq.size(); ++i) {
    if (!changed[i]) out.push_back(seq[i]);
  }
  return out;
}

// The unmarked elements of both sides must be one common subsequence, and
// as long as the longest one.
void ExpectShortest(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                    size_t distinct) {
  const EditMarks marks = ShortestEdit(a, b);
  ASSERT_EQ(marks.deleted.size(), a.size());
  ASSERT_EQ(marks.added.size(), b.size());
  const std::vector<uint32_t> kept_a = Kept(a, marks.deleted);
  ASSERT_EQ(kept_a, Kept(b, marks.added));
  EXPECT_EQ(kept_a.size(), LcsTable(a, b, distinct).Length(0, 0))
      << "sizes " << a.size() << " and " << b.size();
}

TEST(ShortestEditTest, AsShortAsTheTableSaysOnRandomPairs) {
  std::mt19937 rng(11);
  const size_t sizes[] = {0, 1, 2, 3, 7, 30, 64, 150, 400};
  for (size_t n : sizes) {
    for (size_t m : sizes) {
      for (uint32_t alphabet : {1u, 2u, 3u, 8u, 1000u}) {
        std::uniform_int_distribution<uint32_t> pick(0, alphabet - 1);
        std::vector<uint32_t> a(n), b(m);
        for (auto& v : a) v = pick(rng);
        for (auto& v : b) v = pick(rng);
        ExpectShortest(a, b, alphabet);
        // A failed ASSERT inside ExpectShortest returns from that helper only, so the loop has to
        // stop itself.
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(ShortestEditTest, AsShortAsTheTableSaysOnEditedCopies) {
  // A sequence and a copy with scattered insertions, deletions and
  // replacements: long common runs with ties between them.
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    // Four values in every third round make chance matches common; fifty make them rare.
    const uint32_t alphabet = round % 3 == 0 ? 4 : 50;
    std::uniform_int_distribution<uint32_t> pick(0, alphabet - 1);
    std::vector<uint32_t> a(200 + round * 13);
    for (auto& v : a) v = pick(rng);
    std::vector<uint32_t> b;
    // Draws 0, 1 and 2 out of 20 lead to an edit, so about 15 percent of the elements are
    // affected.
    std::uniform_int_distribution<int> op(0, 19);
    for (uint32_t v : a) {
      switch (op(rng)) {
        case 0:  // deleted
          break;
        case 1:  // replaced
          b.push_back(pick(rng));
          break;
        case 2:  // something inserted before it
          b.push_back(pick(rng));
          b.push_back(v);
          break;
        default:
          b.push_back(v);
      }
    }
    ExpectShortest(a, b, alphabet);
    ExpectShortest(b, a, alphabet);
    if (HasFatalFailure()) return;
  }
}

TEST(ShortestEditTest, ASpentBudgetStillGivesACorrectScript) {
  std::mt19937 rng(9);
  for (int64_t budget : {int64_t{1}, int64_t{50}, int64_t{2000}}) {
    std::uniform_int_distribution<uint32_t> pick(0, 9);
    std::vector<uint32_t> a(500), b(450);
    for (auto& v : a) v = pick(rng);
    for (auto& v : b) v = pick(rng);
    // Common head and tail are kept even when nothing may be searched.
    a.insert(a.begin(), 77);
    b.insert(b.begin(), 77);
    a.push_back(78);
    b.push_back(78);
    const EditMarks marks = ShortestEdit(a, b, budget);
    EXPECT_EQ(Kept(a, marks.deleted), Kept(b, marks.added)) << budget;
    EXPECT_FALSE(marks.deleted.front() || marks.deleted.back()) << budget;
    EXPECT_FALSE(marks.added.front() || marks.added.back()) << budget;
    // 79 is one more than the largest element, the closing 78.
    const size_t shortest = LcsTable(a, b, 79).Length(0, 0);
    // Strictly less, so this also fails if the budget never ran out: a completed search would
    // reach the table's length.
    EXPECT_LT(Kept(a, marks.deleted).size(), shortest) << budget;
  }
}

TEST(ShortestEditTest, NothingInCommon) {
  const std::vector<uint32_t> a = {0, 1, 2, 3, 4};
  const std::vector<uint32_t> b = {5, 6, 7};
  const EditMarks marks = ShortestEdit(a, b);
  EXPECT_EQ(marks.deleted, std::vector<bool>(5, true));
  EXPECT_EQ(marks.added, std::vector<bool>(3, true));
}

}  // namespace
}  // namespace diff
