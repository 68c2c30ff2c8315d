// Runtime::RunApproved (runtime.h): approved execution (run_approved.h) over
// the turn's store, hooks, flexible wave and team tool.
#include "devuvovidu/run_approved.h"
#include "devuvovidu/runtime.h"

namespace devuvovidu {

ApprovedRun Runtime::RunApproved(const platform::Context& ctx) {
  dispatchServices s;
  s.store = store;
  s.before_dispatch = before_dispatch;
  if (on_tool) {
    s.on_tool = [this](const session::Block& call, const tools::Result& result) {
      reportTool(call, result);
    };
  }
  s.wave = [this](const platform::Context& c, const std::vector<std::string>& ids) {
    return runFlexibleWave(c, ids);
  };
  s.execute = [this](const platform::Context& c, std::string_view arguments) {
    return Execute(c, arguments);
  };
  return runApproved(ctx, s);
}

}  // namespace devuvovidu
