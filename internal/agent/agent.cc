/*
 * Runs one turn of a conversation as a loop over a session log: each pass assembles a request from
 * the log, sends it with retries, and appends the reply. A reply with tool calls has them run in
 * order and their results appended before the next pass; a reply without any ends the turn unless
 * a steering direction is waiting. The log carries the conversation between passes, so the order
 * of appends decides what the model sees next. The web search allowance and the step count are
 * local to a turn, while the turn number and the token meter live on in the agent.
 */
#include "internal/agent/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/agent/leaked_call.h"
#include "internal/agent/text.h"
#include "internal/agent/transcript.h"
#include "internal/assemble/assemble.h"
#include "internal/assemble/system_prompt.h"
#include "internal/llm/service_error.h"
#include "internal/session/event.h"
#include "platform/text.h"

namespace agent {
namespace {

// a + b for counts, which are never below 0: stops at the largest count.
int64_t SaturatingSum(int64_t a, int64_t b) {
  int64_t sum;
  // The builtin returns true when the sum does not fit, which avoids undefined signed overflow.
  // With a at the largest int64 and b = 1 the result stays at the largest value.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// Appends `text` to `warnings` unless it is there already.
void AddWarningOnce(std::vector<std::string>& warnings, std::string_view text) {
  for (const std::string& w : warnings) {
    if (w == text) return;
  }
  warnings.emplace_back(text);
}

constexpr int kDefaultMaxSteps = 25;
constexpr std::chrono::milliseconds kDefaultRetryDelay{500};

constexpr const char* kNotRunText = "Not run: this turn is waiting for explicit user approval.";

// A function-local static is built on first use and every call returns the same object, so callers
// can compare errors by identity.
const platform::Error& ErrNoProvider() {
  static const platform::Error e = platform::Error::New("agent: a provider is required");
  return e;
}
const platform::Error& ErrNoRegistry() {
  static const platform::Error e = platform::Error::New("agent: a tool registry is required");
  return e;
}
const platform::Error& ErrNoLog() {
  static const platform::Error e = platform::Error::New("agent: a session log is required");
  return e;
}

session::Message NewMessage(std::string_view role, std::vector<session::Block> content,
                            std::string source) {
  session::Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  m.source = std::move(source);
  return m;
}

// Closes the steering queue on every way out of a turn.
class QueueCloser {
 public:
  explicit QueueCloser(SteeringQueue* queue) : queue_(queue) {}
  // Run passes a null queue, so there may be nothing to close.
  ~QueueCloser() {
    if (queue_ != nullptr) queue_->Close();
  }
  // A copy would close the queue when the copy died, possibly while the turn was still running.
  QueueCloser(const QueueCloser&) = delete;
  QueueCloser& operator=(const QueueCloser&) = delete;

 private:
  SteeringQueue* queue_;
};

}  // namespace

const platform::Error& ErrStepLimit() {
  static const platform::Error e = platform::Error::New("agent: the turn exceeded its step limit");
  return e;
}

platform::Result<Agent> Agent::New(session::Log* log, Config config) {
  // The provider is checked first and the log last, so when several are missing the error names
  // the first in this order.
  if (config.provider == nullptr) return ErrNoProvider();
  if (config.tools == nullptr) return ErrNoRegistry();
  if (log == nullptr) return ErrNoLog();
  if (config.input_source.empty()) config.input_source = std::string(session::kRoleUser);
  if (config.max_tool_result_bytes < 0) config.max_tool_result_bytes = 0;
  if (config.web_search_uses < 0) config.web_search_uses = 0;
  // A limit of 0 would fail the turn before its first model call, because RunTurn compares the
  // limit at the top of its loop.
  if (config.max_steps <= 0) config.max_steps = kDefaultMaxSteps;
  // Send gives up once the attempt number exceeds this value, so -1 would stop it at attempt 0,
  // before any request went out.
  if (config.max_retries < 0) config.max_retries = 0;
  if (config.retry_delay <= std::chrono::milliseconds::zero()) {
    config.retry_delay = kDefaultRetryDelay;
  }
  return Agent(log, std::move(config));
}

// Both callbacks are replaced together, so passing nullptr for one clears it. An empty on_delta
// also makes Complete use the plain call instead of streaming.
void Agent::SetHooks(std::function<void(const llm::Delta&)> on_delta,
                     std::function<void(int)> on_step) {
  config_.on_delta = std::move(on_delta);
  config_.on_step = std::move(on_step);
}

void Agent::SetSteerHook(std::function<void(const std::string&)> on_steer) {
  config_.on_steer = std::move(on_steer);
}

void Agent::SetToolResultHook(
    std::function<void(const session::Block&, const tools::Result&)> on_tool_result) {
  config_.on_tool_result = std::move(on_tool_result);
}

void Agent::SetUsageHook(std::function<void(const llm::Usage&)> on_usage) {
  config_.on_usage = std::move(on_usage);
}

RunOutcome Agent::Run(const platform::Context& ctx, std::string_view prompt) {
  return RunSteerable(ctx, prompt, nullptr);
}

RunOutcome Agent::RunSteerable(const platform::Context& ctx, std::string_view prompt,
                               SteeringQueue* queue) {
  RunOutcome out;
  // The result is filled in place, so steps, usage and warnings gathered before a failure still
  // reach the caller beside the error.
  out.error = RunTurn(ctx, prompt, queue, out.result);
  return out;
}

platform::Error Agent::RunTurn(const platform::Context& ctx, std::string_view prompt,
                               SteeringQueue* queue, RunResult& result) {
  // Counted even for turns that fail early. Together with the step number it labels each usage
  // record given to the meter.
  ++turn_seq_;
  // Must stand before the first step that can fail, so that the early returns below close the
  // queue as well.
  QueueCloser closer(queue);

  // Comes before the prompt is appended because the system message has to be the first one; on an
  // empty log the prompt would otherwise take its place.
  if (platform::Status s = assemble::SyncSystem(*log_, assemble::RenderSystem(config_.assembly));
      !s.ok()) {
    return s.error();
  }

  // Trimming is just the test for blankness; the prompt is recorded with its spaces. A blank
  // prompt adds no message and the turn goes on from what the log already holds.
  if (!platform::TrimSpace(prompt).empty()) {
    auto appended = log_->Append(
        session::kUserMessage,
        NewMessage(session::kRoleUser, {session::Text(std::string(prompt))}, config_.input_source),
        session::AppendOp());
    if (!appended.ok())
      return platform::Wrapf(appended.error(), "agent: recording the user message");
  }

  // Read after the system prompt is synchronised, since a changed prompt can start a new content
  // generation.
  result.series_id = fmt::format("series-{}", log_->ContentGeneration());
  int64_t searches_left = config_.web_search_uses;
  int step = 0;

  while (true) {
    // Checked before the next call, not after the last one, so the final permitted step still gets
    // its tool results recorded. This error takes precedence over a cancellation seen at the same
    // moment.
    if (step >= config_.max_steps) return ErrStepLimit();
    if (ctx.Done()) {
      result.cancelled = true;
      return ctx.Err();
    }
    ++step;
    // Runs before the request is assembled, so whatever the callback appends to the log goes into
    // this very request.
    if (config_.on_step) config_.on_step(step);

    // A copy for each step carries the remaining searches; config_ keeps the full allowance for
    // the next turn.
    assemble::Config assembly = config_.assembly;
    assembly.web_search_uses = searches_left;
    wire::Request request = assemble::Assemble(*log_, assembly);

    platform::Result<llm::Response> reply = Send(ctx, request);
    if (!reply.ok()) {
      if (ctx.Done()) result.cancelled = true;
      return reply.error();
    }
    const llm::Response& response = *reply;
    if (response.usage.web_searches > 0) {
      result.web_searches = SaturatingSum(result.web_searches, response.usage.web_searches);
      // With 3 allowed and 2 reported, 1 is left. A report larger than the allowance gives 0, not
      // a negative number.
      searches_left = std::max<int64_t>(searches_left - response.usage.web_searches, 0);
    }
    if (config_.on_usage) config_.on_usage(response.usage);

    ++result.steps;
    result.usage = result.usage.Add(response.usage);
    // Reached once per successful Send, so failed attempts leave no record in the meter.
    meter_.Record(turn_seq_, step, response.usage);

    // Several replies of one turn may end early, but the user needs to be told once.
    if (response.ended_early) AddWarningOnce(result.warnings, kEndedEarlyWarning);

    std::vector<session::Block> calls = response.message.ToolCalls();
    if (calls.empty()) {
      auto appended =
          log_->Append(session::kAssistantMessage, response.message, session::AppendOp());
      if (!appended.ok()) {
        return platform::Wrapf(appended.error(), "agent: recording the assistant message");
      }
      result.text = TextOf(response.message);
      // Checked before steering, so the warning stays in the result even when a direction
      // continues the turn and the text is cleared.
      if (LooksLikeLeakedToolCall(result.text)) result.warnings.push_back(kLeakedCallWarning);

      platform::Result<bool> steered = ApplySteering(queue);
      if (!steered.ok()) return steered.error();
      if (*steered) {
        result.text.clear();
        continue;
      }
      // CloseIfEmpty tests and closes in one step, so a direction is either still in the queue for
      // the drain below or refused. A separate test and close would leave a gap in which one could
      // be lost.
      if (queue == nullptr || queue->CloseIfEmpty()) return platform::Error();
      // A direction arrived between the drain and the close.
      steered = ApplySteering(queue);
      if (!steered.ok()) return steered.error();
      if (*steered) {
        result.text.clear();
        continue;
      }
      return platform::Error();
    }

    // The tool batch.
    auto appended = log_->Append(session::kAssistantMessage, response.message, session::AppendOp());
    if (!appended.ok()) {
      return platform::Wrapf(appended.error(), "agent: recording the tool-calling turn");
    }
    // Once set, the remaining calls of the batch are answered without being run, so every call in
    // the recorded reply still gets a result.
    std::optional<audit::ApprovalRequired> pending;
    for (const session::Block& call : calls) {
      tools::Result tool_result;
      if (pending) {
        tool_result = tools::Error(kNotRunText);
      } else {
        if (config_.on_tool_start) config_.on_tool_start(call);
        platform::Result<tools::Result> ran = ExecuteTool(ctx, call);
        if (ran.ok()) {
          tool_result = std::move(*ran);
        } else if (std::optional<audit::ApprovalRequired> approval =
                       audit::FindApprovalRequired(ran.error())) {
          // Approval is not a failure of the turn: the call gets an error result and the loop goes
          // on to answer the rest.
          pending = std::move(approval);
          tool_result = tools::Error(audit::kApprovalRequiredText);
        } else {
          // Any other error ends the turn at once. This call and those after it stay without a
          // result in the log, while earlier results remain.
          if (ctx.Done()) result.cancelled = true;
          return ran.error();
        }
      }
      if (config_.on_tool_result) config_.on_tool_result(call, tool_result);
      ++result.tool_calls;
      std::string text =
          CutToBudget(ResultText(tool_result.content), config_.max_tool_result_bytes);
      auto recorded = log_->Append(
          session::kToolResult,
          NewMessage(session::kRoleTool,
                     {session::ToolResult(call.call_id, std::move(text), tool_result.is_error)},
                     "tool:" + call.name),
          session::AppendOp());
      if (!recorded.ok())
        return platform::Wrapf(recorded.error(), "agent: recording a tool result");
    }

    if (pending) {
      // The question is appended after all results of the batch, so it does not come between a
      // call and its result. Steering is skipped on this path.
      auto asked = log_->Append(session::kAssistantMessage,
                                NewMessage(session::kRoleAssistant,
                                           {session::Text(pending->question)}, "approval_request"),
                                session::AppendOp());
      if (!asked.ok()) return asked.error();
      result.text = pending->question;
      result.approval = std::move(pending);
      // The question did not come from the model's stream, so it is reported here for listeners
      // that show text from increments.
      if (config_.on_delta && !result.text.empty()) {
        config_.on_delta(llm::Delta{result.text, ""});
      }
      return platform::Error();
    }

    // The flag does not matter here, because the next pass calls the model with the tool results
    // whether or not a direction was added.
    platform::Result<bool> steered = ApplySteering(queue);
    if (!steered.ok()) return steered.error();
  }
}

platform::Result<llm::Response> Agent::Send(const platform::Context& ctx,
                                            const wire::Request& request) {
  platform::Error last;
  for (int attempt = 0;; ++attempt) {
    // With max_retries = 2, attempts 0, 1 and 2 run; at attempt 3 the last error is wrapped as
    // "after 3 attempt(s)".
    if (attempt > config_.max_retries) {
      return platform::Wrapf(last, "agent: request failed after {} attempt(s)",
                             config_.max_retries + 1);
    }
    if (ctx.Done()) return ctx.Err();
    if (attempt > 0 && config_.on_retry) config_.on_retry(attempt);
    platform::Result<llm::Response> reply = Complete(ctx, request);
    if (reply.ok()) return reply;
    last = reply.error();
    // A service error that cannot be retried is returned as it is. Failures that carry no service
    // error, such as other transport errors, go on to the retry.
    if (const llm::ServiceError* se = llm::FindServiceError(last); se && !se->Retryable()) {
      return last;
    }
    // A cancelled call may fail with an error of its own; the context's error is reported in its
    // place, and no wait begins.
    if (ctx.Done()) return ctx.Err();
    if (attempt < config_.max_retries) {
      // 500 ms gives waits of 500, 1000 and 2000 ms after attempts 0, 1 and 2. The cap of 30 keeps
      // the shift within 64 bits for large retry counts.
      auto wait = config_.retry_delay * (int64_t{1} << std::min(attempt, 30));
      if (platform::Error e = platform::SleepFor(ctx, wait)) return e;
    }
  }
}

platform::Result<llm::Response> Agent::Complete(const platform::Context& ctx,
                                                const wire::Request& request) {
  if (config_.on_delta) {
    // A provider that cannot stream falls through to the plain call, and on_delta then gets no
    // increments of the reply.
    if (auto* streamer = dynamic_cast<llm::Streamer*>(config_.provider)) {
      return streamer->Stream(ctx, request, config_.on_delta);
    }
  }
  return config_.provider->Complete(ctx, request);
}

platform::Result<tools::Result> Agent::ExecuteTool(const platform::Context& ctx,
                                                   const session::Block& call) {
  if (ctx.Done()) return ctx.Err();
  // The guards and the tool see one context, whose mark tells the tool
  // whether a person approved this call.
  const platform::Context call_ctx = ctx.WithCallApproval();
  if (config_.guard != nullptr) {
    std::unique_ptr<tools::Definition> definition = config_.tools->GetDefinition(call.name);
    // An unknown tool has no definition and is presented to the guard as not read-only, the
    // stricter case.
    bool read_only = definition != nullptr && definition->read_only;
    LogTranscript transcript(*log_);
    platform::Result<std::string> denial =
        config_.guard->Permit(call_ctx, call.name, call.arguments, read_only, &transcript);
    // An error leaves the turn to decide, which is how a request for approval reaches RunTurn. A
    // non-empty text is a refusal that the model reads as an error result.
    if (!denial.ok()) return denial.error();
    if (!denial->empty()) return tools::Error(*denial);
  }
  return config_.tools->Execute(call_ctx, call.name, call.arguments);
}

platform::Result<bool> Agent::ApplySteering(SteeringQueue* queue) {
  if (queue == nullptr) return false;
  bool any = false;
  for (std::string& direction : queue->Drain()) {
    // Directions are recorded with source "user" even when the prompt has another input source,
    // which keeps the two apart in the log.
    auto appended = log_->Append(
        session::kUserMessage,
        NewMessage(session::kRoleUser, {session::Text(direction)}, std::string(session::kRoleUser)),
        session::AppendOp());
    if (!appended.ok())
      return platform::Wrapf(appended.error(), "agent: recording steering direction");
    any = true;
    if (config_.on_steer) config_.on_steer(direction);
  }
  return any;
}

}  // namespace agent
