#include "desktop/internal/app/review_bounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/line_reader.h"

namespace app {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

size_t TextBytes(const std::vector<store::ReviewDiffLine>& lines) {
  size_t n = 0;
  for (const store::ReviewDiffLine& line : lines) n += line.text.size();
  return n;
}

TEST(BoundReviewTextTest, CutsLongTextsWithAMarker) {
  EXPECT_EQ(boundReviewText("short"), "short");
  const std::string exact(kReviewTextBytes, 'x');
  EXPECT_EQ(boundReviewText(exact), exact);
  const std::string text = std::string(kReviewTextBytes + 10, 'y');
  EXPECT_EQ(boundReviewText(text), std::string(kReviewTextBytes, 'y') +
                                       "\n[… 10 more bytes not kept in the review]");
  // A character across the cut is left out whole.
  const std::string wide = std::string(kReviewTextBytes - 1, 'z') + "é" + "tail";
  EXPECT_EQ(boundReviewText(wide), std::string(kReviewTextBytes - 1, 'z') +
                                       "\n[… 6 more bytes not kept in the review]");
}

TEST(BoundReviewDiffTest, SmallDiffsStayWholeLargeOnesKeepTheirChanges) {
  // A small diff: every line, as before.
  std::vector<diff::Line> small;
  for (int i = 0; i < 20; ++i) small.push_back({diff::kKindSame, "s" + std::to_string(i)});
  small.insert(small.begin() + 10, {diff::kKindAdd, "new"});
  std::vector<store::ReviewDiffLine> kept = boundReviewDiff(small);
  ASSERT_EQ(kept.size(), 21u);
  EXPECT_EQ(kept[10], (store::ReviewDiffLine{"add", "new"}));
  EXPECT_EQ(kept[0], (store::ReviewDiffLine{"same", "s0"}));

  // One changed line in an 11 MB file of many lines: the change with three
  // lines around it and gaps for the rest.
  std::vector<diff::Line> many;
  const std::string filler(54, 'f');
  for (int i = 0; i < 200000; ++i) many.push_back({diff::kKindSame, filler});
  many[100000] = {diff::kKindDel, "old line"};
  many.insert(many.begin() + 100001, {diff::kKindAdd, "new line"});
  kept = boundReviewDiff(many);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept[0].kind, "gap");
  EXPECT_EQ(kept[4], (store::ReviewDiffLine{"del", "old line"}));
  EXPECT_EQ(kept[5], (store::ReviewDiffLine{"add", "new line"}));
  EXPECT_EQ(kept[9].kind, "gap");

  // An 11 MB file of one line, edited: both lines cut.
  const std::string huge(11 * 1000 * 1000, 'a');
  kept = boundReviewDiff({{diff::kKindDel, huge}, {diff::kKindAdd, huge + "b"}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].kind, "del");
  EXPECT_THAT(kept[0].text, StartsWith(std::string(kReviewDiffLineBytes, 'a') + " [… "));
  EXPECT_THAT(kept[1].text, EndsWith(std::to_string(huge.size() + 1 - kReviewDiffLineBytes) +
                                     " more bytes]"));

  // A rewrite of every line: no more than the diff budget and one gap.
  std::vector<diff::Line> rewrite;
  for (int i = 0; i < 100000; ++i) {
    rewrite.push_back({diff::kKindDel, filler});
    rewrite.push_back({diff::kKindAdd, filler + "!"});
  }
  kept = boundReviewDiff(rewrite);
  EXPECT_LE(TextBytes(kept), kReviewDiffBytes + kReviewDiffLineBytes + 64);
  EXPECT_EQ(kept.back().kind, "gap");
  EXPECT_EQ(kept.front(), (store::ReviewDiffLine{"del", filler}));
}

