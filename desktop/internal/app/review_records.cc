/*
 * Stores the review records that mark a turn's progress, and works out the verification result and
 * quota pause that such a record can carry. A record is never edited in place: a change of state
 * is appended as a further record. A failed append is logged and not returned, so callers go on
 * without knowing of it.
 */
#include "desktop/internal/app/review_records.h"

#include <chrono>
#include <vector>

#include "desktop/internal/app/review_bounds.h"
#include "desktop/internal/app/verify.h"
#include "internal/llm/service_error.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"

namespace app {

std::string newReviewID() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return "review-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void resumePausedReviews(const store::Project& project, std::string_view session_key) {
  platform::Result<std::vector<store::Review>> reviews = project.Reviews(session_key);
  if (!reviews.ok()) return;
  // Each record is a copy, so the appended one keeps its turn_id and other fields and differs only
  // in status and recoverable. The list was read before the loop, so records appended here are not
  // visited.
  for (store::Review record : *reviews) {
    if (record.status != "paused") continue;
    record.status = "resumed";
    record.recoverable = false;
    if (platform::Status s = project.AppendReview(session_key, record); !s.ok()) {
      platform::Logf("store quota resume: {}", s.error().text());
    }
  }
}

void appendRunningReview(const store::Project& project, std::string_view session_key,
                         const std::string& review_id, int64_t first_seq) {
  store::Review record;
  record.turn_id = review_id;
  record.assistant_seq = -1;
  record.first_seq = first_seq;
  record.status = "running";
  record.verification.status = "not_run";
  if (platform::Status s = project.AppendReview(session_key, record); !s.ok()) {
    platform::Logf("store review start: {}", s.error().text());
  }
}

// Gives a pause only for a service error that says it is resumable; no error, or another kind,
// gives nullopt. The request's team settings are stored along with the quota details.
std::optional<store::QuotaPause> quotaPauseOf(const platform::Error& error,
                                              const api::TurnRequest& request) {
  if (!error) return std::nullopt;
  const llm::ServiceError* service = llm::FindServiceError(error);
  if (service == nullptr || !service->Resumable()) return std::nullopt;
  return store::QuotaPause{service->code, service->window, service->resets_at, request.team_mode,
                           request.team_execute};
}

// Runs the check only if the turn wrote something, ended without error, was not cancelled and has
// a command that is not blank. A failed check is not an error: it is a "failed" record plus a
// warning with the same output.
Verification verifyTurn(const platform::Context& ctx, bool wrote, const platform::Error& error,
                        const std::string& workspace, const std::string& command,
                        const boundary::Confinement* confinement, agent::Guard* guard) {
  bool configured = !platform::TrimSpace(command).empty();
  Verification v;
  if (wrote && !error && !ctx.Done()) {
    if (!configured) {
      v.record.status = "not_configured";
      return v;
    }
    const boundary::Confinement* boundary = confinement;
    if (boundary == nullptr || !boundary::CommandsConfinable()) {
      // The project's scripts may have been rewritten by the turn: without a
      // boundary a person says whether the check runs.
      boundary = nullptr;
      platform::JsonWriter w;
      w.BeginObject().Key("command").String(command).EndObject();
      // Without a guard there is nobody to ask, so a fixed denial text stands in and the command
      // does not run.
      platform::Result<std::string> denial =
          guard == nullptr
              ? platform::Result<std::string>(std::string(boundary::kUnconfinableCommand))
              : guard->Permit(ctx.WithCallApproval(), "bash", w.Take(), false, nullptr);
      // Only a successful, empty answer permits the command. A denial text or an error ends in
      // "not_run", with the reason kept as the output.
      if (!denial.ok() || !denial->empty()) {
        v.record.status = "not_run";
        v.record.output = denial.ok() ? *denial : denial.error().text();
        return v;
      }
    }
    // The boundary may be null here, but only after the guard permitted the command.
    VerifyOutcome outcome = verify(ctx, workspace, command, boundary);
    v.record.status = outcome.passed ? "passed" : "failed";
    v.record.output = outcome.output;
    if (!outcome.passed) v.warning = kVerifyWarningPrefix + outcome.output;
    return v;
  }
  // Reached when the check was not due. No write and no command gives "not_configured"; a write
  // that ended in an error gives "not_run" even without a command.
  v.record.status = !wrote && !configured ? "not_configured" : "not_run";
  return v;
}

void appendFinalReview(const store::Project& project, std::string_view session_key,
                       const store::Review& final_record) {
  // A record too large for the review file sheds its tools' outputs first
  // and its diffs last, so that the turn still reads as finished.
  store::Review record = final_record;
  // False means that the copy was cut down, not that it is lost: it is still appended below, and
  // the caller's record stays whole.
  if (!fitReview(record)) {
    platform::Logf("store review finish: the record of {} left out what did not fit",
                   record.turn_id);
  }
  if (platform::Status s = project.AppendReview(session_key, record); !s.ok()) {
    platform::Logf("store review finish: {}", s.error().text());
  }
}

}  // namespace app
