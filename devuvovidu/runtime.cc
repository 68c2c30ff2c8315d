/*
 * Builds the typed review errors, issues timestamps and step limits, and runs commands for the
 * Runtime. A check enters through verify, which turns away commands outside the allowed set, and
 * goes on to executeCommand, which encodes the arguments, asks the guard where needed and runs the
 * registry's bash tool. Failures on that path come back as error results. The two reporters share
 * one mutex, so tool and usage callbacks do not overlap.
 */
#include "devuvovidu/runtime.h"

#include <algorithm>
#include <atomic>

#include "devuvovidu/contract.h"
#include "devuvovidu/pack.h"
#include "internal/boundary/confinement.h"
#include "platform/json.h"
#include "platform/time.h"

namespace devuvovidu {

platform::Error NewDirectionReview(std::vector<std::string> directions) {
  return platform::Error::WithDetail(std::string(kDirectionReviewText),
                                     DirectionReview{std::move(directions)});
}

platform::Error NewExecutionReview(std::string summary) {
  // Copied first because `summary` is moved into the detail in the next statement, and text and
  // detail must both hold it.
  std::string text = summary;
  return platform::Error::WithDetail(std::move(text), ExecutionReview{std::move(summary)});
}

// Returns strictly increasing values across threads, even if the clock stands still or steps back:
// after 100, a clock reading of 90 gives 101.
int64_t timeNow() {
  static std::atomic<int64_t> last{0};
  int64_t now = platform::NowUnixNanos();
  int64_t prev = last.load();
  while (true) {
    int64_t next = std::max(now, prev + 1);
    // A failed exchange loads the current value into `prev`, so the next round starts from it.
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

// Values outside 1 to 40 give 40, so both 0 and 41 do.
int researchStepLimit(int64_t max_steps) {
  if (max_steps >= 1 && max_steps <= 40) return static_cast<int>(max_steps);
  return 40;
}

int workerStepLimit(int64_t max_steps) {
  int64_t limit = TeamPack().worker_step_limit;
  if (max_steps < 1) return static_cast<int>(limit);
  return static_cast<int>(std::min(max_steps, limit));
}

void Runtime::reportTool(const session::Block& call, const tools::Result& result) {
  if (!on_tool) return;
  // Held during the callback, so a callback must not report again: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(progress_mu);
  on_tool(call, result);
}

void Runtime::reportUsage(const llm::Usage& usage) {
  if (!on_usage) return;
  std::lock_guard<std::mutex> lock(progress_mu);
  on_usage(usage);
}

tools::Result Runtime::verify(const platform::Context& ctx, std::string_view command) {
  if (!AllowedCheck(command)) return tools::Error("unsupported verification command");
  return executeCommand(ctx, command, /*skip_guard=*/true);
}

tools::Result Runtime::executeCommand(const platform::Context& ctx, std::string_view command,
                                      bool skip_guard) {
  std::shared_ptr<tools::Tool> bash =
      registry != nullptr ? registry->Get("bash") : std::shared_ptr<tools::Tool>();
  if (bash == nullptr) return tools::Error("verification runner unavailable");
  platform::JsonWriter w;
  w.BeginObject();
  w.Key("command").String(command);
  w.Key("timeout_ms").Int(kRunnerCommandTimeoutMs);
  w.EndObject();
  std::string arguments = w.Take();
  // A check runs the project's scripts, which a model may have rewritten:
  // where it cannot run confined, it is asked like any other command.
  const platform::Context call_ctx = ctx.WithCallApproval();
  const bool ask = !skip_guard || !boundary::CommandsConfinable();
  if (ask && guard != nullptr) {
    platform::Result<std::string> denial =
        guard->Permit(call_ctx, "bash", arguments, /*read_only=*/false, /*transcript=*/nullptr);
    if (!denial.ok()) return tools::Error(denial.error().text());
    // An empty answer means permission; other text is the reason for the denial.
    if (!denial->empty()) return tools::Error("verification denied: " + *denial);
  }
  platform::Result<tools::Result> result = bash->Execute(call_ctx, arguments);
  if (!result.ok()) return tools::Error(result.error().text());
  return std::move(result).value();
}

}  // namespace devuvovidu
