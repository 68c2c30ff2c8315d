/*
 * Record keeps running totals, first taking the latest usage back out when the new one has the
 * same position. SeriesTotals derives its figures on demand as the totals minus the first usage,
 * and the hit rate follows from that.
 */
#include "internal/meter/meter.h"

#include <algorithm>
#include <limits>

namespace meter {
namespace {

// a - b, never below 0 and never past the largest count.
int64_t ClampedDifference(int64_t a, int64_t b) {
  int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) {
    // With b below 0 the true result lies above the range, as in 5 - min; otherwise it lies below
    // and counts as 0.
    return b < 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  return std::max<int64_t>(difference, 0);
}

}  // namespace

void Meter::Record(int64_t turn, int64_t step, const llm::Usage& usage) {
  Position here{turn, step};
  if (last_ && *last_ == here) {
    // With totals of 10 from this position, a new usage of 1 gives 10 - 10 + 1 = 1.
    totals_.uncached_input_tokens =
        ClampedDifference(totals_.uncached_input_tokens, last_usage_.uncached_input_tokens);
    totals_.cache_read_tokens =
        ClampedDifference(totals_.cache_read_tokens, last_usage_.cache_read_tokens);
    totals_.cache_write_tokens =
        ClampedDifference(totals_.cache_write_tokens, last_usage_.cache_write_tokens);
    totals_.output_tokens = ClampedDifference(totals_.output_tokens, last_usage_.output_tokens);
  }
  totals_ = totals_.Add(usage);  // saturating; reasoning and web searches stay 0
  // Set once: a replacement of the first record leaves first_ unchanged.
  if (!has_first_) {
    first_ = usage;
    has_first_ = true;
  }
  // Replacements count as attempts too.
  ++attempts_;
  last_ = here;
  last_usage_ = usage;
}

llm::Usage Meter::SeriesTotals() const {
  llm::Usage s;
  if (!has_first_) return s;
  s.uncached_input_tokens =
      ClampedDifference(totals_.uncached_input_tokens, first_.uncached_input_tokens);
  s.cache_read_tokens = ClampedDifference(totals_.cache_read_tokens, first_.cache_read_tokens);
  s.cache_write_tokens = ClampedDifference(totals_.cache_write_tokens, first_.cache_write_tokens);
  s.output_tokens = ClampedDifference(totals_.output_tokens, first_.output_tokens);
  return s;
}

double Meter::SeriesHitRate() const { return SeriesTotals().HitRate(); }

}  // namespace meter
