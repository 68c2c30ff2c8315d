#include "internal/meter/meter.h"

#include <gtest/gtest.h>

#include <limits>

namespace meter {
namespace {

llm::Usage U(int64_t uncached, int64_t read = 0, int64_t write = 0, int64_t out = 0,
             int64_t reasoning = 0, int64_t searches = 0) {
  llm::Usage u;
  u.uncached_input_tokens = uncached;
  u.cache_read_tokens = read;
  u.cache_write_tokens = write;
  u.output_tokens = out;
  u.reasoning_tokens = reasoning;
  u.web_searches = searches;
  return u;
}

TEST(MeterTest, EmptyMeter) {
  Meter m;
  EXPECT_EQ(m.Totals(), llm::Usage{});
  EXPECT_EQ(m.SeriesTotals(), llm::Usage{});
  EXPECT_EQ(m.SeriesHitRate(), 0.0);
  EXPECT_EQ(m.Attempts(), 0);
  EXPECT_FALSE(m.Last().has_value());
}

TEST(MeterTest, SeriesHitRateLeavesOutTheFirstRequest) {
  Meter m;
  m.Record(1, 1, U(1000));
  EXPECT_EQ(m.SeriesHitRate(), 0.0);  // a single request has no series
  m.Record(1, 2, U(100, 900));
  EXPECT_DOUBLE_EQ(m.SeriesHitRate(), 0.9);
  EXPECT_EQ(m.SeriesTotals(), U(100, 900));
  EXPECT_EQ(m.Totals(), U(1100, 900));
  // A later turn of the same agent keeps extending the series.
  m.Record(2, 1, U(0, 100, 0, 5));
  EXPECT_DOUBLE_EQ(m.SeriesHitRate(), 1000.0 / 1100.0);
  EXPECT_EQ(m.Attempts(), 3);
  EXPECT_EQ(*m.Last(), (Position{2, 1}));
}

TEST(MeterTest, SamePositionReplacesTheEarlierRecord) {
  Meter m;
  m.Record(1, 1, U(10, 20, 30, 40));
  m.Record(1, 1, U(1, 2, 3, 4));
  EXPECT_EQ(m.Totals(), U(1, 2, 3, 4));
  m.Record(1, 2, U(5, 5, 5, 5));
  EXPECT_EQ(m.Totals(), U(6, 7, 8, 9));
  EXPECT_EQ(m.Attempts(), 3);
  // The first record stays the very first usage, even though it was replaced.
  EXPECT_EQ(m.SeriesTotals(), U(0, 0, 0, 0));
}

TEST(MeterTest, TotalsIgnoreReasoningAndSearches) {
  Meter m;
  m.Record(1, 1, U(1, 0, 0, 1, 50, 3));
  m.Record(1, 2, U(1, 0, 0, 1, 50, 3));
  EXPECT_EQ(m.Totals(), U(2, 0, 0, 2));
  EXPECT_EQ(m.SeriesTotals(), U(1, 0, 0, 1));
}

TEST(MeterTest, ReplacementNeverDrivesTotalsBelowZero) {
  Meter m;
  m.Record(1, 1, U(5));
  m.Record(1, 2, U(0));
  // Replacing (1,2) takes out only what (1,2) added.
  m.Record(1, 2, U(3));
  EXPECT_EQ(m.Totals(), U(8));
  EXPECT_EQ(m.SeriesTotals(), U(3));
}

TEST(MeterTest, HugeUsagesSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const llm::Usage huge = U(kMax - 1, kMax / 2 + 1, kMax, kMax - 5);
  Meter m;
  m.Record(1, 1, huge);
  m.Record(1, 2, huge);
  EXPECT_EQ(m.Totals(), U(kMax, kMax, kMax, kMax));
  // The series leaves out the first record, from the saturated totals.
  EXPECT_EQ(m.SeriesTotals(), U(1, kMax / 2, 0, 5));
  m.Record(1, 3, U(7, 7, 7, 7));
  EXPECT_EQ(m.Totals(), U(kMax, kMax, kMax, kMax));
  // Replacing the latest record of a saturated meter stays within range.
  m.Record(1, 3, U(kMax, kMax, kMax, kMax));
  EXPECT_EQ(m.Totals(), U(kMax, kMax, kMax, kMax));
  const double rate = m.SeriesHitRate();
  EXPECT_GE(rate, 0.0);
  EXPECT_LE(rate, 1.0);

  // Counts from a broken record below 0 neither wrap nor fail.
  Meter odd;
  odd.Record(1, 1, U(std::numeric_limits<int64_t>::min()));
  odd.Record(1, 1, U(kMax));
  EXPECT_EQ(odd.Totals().uncached_input_tokens, kMax);
}

}  // namespace
}  // namespace meter
