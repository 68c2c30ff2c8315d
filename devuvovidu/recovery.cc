/*
 * Turns the text of a diagnosis reply into a checked plan, decides which plan stands once the
 * diagnosis is over, and leaves that result as a JSON file. The parser's plan or error travels
 * inside DiagnosisOutcome to decideRecoveryPlan, which swaps in a "blocked" plan when the outcome
 * does not support the parsed one. The id from recoveryId names the record, and the writer derives
 * both the file and the archive text stored in the record from it. Nothing is kept between calls.
 */
#include "devuvovidu/recovery.h"

#include <fmt/format.h>

#include "devuvovidu/contract.h"
#include "devuvovidu/file_io.h"
#include "devuvovidu/truncate.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

constexpr std::string_view kInvalidDiagnosis =
    "coordinator did not return a valid recovery diagnosis";
constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kFence = "```";

// Reads the members of the reply the way a record decoder does: a key
// matches a field without regard to letter case, null leaves the field
// empty, a value of another type fails.
bool DecodePlan(const platform::Json& object, RecoveryPlan* plan) {
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    if (value.is_null()) continue;
    if (platform::EqualFoldASCII(key, "action")) {
      if (!value.is_string()) return false;
      plan->action = value.get<std::string>();
    } else if (platform::EqualFoldASCII(key, "summary")) {
      if (!value.is_string()) return false;
      plan->summary = value.get<std::string>();
    } else if (platform::EqualFoldASCII(key, "next_steps")) {
      if (!value.is_array()) return false;
      // Keys that differ just in letter case, such as "next_steps" and "NEXT_STEPS", both land
      // here; clearing keeps the later list instead of joining the two.
      plan->next_steps.clear();
      for (const platform::Json& step : value) {
        if (!step.is_string()) return false;
        plan->next_steps.push_back(step.get<std::string>());
      }
    }
  }
  return true;
}

}  // namespace

platform::Result<RecoveryPlan> parseRecovery(std::string_view text) {
  text = platform::TrimSpace(text);
  if (platform::StartsWith(text, kJsonFence)) {
    text.remove_prefix(kJsonFence.size());
    // The closing fence is dropped just after an opening "```json"; a reply fenced with a bare
    // "```" stays whole and fails as JSON.
    if (platform::EndsWith(text, kFence)) text.remove_suffix(kFence.size());
  }
  RecoveryPlan plan;
  platform::Result<platform::Json> parsed = platform::ParseJson(text);
  // The order matters: DecodePlan may read the parsed value once ok() holds, and the rules after
  // it test the plan it filled. Sizes count bytes, not characters.
  if (!parsed.ok() || !DecodePlan(*parsed, &plan) ||
      (plan.action != "continue" && plan.action != "blocked") || !NotBlank(plan.summary) ||
      plan.summary.size() > kRecoverySummaryBytes || plan.next_steps.size() > kRecoveryMaxSteps) {
    return platform::Error::New(std::string(kInvalidDiagnosis));
  }
  if (plan.action == "continue" && plan.next_steps.empty()) {
    return platform::Error::New("coordinator continuation has no concrete next steps");
  }
  // Steps of a "blocked" plan are held to the same rule, though such a plan may have none.
  for (const std::string& step : plan.next_steps) {
    if (!NotBlank(step) || step.size() > kRecoveryStepBytes) {
      return platform::Error::New("coordinator next steps are invalid");
    }
  }
  return plan;
}

std::string recoveryId(std::string_view task_id, std::string_view run_id, int64_t ns) {
  return fmt::format("{}-{}-{}", task_id, run_id, ns);
}

std::string recoveryArchive(std::string_view recovery_id) {
  return fmt::format(".quarnel/team/recovery/{}.json", recovery_id);
}

RecoveryPlan decideRecoveryPlan(const DiagnosisOutcome& outcome) {
  RecoveryPlan blocked;
  blocked.action = "blocked";
  // Tested first because a plan made while the source moved may describe code that is no longer
  // there.
  if (outcome.after_fingerprint != outcome.before_fingerprint) {
    blocked.summary = "Application source changed during diagnosis: " +
                      truncate(platform::Join(outcome.changed_files, ", "), kRecoveryStepBytes) +
                      ". Review the preserved branch before continuing.";
    return blocked;
  }
  if (outcome.agent_error) {
    blocked.summary = "Coordinator diagnosis could not finish: " + outcome.agent_error.text();
    return blocked;
  }
  // Must come before the next test, which reads the parsed plan.
  if (!outcome.parsed.ok()) {
    blocked.summary = outcome.parsed.error().text();
    return blocked;
  }
  // One successful tool result or one recorded check is enough; "blocked" needs neither.
  if (outcome.parsed->action == "continue" && !outcome.inspected && outcome.checks == 0) {
    blocked.summary =
        "Coordinator did not inspect source or run a diagnostic check; refusing a blind retry.";
    return blocked;
  }
  return *outcome.parsed;
}

platform::Status writeRecoveryRecord(const Store& store, std::string_view recovery_id,
                                     Recovery& record) {
  // The id becomes a single file name, so separators, a leading dot and a NUL byte are refused:
  // "../x" fails here before a folder is made.
  if (recovery_id.empty() || recovery_id.front() == '.' ||
      recovery_id.find_first_of("/\\") != std::string_view::npos ||
      recovery_id.find('\0') != std::string_view::npos) {
    return platform::Errorf("invalid evidence file name {}", recovery_id);
  }
  const std::string rel = fmt::format("recovery/{}.json", recovery_id);
  platform::Result<std::string> path = store.Path(rel);
  if (!path.ok()) return path.error();
  if (platform::Status s = platform::MakeDirs(platform::DirName(*path), 0700); !s.ok()) return s;
  // Set before the record is encoded, so the file names itself.
  record.archive = recoveryArchive(recovery_id);
  platform::JsonWriter w(2);
  WriteRecovery(w, record);
  return WriteNewFile(*path, w.str(), 0600);
}

}  // namespace devuvovidu
