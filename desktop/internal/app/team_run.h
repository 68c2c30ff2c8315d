// The team-mode parts of a turn: the team store and Runtime of the project
// folder, the planner guard in front of the coordinator, the coordinator's
// prompt settings, the approved execution of a team-execute request with its
// hand-backs to the coordinator, and the team turn's cache hit and
// verification.
//
//   platform::Result<std::unique_ptr<TeamTurn>> team =
//       TeamTurn::New(root, key, provider, *registry, *guard, request, max_steps);
//   ... (*team)->planner() is the coordinator's guard ...
//   (*team)->runtime().assembly = settings;     // before the team section
//   coordinatorSettings(settings);
//   (*team)->Hook(hooks, log, request.steering.get(), steered);
//
// Everything here lives for one call of Runner::Run. The Runtime is
// registered in the turn's registry as the tool "team".
#ifndef VARNOC_DESKTOP_INTERNAL_APP_TEAM_RUN_H_
#define VARNOC_DESKTOP_INTERNAL_APP_TEAM_RUN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/internal/api/types.h"
#include "desktop/internal/app/hook_sink.h"
#include "devuvovidu/planner_guard.h"
#include "devuvovidu/run_approved.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/store.h"
#include "internal/agent/agent.h"
#include "internal/agent/guard.h"
#include "internal/agent/steering.h"
#include "internal/assemble/config.h"
#include "internal/llm/provider.h"
#include "internal/llm/usage.h"
#include "internal/session/log.h"
#include "internal/store/review.h"
#include "internal/tools/registry.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/result.h"

namespace app {

// The reply of a team-execute request in plan mode, which runs nothing.
inline constexpr char kPlanModeNoExecution[] =
    "Plan mode is read-only: approved team execution does not run.";

// The byte limit of a tool result's text in a team turn's log.
inline constexpr int64_t kTeamToolResultBytes = 16000;

// What approved execution gives back: the progress text, the number of
// tasks it started and its error (empty on success).
using devuvovidu::ApprovedRun;

// Runs the approved work of a team turn; the default runs RunApproved of
// the Runtime. Tests give one of their own.
using ApprovedExecution =
    std::function<ApprovedRun(const platform::Context& ctx, devuvovidu::Runtime& runtime)>;

// RunApproved of `runtime`.
ApprovedRun runApproved(const platform::Context& ctx, devuvovidu::Runtime& runtime);

// The team section of the coordinator's prompt: "devuvovidu:workflow",
// order 500, the team pack's instructions.
assemble::Section teamSection();

// The coordinator's settings from the turn's: the team section appended,
// and the tools without write, edit, bash and task (order kept).
void coordinatorSettings(assemble::Config& settings);

// The share of input tokens read from the cache: cache reads over uncached
// input, cache reads and cache writes; 0 when that sum is 0.
double cacheHitOf(const llm::Usage& usage);

class TeamTurn {
 public:
  // The team store of `root` under the installation's approval `key`, and
  // a Runtime over it with the turn's provider, registry, plain permission
  // guard, the guard its workers fall back to (`workers`, kept for the
  // turn; it must not accept commands by the project folder's rules), the
  // request's worker model and `max_steps`, registered in `registry` as
  // "team"; the planner guard over `permission` in the request's plan mode.
  // Fails with "team approval key unavailable: <cause>" when `key` is an
  // error, else with the store's or the registry's error.
  static platform::Result<std::unique_ptr<TeamTurn>> New(
      const std::string& root, devuvovidu::ApprovalKey key, llm::Provider* provider,
      tools::Registry& registry, agent::Guard& permission, std::shared_ptr<agent::Guard> workers,
      const api::TurnRequest& request, int64_t max_steps);

  TeamTurn(const TeamTurn&) = delete;
  TeamTurn& operator=(const TeamTurn&) = delete;

  devuvovidu::Runtime& runtime() { return *runtime_; }
  devuvovidu::PlannerGuard& planner() { return planner_; }
  const std::shared_ptr<devuvovidu::Store>& store() const { return store_; }

  // Installs the Runtime's hooks: tool reports and usage go to `hooks`;
  // before each wave the steering hand-back drains `steering` (may be
  // null) into `log` as user messages with the source "user", reports each
  // through `steered` (may be empty) and hands them back as a
  // DirectionReview.
  void Hook(hookSink& hooks, session::Log& log, agent::SteeringQueue* steering,
            std::function<void(const std::string&)> steered);

  // A team-execute request: records the prompt, then runs `execute` (none
  // in plan mode, which ends with kPlanModeNoExecution). A DirectionReview
  // or an ExecutionReview is answered by a coordinator run of `coordinator`
  // on its fixed prompt with the request's steering queue; any other
  // outcome becomes the reply without a model call: the progress text, or
  // the error's text, recorded as the assistant's message and sent once
  // through `sink`, with 0 steps and the dispatched count as tool calls.
  // Then the steering queue closes when it is empty; directions that wait
  // in it are handed to the coordinator as a DirectionReview would be.
  // A turn whose context ended (a Stop) runs no coordinator whatever the
  // error: its outcome is the context's error with the progress text as its
  // reply (recorded and sent only when not empty), and the queue closes.
  agent::RunOutcome Execute(const platform::Context& ctx, const api::TurnRequest& request,
                            const ApprovedExecution& execute, agent::Agent& coordinator,
                            session::Log& log, api::Sink& sink);

  // The verification of a team turn whose state is flexible: "not_run",
  // or "passed" when the request executed approved work, the turn ended
  // without an error and every recorded run passed (at least one). None
  // when the state is scoped or cannot be loaded.
  std::optional<store::ReviewVerification> FlexibleVerification(const api::TurnRequest& request,
                                                                const platform::Error& error) const;

 private:
  TeamTurn() = default;

  std::shared_ptr<devuvovidu::Store> store_;
  std::shared_ptr<devuvovidu::Runtime> runtime_;
  std::shared_ptr<agent::Guard> worker_guard_;
  devuvovidu::PlannerGuard planner_;
};

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_TEAM_RUN_H_
