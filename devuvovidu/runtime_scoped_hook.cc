// The legacy scoped mode's hooks of the Runtime (runtime.h): the scoped task
// run (scoped_run.h) and the Laravel bootstrap (bootstrap.h).
#include "devuvovidu/bootstrap.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/scoped_run.h"

namespace devuvovidu {

platform::Status Runtime::scopedRun(const platform::Context& ctx, State& state, std::string_view id,
                                    tools::Result* result) {
  return scopedTaskRun(*this, ctx, state, id, result);
}

tools::Result Runtime::bootstrap(const platform::Context& ctx, std::string_view version) {
  return runBootstrap(ctx, *store, version,
                      [this](const platform::Context& c, const std::string& command) {
                        return executeCommand(c, command, /*skip_guard=*/false);
                      });
}

}  // namespace devuvovidu
