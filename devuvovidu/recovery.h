// The record and the decision of a budget-stop diagnosis: how the
// diagnosis agent's reply is read, which plan is finally recorded, and the
// file every diagnosis leaves in the team folder.
//
//   .quarnel/team/recovery/<task id>-<run id>-<ns>.json   the Recovery
//       record, indented by two spaces, no trailing newline, mode 0600 in a
//       folder of mode 0700; written once, never rewritten
//
// Error texts of parseRecovery:
//   "coordinator did not return a valid recovery diagnosis"
//   "coordinator continuation has no concrete next steps"
//   "coordinator next steps are invalid"
//
// The functions keep no state and are safe from any thread.
#ifndef VARNOC_DEVUVOVIDU_RECOVERY_H_
#define VARNOC_DEVUVOVIDU_RECOVERY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/state.h"
#include "devuvovidu/store.h"
#include "platform/error.h"
#include "platform/result.h"

namespace devuvovidu {

inline constexpr size_t kRecoverySummaryBytes = 2400;
inline constexpr size_t kRecoveryStepBytes = 1600;
inline constexpr size_t kRecoveryMaxSteps = 6;

// The diagnosis reply as a plan: the text trimmed, a leading "```json" and
// then a trailing "```" dropped, the rest one JSON object (keys matched
// without regard to letter case, unknown keys ignored, nothing after it).
platform::Result<RecoveryPlan> parseRecovery(std::string_view text);

// "<task id>-<run id>-<ns>".
std::string recoveryId(std::string_view task_id, std::string_view run_id, int64_t ns);

// The record file of a recovery id, relative to the project folder.
std::string recoveryArchive(std::string_view recovery_id);

// What a finished diagnosis saw, from which its plan is decided.
struct DiagnosisOutcome {
  std::string before_fingerprint;
  std::string after_fingerprint;
  // The source paths that changed while the diagnosis ran.
  std::vector<std::string> changed_files;
  // The agent's error; empty when its run ended normally.
  platform::Error agent_error;
  // The parse of the agent's last reply.
  platform::Result<RecoveryPlan> parsed = platform::Error::New("not parsed");
  // A tool result without the error flag was seen.
  bool inspected = false;
  // Checks the diagnosis recorded.
  size_t checks = 0;
};

// The plan that is recorded, first match wins: changed source, an agent
// error, a parse error, a blind "continue" each become "blocked" (with no
// next steps) and a summary that says why; otherwise the parsed plan.
RecoveryPlan decideRecoveryPlan(const DiagnosisOutcome& outcome);

// Sets the record's archive and writes it as recoveryArchive(id) below the
// store's team folder. A failure leaves no file.
platform::Status writeRecoveryRecord(const Store& store, std::string_view recovery_id,
                                     Recovery& record);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_RECOVERY_H_
