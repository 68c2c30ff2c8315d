// flexibleGuard: the guard of a flexible worker and of the budget-stop
// diagnosis. It keeps the agent away from workflow state and delegation,
// confines file writes to its work tree (QA agents to new test files),
// limits web fetches to six (none that carries a credential), and lets shell and verification
// commands run without asking only when the shell-command audit does not refuse them,
// ProjectAutoCommand accepts them, they move no branch of the tree
// (workerMovesBranch, command_rules.h) and commands can be confined here (the
// agent's shell runs them inside workerConfinement); every other command goes
// to the base guard, which asks the user.
//
// Denials (texts for the model):
//   "invalid tool arguments"
//   "workers cannot control workflow state or delegate"            team, task
//   "Independent QA may add or refine new regression tests, but cannot
//    change application source or pre-existing tests"              QA writes
//   "worker path targets protected files", "worker path targets workflow
//    state" or the path error                                      write, edit, read
//   "documentation budget reached"                                 the seventh fetch
//   the audit's reasons                                            a fetch carrying a credential
//   the audit's reasons joined by "; " (or "refused")              bash, verify
//   "this command requires a human approval guard"                 no base guard
//
// Only the base guard can return an error. A guard belongs to one agent and
// is used on that agent's task only.
#ifndef VARNOC_DEVUVOVIDU_WORKER_GUARD_H_
#define VARNOC_DEVUVOVIDU_WORKER_GUARD_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devuvovidu/source_files.h"
#include "internal/agent/guard.h"
#include "internal/audit/transcript.h"
#include "internal/boundary/confinement.h"
#include "platform/context.h"
#include "platform/result.h"

namespace devuvovidu {

// Web fetches a worker may make.
inline constexpr int kWorkerFetchBudget = 6;

// The boundary of the commands a worker, QA worker or diagnosis runs
// unasked in its work tree `tree`: the user's project folder (the store's
// root) is hidden around the tree and the snapshot repository's git folder.
// `app_address` is the project's running app, which its commands may reach;
// `settings` the project's package-manager settings as committed when the
// turn began (never the tree's: a worker may have written them).
platform::Result<std::shared_ptr<boundary::Confinement>> workerConfinement(
    const std::string& project, const std::string& tree, const std::string& app_address = "",
    boundary::ProjectSettingsSource settings = nullptr);

inline constexpr std::string_view kQAWriteDenial =
    "Independent QA may add or refine new regression tests, but cannot change application "
    "source or pre-existing tests";

class flexibleGuard : public agent::Guard {
 public:
  // `root`: the absolute work tree, links resolved. `qa`: an independent QA
  // worker or a diagnosis; `qa_before` its tree's recovery source files at
  // the start (none: every write is refused). `base` is not owned; null
  // refuses whatever would need a person.
  flexibleGuard(std::string root, bool qa, std::optional<SourceMap> qa_before, agent::Guard* base);

  // The read-only flag is not consulted.
  platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                       std::string_view arguments, bool read_only,
                                       const audit::Transcript* transcript) override;

  // Fetches asked for so far, refused ones included.
  int fetches() const { return fetches_; }

 private:
  platform::Result<std::string> PermitCommand(const platform::Context& ctx,
                                              std::string_view command,
                                              const audit::Transcript* transcript);

  const std::string root_;
  const bool qa_;
  const std::optional<SourceMap> qa_before_;
  agent::Guard* const base_;
  int fetches_ = 0;
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_WORKER_GUARD_H_
