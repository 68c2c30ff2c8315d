// The guards of a scheduled run, which lets calls the user granted when
// saving the task run without a question.
//
// A scheduled run has nobody to answer, so its permission guard's question
// ends the run. These two guards sit around that guard (never in plan mode
// or team mode):
//
//   permission guard  <-  scheduledFileGuard  <-  scheduledMCPGuard  <-  agent
//
// scheduledFileGuard allows "write" and "edit" at once (a scheduled run gets
// those only as scheduledFileTool, confined to its folder); scheduledMCPGuard
// allows the cloud tools the task selected. Every other call goes unchanged
// to the base guard, and its answer comes back unchanged.
//
// Ownership: a guard does not own its base, which must outlive it (both
// live for one turn). Both are safe for concurrent use when the base is.
#ifndef VARNOC_DESKTOP_INTERNAL_APP_SCHEDULED_GUARDS_H_
#define VARNOC_DESKTOP_INTERNAL_APP_SCHEDULED_GUARDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/guard.h"

namespace app {

class scheduledFileGuard : public agent::Guard {
 public:
  explicit scheduledFileGuard(agent::Guard& base) : base_(base) {}

  platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                       std::string_view arguments, bool read_only,
                                       const audit::Transcript* transcript) override;

 private:
  agent::Guard& base_;
};

class scheduledMCPGuard : public agent::Guard {
 public:
  // `allowed`: the tool names the task selected (the request's
  // scheduled_mcp_tools).
  scheduledMCPGuard(agent::Guard& base, std::vector<std::string> allowed)
      : base_(base), allowed_(std::move(allowed)) {}

  platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                       std::string_view arguments, bool read_only,
                                       const audit::Transcript* transcript) override;

 private:
  agent::Guard& base_;
  const std::vector<std::string> allowed_;
};

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_SCHEDULED_GUARDS_H_
