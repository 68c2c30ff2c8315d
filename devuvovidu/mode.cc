/*
 * Switches the execution mode under the store's lock. A real change drops the spec and release
 * approvals, marks each run stale and saves; choosing the current mode again saves nothing and
 * only reports the status.
 */
#include "devuvovidu/readiness.h"
#include "devuvovidu/store.h"

namespace devuvovidu {

platform::Result<devuvovidu::Status> Store::SetExecutionMode(std::string_view mode) {
  if (mode != "flexible" && mode != "scoped") {
    return platform::Error::New("choose flexible or scoped execution");
  }
  // A state persisted without the key would lose every approval for good.
  if (platform::Status key = ApprovalKeyStatus(); !key.ok()) return key.error();
  devuvovidu::Status answer;
  platform::Status done = Locked([&](State& state) -> platform::Status {
    if (state.execution_mode != mode) {
      state.execution_mode = std::string(mode);
      RemoveApproval(state, "spec");
      RemoveApproval(state, "release");
      for (auto& [task, run] : state.runs) run.status = "stale";
      state.revision += 1;
      if (platform::Status s = Persist(state); !s.ok()) return s;
    }
    // Computed under the lock, so the answer describes the state just saved.
    answer = ComputeStatus(*this, state);
    return platform::OkStatus();
  });
  if (!done.ok()) return done.error();
  return answer;
}

}  // namespace devuvovidu