TEST(FitReviewTest, ARecordTooLargeForItsLineLosesOnlyItsLists) {
  store::Review record;
  record.turn_id = "review-1";
  record.status = "completed";
  record.summary = {3, 200, 1, 5, 2};
  record.verification.status = "passed";
  record.warnings = {"a warning"};
  record.tools.push_back({"c1", "read", "{}", "out", false});
  record.diffs.push_back({"c1", "a.txt", 1, 0, {{"add", "x"}}});
  store::Review small = record;
  EXPECT_TRUE(fitReview(small));
  EXPECT_EQ(small, record);

  // 200 outputs at their bound are more than one line holds.
  for (int i = 0; i < 200; ++i) {
    record.tools.push_back(
        {"c" + std::to_string(i), "bash", "{}", std::string(kReviewTextBytes, 'o'), false});
  }
  ASSERT_GT(store::EncodeReview(record).size(), store::kMaxLineBytes);
  store::Review fitted = record;
  EXPECT_FALSE(fitReview(fitted));
  EXPECT_LE(store::EncodeReview(fitted).size() + 1, store::kMaxLineBytes);
  // Outputs went, the largest first; every tool and the diff stay.
  ASSERT_EQ(fitted.tools.size(), record.tools.size());
  EXPECT_EQ(fitted.tools[0], record.tools[0]);
  int shed = 0;
  for (const store::ReviewTool& t : fitted.tools) shed += t.output == kReviewShedNote;
  EXPECT_GT(shed, 0);
  EXPECT_LT(shed, 200);
  EXPECT_EQ(fitted.diffs, record.diffs);
  EXPECT_EQ(fitted.status, "completed");
  EXPECT_EQ(fitted.summary, record.summary);
  EXPECT_EQ(fitted.verification, record.verification);
  EXPECT_EQ(fitted.warnings, record.warnings);
}

// One small edit among 240 large reads keeps its diff whole: the outputs go
// first. Diffs go only when nothing else is left to shed.
TEST(FitReviewTest, DiffsAreShedLast) {
  store::Review record;
  record.turn_id = "review-2";
  record.status = "completed";
  record.summary = {1, 1, 1, 241, 0};
  for (int i = 0; i < 240; ++i) {
    record.tools.push_back({"r" + std::to_string(i), "read", "{\"path\":\"big.txt\"}",
                            std::string(kReviewTextBytes, 'r'), false});
  }
  record.tools.push_back({"e1", "edit", "{\"path\":\"a.txt\"}", "ok", false});
  record.diffs.push_back({"e1", "a.txt", 1, 1, {{"del", "old"}, {"add", "new"}}});
  store::Review fitted = record;
  EXPECT_FALSE(fitReview(fitted));
  EXPECT_LE(store::EncodeReview(fitted).size() + 1, store::kMaxLineBytes);
  EXPECT_EQ(fitted.diffs, record.diffs);
  ASSERT_EQ(fitted.tools.size(), 241u);
  EXPECT_EQ(fitted.tools.back(), record.tools.back());

  // Diffs alone too large for a line: the largest loses its lines first,
  // keeping its target and counts; the small one stays whole.
  store::Review diffs;
  diffs.turn_id = "review-3";
  diffs.status = "completed";
  diffs.tools.push_back({"t", "bash", "{}", "out", false});
  diffs.diffs.push_back({"e1", "a.txt", 1, 1, {{"del", "old"}, {"add", "new"}}});
  store::ReviewDiff huge{"e2", "big.txt", 5000, 0, {}};
  for (int i = 0; i < 5000; ++i) huge.lines.push_back({"add", std::string(2048, 'x')});
  diffs.diffs.push_back(huge);
  ASSERT_GT(store::EncodeReview(diffs).size(), store::kMaxLineBytes);
  EXPECT_FALSE(fitReview(diffs));
  EXPECT_TRUE(diffs.tools.empty());
  ASSERT_EQ(diffs.diffs.size(), 2u);
  EXPECT_EQ(diffs.diffs[0].lines.size(), 2u);
  EXPECT_EQ(diffs.diffs[1].target, "big.txt");
  EXPECT_EQ(diffs.diffs[1].added, 5000);
  EXPECT_EQ(diffs.diffs[1].lines, (std::vector<store::ReviewDiffLine>{{"gap", ""}}));
}

}  // namespace
}  // namespace app
