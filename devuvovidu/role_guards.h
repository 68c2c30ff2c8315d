// The guards of the team's child agents:
//
//   RoleGuard     in front of one child agent: research reads and fetches
//                 (6 fetches), a scoped worker writes only its task's files,
//                 no child runs the shell, delegates or steers the workflow.
//   RuntimeGuard  the base of every RoleGuard and of the flexible workers'
//                 guard: the turn's permission guard asked under the
//                 Runtime's permission_mu, so that agents running in
//                 parallel put their questions to the user one at a time.
//
// A refusal is an answer (the model reads it as the call's result); errors
// come only from the base guards and pass through unchanged. Rules that
// decide without the base guard take no lock.
#ifndef VARNOC_DEVUVOVIDU_ROLE_GUARDS_H_
#define VARNOC_DEVUVOVIDU_ROLE_GUARDS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "internal/agent/guard.h"
#include "platform/json.h"

namespace devuvovidu {

class Runtime;

inline constexpr int64_t kResearchFetchBudget = 6;

inline constexpr std::string_view kChildrenNoWorkflow = "children cannot control the workflow";
inline constexpr std::string_view kChildNoShell =
    "child shell and delegation are disabled; runner owns checks";
inline constexpr std::string_view kResearchReadOnly = "research is read-only";
inline constexpr std::string_view kWorkerOutOfScope =
    "worker write is outside its approved file scope";
inline constexpr std::string_view kWorkerNoFetch = "use the supplied integration contracts";
inline constexpr std::string_view kChildToolNotOffered =
    "this tool is not offered to team children";
inline constexpr std::string_view kResearchFetchBudgetReached =
    "Research documentation budget reached (6 fetches). Reuse evidence and record unknowns";

// The refusal of every call that a worker's own guard passes on while the
// runtime has no worker_guard.
inline constexpr std::string_view kWorkersWithoutGuard =
    "no permission guard is set for team workers; the call is refused";

// Asks the runtime's guard while holding its permission_mu (for the whole
// call, the user's answer included); allows when the runtime has none. The
// base of flexible workers, QA and diagnoses asks the runtime's
// worker_guard instead and never the turn's guard: without a worker_guard
// it refuses with kWorkersWithoutGuard.
class RuntimeGuard : public agent::Guard {
 public:
  enum class For { kChildren, kWorkers };

  explicit RuntimeGuard(Runtime* runtime, For who = For::kChildren)
      : runtime_(runtime), who_(who) {}

  // The guard this one asks (may be null): for workers the runtime's
  // worker_guard, for other children its guard.
  agent::Guard* target() const;

  platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                       std::string_view arguments, bool read_only,
                                       const audit::Transcript* transcript) override;

 private:
  Runtime* runtime_;
  For who_;
};

// The tools a child sees: research reads, fetches and uses the team tool;
// a worker reads and, unless its task is a QA task, writes and edits.
std::set<std::string, std::less<>> childOfferedTools(std::string_view role,
                                                     const platform::Json* task);

// The guard of one child agent. A tool outside the child's offered set is
// refused whatever the registry holds (cloud tools, for instance).
class RoleGuard : public agent::Guard {
 public:
  // `root`: the project folder with links resolved; `role`: "research" or
  // "worker"; `task`: the task artifact's content (null for research, and
  // copied); `base` may be null (allows).
  RoleGuard(std::string root, agent::Guard* base, std::string role, const platform::Json* task);

  platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                       std::string_view arguments, bool read_only,
                                       const audit::Transcript* transcript) override;

  // Web fetches asked for by this child, refused ones included.
  int64_t fetches() const { return fetches_.load(); }

 private:
  std::string root_;
  agent::Guard* base_;
  std::string role_;
  platform::Json task_;  // null for research
  std::set<std::string, std::less<>> offered_;
  std::atomic<int64_t> fetches_{0};
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_ROLE_GUARDS_H_
