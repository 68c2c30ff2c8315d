// The pieces of a worker job's verdict: the worker's report, the pass rule
// and the prompt the worker starts from.
#include <fmt/format.h>

#include <set>
#include <string>

#include "devuvovidu/worker_job.h"
#include "platform/json.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

// Used for QA jobs only and put straight in front of the worker text, so it ends with its own
// newline. Its braces are plain text because the string is appended, not formatted.
constexpr std::string_view kQAText =
    "Independently verify the supplied outcomes. Use team_context with context_index keys for "
    "detailed prior reports and checks. The change summary is a bounded navigation aid, not "
    "verification evidence. Inspect the actual diff and source, look for regressions, missing "
    "behavior, weakened tests, and contradictory evidence. Run your own checks with verify; do "
    "not merely trust implementation reports. You may add new regression tests, but must not "
    "change application source or pre-existing tests. Report observed defects with failing "
    "verify evidence so the orchestrator can dispatch repair. Finish ONLY with JSON "
    "{\"outcome\":\"completed\" or \"blocked\",\"summary\":\"...\",\"blockers\":[]}. Report "
    "concrete gaps, not assumed success.\n";

// Ends without a space or newline because the budget text, appended directly after it, opens with
// a space. The outcome word asked for here is the one workerPassed compares exactly, so the two
// have to change together.
constexpr std::string_view kWorkerText =
    "Deliver the supplied outcomes in this isolated Git working branch. Inspect the actual "
    "repository and project instructions. You choose files, implementation, dependency "
    "installation, and shell commands; listed read/write/check paths are suggestions, not a file "
    "allowlist. Use the approved stack and decisions; when prose conflicts, the approved "
    "specification wins. Scaffold using official tools in staging if an existing partial project "
    "prevents an in-place generator; preserve useful existing work. You may investigate and "
    "repair test failures within this task. After repairs, use verify with final:true for "
    "comprehensive task acceptance; chain required commands with && so any failure is reported. "
    "Do not publish, deploy, change workflow metadata, or access other projects. Use verify for "
    "real outcome checks; its output is recorded by the runner. Keep test logs/reports in the "
    "system temporary directory or .cache so they do not alter delivery source. If the project "
    "uses .env, initialize it with cp -n .env.example .env rather than overwriting existing "
    "configuration; never print its contents. Finish ONLY with JSON {\"outcome\":\"completed\" "
    "or \"blocked\",\"summary\":\"...\",\"blockers\":[]}. A completed report without recorded "
    "passing verification is blocked.";

// This text is a format string whose {} takes the step limit. A literal brace added here would
// have to be doubled, unlike in the two texts above.
constexpr std::string_view kBudgetText =
    " Your budget is {} model steps; reserve the final steps for verification and a handoff. "
    "Fresh worktrees omit installed dependencies; install from the project manifests before "
    "testing. Verification output is already bounded: prefer unpiped checks, avoid head (which "
    "may interrupt the test), and rerun any failed check after repairs.";

}  // namespace

// Walks the checks backwards twice: first to find where the counted checks start, then to judge
// the latest result per command from there. With lint failed and then a final test pass, the start
// is index 1 and the lint failure is dropped; in the reverse order the start is index 0 and it
// counts.
bool workerPassed(std::string_view outcome, const std::vector<Check>& checks) {
  if (outcome != "completed" || checks.empty()) return false;
  size_t from = 0;
  for (size_t i = checks.size(); i-- > 0;) {
    // Both flags are needed: a failed final check must not move the start and so hide the failures
    // recorded before it.
    if (checks[i].final && checks[i].passed) {
      from = i;
      break;
    }
  }
  // Commands are compared as exact text, so a pass of one spelling does not repair a failure of
  // another. The views stay valid because the checks outlive the set.
  std::set<std::string_view> seen;
  for (size_t i = checks.size(); i-- > from;) {
    // Walking back, the first check of a command is its latest.
    if (!seen.insert(checks[i].command).second) continue;
    if (!checks[i].passed) return false;
  }
  return true;
}

std::string workerPrompt(bool qa, int64_t step_limit, std::string_view packet) {
  std::string prompt;
  if (qa) prompt += kQAText;
  prompt += kWorkerText;
  prompt += fmt::format(fmt::runtime(kBudgetText), step_limit);
  // The packet is appended after the formatting step, so braces in its JSON cannot be taken for
  // format fields.
  prompt += "\n\n";
  prompt += packet;
  return prompt;
}

}  // namespace devuvovidu
