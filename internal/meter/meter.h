// Meter: an agent's token usage, summed per step, and the cache-hit rate of
// the series of its requests.
//
// The agent loop records one usage per successful model call under its
// (turn, step) position. Recording the same position twice replaces the
// earlier record, so a step counts once however often it was recorded.
//
// The first request of an agent's life writes the prompt cache and cannot
// read from it; the series figures leave it out, so that the hit rate
// describes how well the later requests reused the cache.
//
// A meter belongs to its agent's task and has no lock.
#ifndef VARNOC_INTERNAL_METER_METER_H_
#define VARNOC_INTERNAL_METER_METER_H_

#include <cstdint>
#include <optional>

#include "internal/llm/usage.h"

namespace meter {

// The (turn, step) position of a record.
struct Position {
  int64_t Turn = 0;
  int64_t Step = 0;
  bool operator==(const Position&) const = default;
};

class Meter {
 public:
  // An empty meter: all counts 0, no position.
  Meter() = default;

  // Records the usage of one successful model request at (turn, step).
  void Record(int64_t turn, int64_t step, const llm::Usage& usage);

  // The four token counts of every record (reasoning tokens and web
  // searches stay 0).
  const llm::Usage& Totals() const { return totals_; }

  // The totals without the first record; all 0 before the first record.
  llm::Usage SeriesTotals() const;

  // The hit rate of SeriesTotals(): cache reads over billed input, 0 when
  // there is no billed input (so 0 for an agent with a single request).
  double SeriesHitRate() const;

  // The number of records made.
  int64_t Attempts() const { return attempts_; }

  // The position of the latest record, absent before the first.
  const std::optional<Position>& Last() const { return last_; }

 private:
  llm::Usage totals_;
  std::optional<Position> last_;
  llm::Usage last_usage_;
  llm::Usage first_;
  bool has_first_ = false;
  int64_t attempts_ = 0;
};

}  // namespace meter

#endif  // VARNOC_INTERNAL_METER_METER_H_
