#include "devuvovidu/planner_guard.h"

#include "devuvovidu/team_tool.h"
#include "internal/audit/assess.h"
#include "internal/tools/args.h"

namespace devuvovidu {

namespace {

// The team actions that change the team, refused in plan mode.
bool ChangesTeam(std::string_view action) {
  return action == "save" || action == "attach_reference" || action == "research" ||
         action == "run" || action == "repair";
}

}  // namespace

std::string CredentialFetchDenial(std::string_view arguments, const audit::Transcript* transcript) {
  audit::Decision decision = audit::Assess("webfetch", arguments, transcript);
  return decision.RefusedNow() ? decision.Explain() : std::string();
}

platform::Result<std::string> PlannerGuard::Permit(const platform::Context& ctx,
                                                   std::string_view tool,
                                                   std::string_view arguments, bool read_only,
                                                   const audit::Transcript* transcript) {
  if (tool == "team") {
    std::string action, path;
    if (!tools::DecodeArgs(arguments, {{"action", &action}, {"path", &path}}).ok()) {
      return std::string(kInvalidToolArguments);
    }
    if (plan_mode && ChangesTeam(action)) return std::string(kPlanModeReadOnly);
    if (action == "attach_reference") {
      if (transcript != nullptr) {
        for (const audit::Turn& turn : transcript->Turns()) {
          if (turn.role == "user" && turn.source == "user" && ReferenceNamed(path, turn.text)) {
            return std::string();
          }
        }
      }
      return std::string(kUnnamedReference);
    }
  } else if (tool == "webfetch") {
    if (fetches.fetch_add(1) + 1 > kPlannerFetchBudget) {
      return std::string(kPlannerFetchBudgetReached);
    }
    return CredentialFetchDenial(arguments, transcript);
  } else if (tool == "write" || tool == "edit" || tool == "bash" || tool == "task") {
    return std::string(kPlannerNoMutation);
  }
  if (base == nullptr) return std::string();
  return base->Permit(ctx, tool, arguments, read_only, transcript);
}

}  // namespace devuvovidu
