/*
 * A granted tool name gets an empty string, meaning no denial, without the wrapped guard being
 * consulted. Arguments and the read-only flag play no part in a grant and are just passed on.
 */
#include "desktop/internal/app/scheduled_guards.h"

#include <algorithm>

namespace app {

platform::Result<std::string> scheduledFileGuard::Permit(const platform::Context& ctx,
                                                         std::string_view tool,
                                                         std::string_view arguments, bool read_only,
                                                         const audit::Transcript* transcript) {
  // Names compare exactly, so "Write" goes to the base.
  if (tool == "write" || tool == "edit") return std::string();
  return base_.Permit(ctx, tool, arguments, read_only, transcript);
}

platform::Result<std::string> scheduledMCPGuard::Permit(const platform::Context& ctx,
                                                        std::string_view tool,
                                                        std::string_view arguments, bool read_only,
                                                        const audit::Transcript* transcript) {
  // With an empty list nothing matches and every call goes to the base.
  if (std::find(allowed_.begin(), allowed_.end(), tool) != allowed_.end()) return std::string();
  return base_.Permit(ctx, tool, arguments, read_only, transcript);
}

}  // namespace app
