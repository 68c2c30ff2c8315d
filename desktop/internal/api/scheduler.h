// The local scheduler: while the window is open a task wakes every 15
// seconds (Server::StartSchedules) and starts at most one due local task
// (Server::dispatchLocal) as a scheduled run: an ordinary turn of the runner
// on the task's folder with its prompt and model, in auto mode, that asks
// the user nothing (Server::runLocal). At most one run lives at a time, and
// none starts while an interactive turn lives; while one runs, no
// interactive turn starts.
//
// A tick starts the first task in stored order that is enabled, due and
// saved by the current account (Server::currentAccount). Before the run
// starts, the task's next time is set by nextLocal (a "once" task is
// disabled instead) and the run is recorded as "running"; both are saved,
// and a failed save starts nothing. A run ends once, as
//   "needs_attention"  the agent asked for an approval; the task is disabled
//                      ("This task needs approval. Review its coding history
//                      and continue interactively.")
//   "cancelled"        its 30 minutes passed, it was cancelled from the page,
//                      or the window closed, before Run returned
//   "failed"           Run failed, the turn ended with an error or paused
//                      for a usage limit, or the task's MCP choice no longer
//                      passes localMCPSelection (then Run is not called):
//                      "Varnoc AI could not complete this local task. Review
//                      its coding history before retrying."
//   "completed"        otherwise
// with the reply's text cut to kMaxLocalRunText bytes.
//
// Threads: the scheduler task and the run's task are tasks of their own;
// each holds the server alive. The schedules' lock is taken before the
// server's; a tick holds both for its whole length, its save included.
// StopSchedules waits, without the schedules' lock, until a running task has
// recorded its end, then releases schedules.lock.
#ifndef VARNOC_DESKTOP_INTERNAL_API_SCHEDULER_H_
#define VARNOC_DESKTOP_INTERNAL_API_SCHEDULER_H_

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/api/local_schedules.h"
#include "desktop/internal/api/types.h"
#include "platform/context.h"
#include "platform/result.h"
#include "platform/time.h"

namespace api {

inline constexpr std::string_view kNeedsApprovalText =
    "This task needs approval. Review its coding history and continue interactively.";
inline constexpr std::string_view kLocalRunFailedText =
    "Varnoc AI could not complete this local task. Review its coding history before retrying.";

// The due time after `now` of a task that is due: "hourly" one hour after
// now; "daily" and "weekly" the stored time stepped by one or seven
// calendar days in the task's zone, at the same local time of day, until it
// lies after now (a zone that cannot be loaded steps UTC days; a local time
// that a daylight-saving change skips is read with the offset before it);
// any other frequency, "once" among them, the stored time unchanged.
platform::SysTime nextLocal(platform::SysTime now, const LocalTask& task);

// "mcp_<connection id>_<first 8 bytes of SHA-256 of the tool name in hex>".
std::string scheduledToolName(std::string_view connection_id, std::string_view tool);

// The chosen MCP tools of a task as a scheduled run names them.
struct MCPSelection {
  std::vector<std::string> connection_ids;  // sorted
  std::vector<std::string> tool_names;      // scheduled tool names, sorted
};

// Checks a task's "mcp_tools" map; null or empty gives two empty lists.
// Texts, the first failing check deciding:
//   "choose up to 10 MCP servers"
//   "select at least one available tool for each MCP server"  an id not of
//       26 bytes, or an empty tool list
//   "choose distinct available MCP tools"  an empty name, one over 100
//       bytes, or one repeated within its connection
//   "choose up to 40 MCP tools"
platform::Result<MCPSelection> localMCPSelection(
    const std::optional<std::map<std::string, std::vector<std::string>>>& chosen);

// The sink of one scheduled run: discards every report and ends the run at
// its first approval question. It offers no Steered.
class localTaskSink : public Sink {
 public:
  explicit localTaskSink(platform::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  // Sets the attention flag, cancels the run and answers not approved with
  // the context's error, which ends the turn.
  platform::Result<permission::PromptAnswer> Approval(const platform::Context& ctx,
                                                      const permission::Request& request) override;
  void Delta(std::string_view) override {}
  void Diff(std::string_view, int, int, const std::vector<diff::Line>&) override {}
  void Reasoning(std::string_view) override {}
  void Step(int, int) override {}
  void Tool(std::string_view, std::string_view) override {}

  bool attention() const { return attention_.load(); }

 private:
  std::atomic<bool> attention_{false};
  platform::CancelFunc cancel_;
};

// The turn request of a scheduled run of `task` as `run`.
TurnRequest scheduledRequest(const LocalTask& task, const LocalTaskRun& run,
                             const MCPSelection& selection);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_SCHEDULER_H_
