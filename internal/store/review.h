// Review records: what the user reviews about one turn of a session.
//
// A review log holds one record per turn state, one compact JSON object per
// line. The turn runner fills the values; the store interprets only the two
// fields that identify a turn (see TurnKey).
//
// Keys, in this order; "always" keys are written even when empty or zero,
// the others are left out when empty, zero or false:
//   "pause" (QuotaPause, left out when absent), "turnId", "assistantSeq"
//   (always; negative while the turn has no assistant message), "status"
//   (always), "stopped", "recoverable", "error", "warnings", "verification"
//   (always), "summary" (always), "tools", "diffs".
#ifndef VARNOC_INTERNAL_STORE_REVIEW_H_
#define VARNOC_INTERNAL_STORE_REVIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace store {

// A turn paused by a quota: "reason", "window", "resetsAt", "teamMode" and
// "teamExecute", each left out when empty or false. Also the pause of a turn
// result.
struct QuotaPause {
  std::string reason;
  std::string window;
  std::string resets_at;
  bool team_mode = false;
  bool team_execute = false;

  bool operator==(const QuotaPause&) const = default;
};

// "status" (always) and "output".
struct ReviewVerification {
  std::string status;  // "not_run", "not_configured", "passed", "failed"
  std::string output;

  bool operator==(const ReviewVerification&) const = default;
};

// "steps", "toolCalls", "filesChanged", "linesAdded", "linesRemoved", all
// always written.
struct ReviewSummary {
  int64_t steps = 0;
  int64_t tool_calls = 0;
  int64_t files_changed = 0;
  int64_t lines_added = 0;
  int64_t lines_removed = 0;

  bool operator==(const ReviewSummary&) const = default;
};

// "callId", "name" (always), "arguments" (one text), "output", "isError".
struct ReviewTool {
  std::string call_id;
  std::string name;
  std::string arguments;
  std::string output;
  bool is_error = false;

  bool operator==(const ReviewTool&) const = default;
};

// "kind" and "text", both always written.
struct ReviewDiffLine {
  std::string kind;  // "same", "add", "del", "gap"
  std::string text;

  bool operator==(const ReviewDiffLine&) const = default;
};

// "callId", "target" (always), "added" (always), "removed" (always), "lines".
struct ReviewDiff {
  std::string call_id;
  std::string target;
  int64_t added = 0;
  int64_t removed = 0;
  std::vector<ReviewDiffLine> lines;

  bool operator==(const ReviewDiff&) const = default;
};

struct Review {
  std::optional<QuotaPause> pause;
  std::string turn_id;
  int64_t assistant_seq = 0;
  // The event number of the turn's first event (its prompt), written as
  // "firstSeq"; -1 in records written before it was kept.
  int64_t first_seq = -1;
  std::string status;  // "running", "paused", "resumed", "completed", "failed", "interrupted"
  bool stopped = false;
  bool recoverable = false;
  std::string error;
  std::vector<std::string> warnings;
  ReviewVerification verification;
  ReviewSummary summary;
  std::vector<ReviewTool> tools;
  std::vector<ReviewDiff> diffs;
  // "partialReply", left out when empty: the text of a reply the turn was
  // streaming when it stopped, which the log never recorded.
  std::string partial_reply;

  bool operator==(const Review&) const = default;
};

void WriteQuotaPause(platform::JsonWriter& w, const QuotaPause& pause);
void WriteReview(platform::JsonWriter& w, const Review& review);
// The compact one-line form of a record (without a line feed).
std::string EncodeReview(const Review& review);

// Reads a record: unknown keys are ignored, missing keys and null leave
// fields at their defaults, keys match without regard to ASCII case, and a
// value of the wrong JSON type fails.
platform::Result<QuotaPause> ReadQuotaPause(const platform::Json& value);
platform::Result<Review> ReadReview(const platform::Json& value);

// The key under which the states of one turn are gathered: the turn id when
// there is one, else "assistant-<assistant_seq>".
std::string TurnKey(const Review& review);

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_REVIEW_H_
