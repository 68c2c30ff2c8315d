// The turn runner: composes an agent of the engine for one request, runs the
// turn and keeps its review records.
//
//   app::Runner runner;
//   runner.store = &store;
//   runner.provider = provider;      // shared by every turn
//   runner.max_steps = 100;
//   api::Server server(..., &runner);
//
// Run builds everything a turn needs and throws it away afterwards: the
// workspace, the tool registry, the permission guard, in team mode the team
// store, its Runtime (the tool "team") and the planner guard, the task tool,
// the prompt settings, the session log with its store observer, the report
// collector and the agent. Only the session's event file and review file
// outlive the call. Before the agent starts, a failure comes back as the
// error and nothing is written; after that every outcome comes back as the
// TurnResult, and the turn's review record ("running", then the final one)
// is in the review file when Run returns.
//
// A team-execute request runs the approved work of the team state without a
// model call, unless approved execution hands control back to the
// coordinator (new directions of the user, a failure to review); in plan
// mode it runs nothing and fails with kPlanModeNoExecution (team_run.h).
//
// A Runner is set up once and then only read, so concurrent turns may share
// it; each turn has its own registry, guard, log and collector.
#ifndef VARNOC_DESKTOP_INTERNAL_APP_RUNNER_H_
#define VARNOC_DESKTOP_INTERNAL_APP_RUNNER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/api/account.h"
#include "desktop/internal/api/types.h"
#include "desktop/internal/app/team_run.h"
#include "internal/assemble/config.h"
#include "internal/llm/provider.h"
#include "internal/permission/guard.h"
#include "internal/store/store.h"
#include "platform/context.h"
#include "platform/result.h"

namespace app {

// "this conversation could not be read back whole, so it was left unchanged":
// the session's file exists but could not be read to its end.
inline constexpr char kSessionUnreadable[] =
    "this conversation could not be read back whole, so it was left unchanged";

// The session key of a request without a session id.
inline constexpr char kUnsessioned[] = "unsessioned";

// The byte limit of a tool result's text in the log of a turn outside team
// mode (a longer one is cut and marked, as in team mode). A byte takes at
// most six in the session file's JSON, so any result cut to this fits the
// store's longest line (8 MiB).
inline constexpr int64_t kPlainToolResultBytes = 1 << 20;

class Runner : public api::Runner {
 public:
  // Cloud workspace access for the cloud tools; may be null (no cloud tools).
  api::CloudToolClient* cloud = nullptr;
  // The project store; required by Run.
  store::Store* store = nullptr;
  // The model gateway client shared by every turn; required by Run.
  std::shared_ptr<llm::Provider> provider;
  // Gateway address and key: used by Models only when `provider` is not
  // the gateway client.
  std::string base_url;
  std::string api_key;
  // The model when the request names none.
  std::string model;
  // The step limit of the turn's agent.
  int max_steps = 100;
  // The token limit of every model request.
  int64_t max_tokens = 32768;
  // The reasoning effort when the request gives none.
  std::string thinking = "medium";
  // Web searches per turn when the request gives no count; 0: five.
  int64_t default_web_search_uses = 0;
  // The verification command; blank: none.
  std::string verify;
  // The approved execution of team-execute turns; empty: RunApproved of
  // the turn's team Runtime (tests put a scripted one here).
  ApprovedExecution approved_execution;
  // Set once the window was told that commands cannot be confined here.
  std::shared_ptr<std::atomic<bool>> unconfined_told = std::make_shared<std::atomic<bool>>(false);

  platform::Result<std::vector<api::Model>> Models(const platform::Context& ctx) override;
  platform::Result<api::TurnResult> Run(const platform::Context& ctx,
                                        const api::TurnRequest& request,
                                        std::shared_ptr<api::Sink> sink) override;
};

// The prompter of a turn's permission guard: hands each question unchanged
// to the turn's sink and gives back its answer.
class approver : public permission::Prompter {
 public:
  explicit approver(std::shared_ptr<api::Sink> sink) : sink_(std::move(sink)) {}
  platform::Result<permission::PromptAnswer> Ask(const platform::Context& ctx,
                                                 const permission::Request& request) override;

 private:
  std::shared_ptr<api::Sink> sink_;
};

// "low", "medium", "high" and "minimal" stay; "auto" and "default" give no
// effort (empty); anything else, the empty text included, gives "medium".
std::string normaliseThinking(std::string_view thinking);

// The web searches a turn may make: 0 when `web_search` is empty or "off";
// else `requested` when at least 1, else `runner_default` when at least 1,
// else 5.
int64_t searchBudget(std::string_view web_search, int64_t requested, int64_t runner_default);

// The fixed prompt settings every turn starts from (provider and identity).
assemble::Config basePromptSettings();
// The guidance section, and the section of a turn outside team mode.
assemble::Section guidanceSection();
assemble::Section ordinaryModeSection();

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_RUNNER_H_
