// The review records of one turn, from "running" to the final state.
//
// At the start of a turn every "paused" record of the session is appended
// again as "resumed" (so starting any turn closes the session's earlier quota
// pauses), then the turn's "running" record. At the end the collector's
// record gets the quota pause and the verification and is appended. Failed
// appends are written to the standard log and never fail the turn.
#ifndef VARNOC_DESKTOP_INTERNAL_APP_REVIEW_RECORDS_H_
#define VARNOC_DESKTOP_INTERNAL_APP_REVIEW_RECORDS_H_

#include <optional>
#include <string>
#include <string_view>

#include "desktop/internal/api/types.h"
#include "internal/agent/guard.h"
#include "internal/boundary/confinement.h"
#include "internal/store/project.h"
#include "internal/store/review.h"
#include "platform/context.h"
#include "platform/error.h"

namespace app {

// "review-<Unix time in nanoseconds>".
std::string newReviewID();

// Appends every "paused" record of the session again with the status
// "resumed" and recoverable false. A read failure skips this; a failed append
// is logged as "store quota resume: <error>".
void resumePausedReviews(const store::Project& project, std::string_view session_key);

// Appends the "running" record of a turn (assistant sequence -1,
// verification "not_run") whose first event will have the number
// `first_seq`; a failure is logged as "store review start: ...".
void appendRunningReview(const store::Project& project, std::string_view session_key,
                         const std::string& review_id, int64_t first_seq);

// The quota pause of a turn that ended with a usage limit of the gateway
// (a resumable service error anywhere in the error's chain); none otherwise.
std::optional<store::QuotaPause> quotaPauseOf(const platform::Error& error,
                                              const api::TurnRequest& request);

// The verification of an ordinary turn: run only when files were written,
// the turn ended without an error and its context has not ended. It runs
// inside `confinement`; where commands cannot be confined (or with no
// confinement) it is first put to `guard` as one "bash" call, and a refusal
// leaves it "not_run" with the refusal as its output.
struct Verification {
  store::ReviewVerification record;
  std::optional<std::string> warning;  // for a failed check
};
Verification verifyTurn(const platform::Context& ctx, bool wrote, const platform::Error& error,
                        const std::string& workspace, const std::string& command,
                        const boundary::Confinement* confinement, agent::Guard* guard);

// The warning of a failed check, followed by its output.
inline constexpr char kVerifyWarningPrefix[] = "the workspace does not check out after this turn: ";

// Appends the final record, without its tool and diff lists when it would
// not fit the review file's line limit (fitReview); a failure is logged as
// "store review finish: ...".
void appendFinalReview(const store::Project& project, std::string_view session_key,
                       const store::Review& record);

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_REVIEW_RECORDS_H_
