// PlannerGuard: the guard in front of the coordinator model of a team turn.
// The coordinator plans and delegates: it may not change the project itself
// (write, edit, bash and task are refused), may attach only a reference
// folder that the user typed in the chat, has 6 web fetches per turn (none
// that carries a credential), and in
// plan mode may not use the team actions that change the team. Everything
// else goes to the base guard (the turn's permission guard).
//
// A refusal is an answer (the model reads it as the call's result); errors
// come only from the base guard and pass through unchanged.
#ifndef VARNOC_DEVUVOVIDU_PLANNER_GUARD_H_
#define VARNOC_DEVUVOVIDU_PLANNER_GUARD_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/guard.h"

namespace devuvovidu {

inline constexpr int64_t kPlannerFetchBudget = 6;

inline constexpr std::string_view kInvalidToolArguments = "invalid tool arguments";
inline constexpr std::string_view kUnnamedReference =
    "Use only an exact folder path supplied by the user in chat. Ask which design to use if no "
    "path was provided";
inline constexpr std::string_view kPlannerFetchBudgetReached =
    "Documentation budget reached (6 fetches per turn). Use evidence or record unknowns";
inline constexpr std::string_view kPlannerNoMutation =
    "Rarivivuro planning uses team save/research/run; direct application mutation and unscoped "
    "delegation are disabled";
inline constexpr std::string_view kPlanModeReadOnly =
    "Plan mode is read-only: team save, research, run, repair and attach_reference are disabled";

// The refusal of a web fetch whose arguments carry a credential (a token,
// a key, a password in the address or the headers): the audit's reasons, as
// the turn's permission guard refuses it; empty when the fetch carries none.
// The team's guards allow fetches without asking the turn's guard, so each
// asks this first.
std::string CredentialFetchDenial(std::string_view arguments, const audit::Transcript* transcript);

// One per team turn, used through a reference.
class PlannerGuard : public agent::Guard {
 public:
  // The turn's permission guard; null allows what reaches it.
  agent::Guard* base = nullptr;
  // Web fetches asked for in this turn, refused ones included.
  std::atomic<int64_t> fetches{0};
  // The turn runs in plan mode: save, attach_reference, research, run and
  // repair are refused; status, environment, artifact and reference run.
  bool plan_mode = false;

  platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                       std::string_view arguments, bool read_only,
                                       const audit::Transcript* transcript) override;
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_PLANNER_GUARD_H_
