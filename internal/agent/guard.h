// The permission check that the agent loop makes before each tool call.
#ifndef VARNOC_INTERNAL_AGENT_GUARD_H_
#define VARNOC_INTERNAL_AGENT_GUARD_H_

#include <string>
#include <string_view>

#include "internal/audit/transcript.h"
#include "platform/context.h"
#include "platform/result.h"

namespace agent {

// Decides whether one tool call may run. Guards wrap one another; the
// permission guard is the innermost. Implementations must allow calls from
// several threads at once (a turn's agent, its sub-agents, parallel agents).
class Guard {
 public:
  virtual ~Guard() = default;

  // Asks whether the call of `tool` with the raw JSON `arguments` may run.
  // `read_only` is the registered tool's read-only flag; `transcript` is the
  // conversation as the guard may see it, or null.
  //
  // Returns an empty text to allow the call; a non-empty text refuses it and
  // becomes the call's result for the model; an error ends the call (the
  // context's error on cancellation, a prompter's failure, or an
  // approval error of package audit, which the loop turns into a pending
  // approval).
  virtual platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                               std::string_view arguments, bool read_only,
                                               const audit::Transcript* transcript) = 0;
};

}  // namespace agent

#endif  // VARNOC_INTERNAL_AGENT_GUARD_H_
