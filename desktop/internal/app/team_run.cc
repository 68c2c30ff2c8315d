/*
 * Runs a team turn: approved work is carried out first, and the coordinator agent runs only when
 * directions or results need its review. New wires store, runtime and guards together, Hook
 * connects the runtime to the turn's output, log and steering queue, and Execute does the run.
 * Hook has to come before Execute, whose final check for late directions uses the before_dispatch
 * callback set there. A hand-back travels as an error value: DirectionReview and ExecutionReview
 * become coordinator prompts, while other errors supply the reply text.
 */
#include "desktop/internal/app/team_run.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "devuvovidu/pack.h"
#include "devuvovidu/review_prompts.h"
#include "devuvovidu/status.h"
#include "internal/session/event.h"
#include "internal/session/message.h"

namespace app {

namespace {

// The tools the coordinator does not see: it plans and delegates.
bool coordinatorHidden(std::string_view name) {
  return name == "write" || name == "edit" || name == "bash" || name == "task";
}

// Appends one message with a single text block; a failure is ignored (the
// store observer reports write failures itself).
void appendText(session::Log& log, std::string_view type, std::string_view role, std::string text,
                std::string source) {
  session::Message message;
  message.role = std::string(role);
  message.content = {session::Text(std::move(text))};
  message.source = std::move(source);
  (void)log.Append(type, std::move(message), session::AppendOp());
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

assemble::Section teamSection() { return {"devuvovidu:workflow", 500, devuvovidu::Instructions()}; }

void coordinatorSettings(assemble::Config& settings) {
  settings.guidance.push_back(teamSection());
  // Only the schemas offered to the coordinator shrink; the registry is not touched.
  std::erase_if(settings.tools,
                [](const wire::ToolSchema& tool) { return coordinatorHidden(tool.name); });
}

// Share of the input tokens read from the cache: 100 uncached, 300 read and 100 written give 300 /
// 500 = 0.6. No input gives 0, which also avoids dividing by zero.
double cacheHitOf(const llm::Usage& usage) {
  const int64_t input =
      usage.uncached_input_tokens + usage.cache_read_tokens + usage.cache_write_tokens;
  if (input <= 0) return 0;
  return static_cast<double>(usage.cache_read_tokens) / static_cast<double>(input);
}

platform::Result<std::unique_ptr<TeamTurn>> TeamTurn::New(
    const std::string& root, devuvovidu::ApprovalKey key, llm::Provider* provider,
    tools::Registry& registry, agent::Guard& permission, std::shared_ptr<agent::Guard> workers,
    const api::TurnRequest& request, int64_t max_steps) {
  // Without the key nothing the turn does could be sealed; it is refused
  // before it records anything.
  if (!key.ok()) return platform::Wrapf(key.error(), "team approval key unavailable");
  platform::Result<std::shared_ptr<devuvovidu::Store>> store =
      devuvovidu::NewStore(root, std::move(key));
  if (!store.ok()) return store.error();
  std::unique_ptr<TeamTurn> team(new TeamTurn());
  team->store_ = std::move(*store);
  team->runtime_ = std::make_shared<devuvovidu::Runtime>();
  devuvovidu::Runtime& rt = *team->runtime_;
  rt.store = team->store_;
  // The runtime borrows the provider, registry and guards as raw pointers, so they must outlive
  // its use. The registry receives a shared pointer to the runtime below, while the TeamTurn keeps
  // the worker guard alive.
  rt.provider = provider;
  rt.registry = &registry;
  rt.guard = &permission;
  team->worker_guard_ = std::move(workers);
  rt.worker_guard = team->worker_guard_.get();
  rt.worker_model = request.worker_model;
  rt.max_steps = max_steps;
  rt.app_address = request.app_url;
  if (platform::Status s = registry.Register(team->runtime_); !s.ok()) return s.error();
  team->planner_.base = &permission;
  team->planner_.plan_mode = request.plan_mode;
  return team;
}

void TeamTurn::Hook(hookSink& hooks, session::Log& log, agent::SteeringQueue* steering,
                    std::function<void(const std::string&)> steered) {
  // The callbacks hold `hooks` and `log` by reference and `steering` as a plain pointer; these
  // must stay alive as long as the runtime may call them.
  runtime_->on_tool = [&hooks](const session::Block& call, const tools::Result& result) {
    hooks.toolResult(call, result);
  };
  runtime_->on_usage = [&hooks](const llm::Usage& usage) { hooks.usage(usage); };
  runtime_->on_diff = [&hooks](std::string_view target, const std::vector<diff::Line>& lines) {
    hooks.carriedDiff(target, lines);
  };
  // An empty error means no direction is waiting; a DirectionReview carries those that are.
  runtime_->before_dispatch = [&log, steering, steered = std::move(steered)]() {
    if (steering == nullptr) return platform::Error();
    std::vector<std::string> directions = steering->Drain();
    if (directions.empty()) return platform::Error();
    // Drain has taken the directions off the queue, so each is logged and reported before the list
    // is moved into the review.
    for (const std::string& direction : directions) {
      appendText(log, session::kUserMessage, session::kRoleUser, direction,
                 std::string(session::kRoleUser));
      if (steered) steered(direction);
    }
    return devuvovidu::NewDirectionReview(std::move(directions));
  };
}

agent::RunOutcome TeamTurn::Execute(const platform::Context& ctx, const api::TurnRequest& request,
                                    const ApprovedExecution& execute, agent::Agent& coordinator,
                                    session::Log& log, api::Sink& sink) {
  // Logged before the work starts, so the prompt precedes any direction or reply of this turn.
  appendText(log, session::kUserMessage, session::kRoleUser, request.prompt, "");
  ApprovedRun ran;
  // In plan mode neither form of execution is called, and the fixed error becomes the reply
  // further down. Otherwise an empty `execute` falls back to runApproved.
  if (request.plan_mode) {
    ran.error = platform::Error::New(kPlanModeNoExecution);
  } else {
    ran = execute ? execute(ctx, *runtime_) : runApproved(ctx, *runtime_);
  }

  agent::RunOutcome outcome;
  outcome.result.steps = 0;
  outcome.result.tool_calls = static_cast<int>(ran.dispatched);
  if (ctx.Done()) {
    // A Stop is a Stop: no coordinator runs on the cancelled turn, no
    // review prompt is recorded, and the reply is the progress so far, never
    // the text of an error the Stop caused.
    outcome.error = ctx.Err();
    outcome.result.text = ran.text;
    if (!ran.text.empty()) {
      appendText(log, session::kAssistantMessage, session::kRoleAssistant, ran.text, "");
      sink.Delta(ran.text);
    }
    if (request.steering) request.steering->Close();
    return outcome;
  }

  // A review found in the error asks for the coordinator, so its text is not used as the reply.
  // The steering queue goes along for directions posted during that run.
  if (const auto* review = ran.error.Find<devuvovidu::DirectionReview>()) {
    return coordinator.RunSteerable(
        ctx, devuvovidu::DirectionReviewPrompt(joinLines(review->directions)),
        request.steering.get());
  }
  if (const auto* review = ran.error.Find<devuvovidu::ExecutionReview>()) {
    return coordinator.RunSteerable(ctx, devuvovidu::ExecutionReviewPrompt(review->summary),
                                    request.steering.get());
  }

  outcome.error = ran.error;
  // What remains is success or an ordinary failure. The failure's text is logged and streamed as
  // the reply, while outcome.error still reports it.
  outcome.result.text = ran.error ? ran.error.text() : ran.text;
  appendText(log, session::kAssistantMessage, session::kRoleAssistant, outcome.result.text, "");
  sink.Delta(outcome.result.text);

  // Directions posted after the last wave's check: with none waiting the
  // queue closes, so a later one is refused instead of reaching nothing;
  // waiting ones go to the coordinator, as a hand-back before a wave would
  // have sent them. A stopped turn takes no new direction.
  agent::SteeringQueue* steering = request.steering.get();
  if (steering == nullptr || steering->CloseIfEmpty()) return outcome;
  if (ctx.Done() || !runtime_->before_dispatch) {
    steering->Close();
    return outcome;
  }
  // The hook drains and logs the waiting directions. The reply already streamed stays, and the
  // coordinator's outcome is returned in place of this one.
  platform::Error handed = runtime_->before_dispatch();
  if (const auto* review = handed.Find<devuvovidu::DirectionReview>()) {
    return coordinator.RunSteerable(
        ctx, devuvovidu::DirectionReviewPrompt(joinLines(review->directions)), steering);
  }
  steering->Close();
  return outcome;
}

std::optional<store::ReviewVerification> TeamTurn::FlexibleVerification(
    const api::TurnRequest& request, const platform::Error& error) const {
  // No value is returned when the state cannot be loaded or is not flexible. Otherwise the status
  // starts as "not_run" and becomes "passed" only when the recorded runs prove it.
  platform::Result<devuvovidu::State> state = store_->Load();
  if (!state.ok() || !devuvovidu::IsFlexible(*state)) return std::nullopt;
  store::ReviewVerification verification;
  verification.status = "not_run";
  if (!request.team_execute || error) return verification;
  platform::Result<devuvovidu::Status> status = store_->Status();
  // The empty check matters: all_of is true for an empty range, so a turn without runs would count
  // as passed.
  if (!status.ok() || status->runs.empty()) return verification;
  bool all_passed = std::all_of(status->runs.begin(), status->runs.end(),
                                [](const auto& entry) { return entry.second.status == "passed"; });
  if (all_passed) verification.status = "passed";
  return verification;
}

}  // namespace app
