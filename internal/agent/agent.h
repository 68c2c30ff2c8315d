// Agent: runs turns of a conversation.
//
// A turn records the user's prompt in the log, then alternates model calls
// and tool execution until the model answers without calling a tool and no
// steering direction waits:
//
//   auto a = agent::Agent::New(&log, config);
//   if (!a.ok()) return a.error();
//   auto [result, err] = a->RunSteerable(ctx, prompt, &queue);
//
// An agent is bound to one log and owns a token meter. It talks to the model
// through the configured Provider (streaming when an OnDelta callback is set
// and the provider is also a Streamer), runs tools through the Registry, and
// asks the Guard before each tool call. It reports progress only through the
// callbacks and the returned outcome; it writes nothing to disk itself (the
// log's observer does).
//
// A turn runs entirely on the caller's task, and every callback is called on
// that task, synchronously. The agent has no lock: two turns of one agent
// must not overlap. Only the steering queue is shared with other tasks.
#ifndef VARNOC_INTERNAL_AGENT_AGENT_H_
#define VARNOC_INTERNAL_AGENT_AGENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/guard.h"
#include "internal/agent/steering.h"
#include "internal/assemble/config.h"
#include "internal/audit/approval.h"
#include "internal/llm/provider.h"
#include "internal/llm/usage.h"
#include "internal/meter/meter.h"
#include "internal/session/log.h"
#include "internal/session/message.h"
#include "internal/tools/registry.h"
#include "internal/tools/tool.h"
#include "internal/wire/request.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/result.h"

namespace agent {

// "agent: the turn exceeded its step limit". Returned unwrapped, so that
// callers can recognise it by identity (err.SameAs / Is).
const platform::Error& ErrStepLimit();

// The warning added when a final reply wrote a tool call out as text.
inline constexpr const char* kLeakedCallWarning =
    "the model wrote out a tool call as text instead of calling a tool, so nothing was run";

// The warning added when a streamed reply ended with neither a finish reason
// nor its end mark: its text may be cut short.
inline constexpr const char* kEndedEarlyWarning = "The reply ended early and may be incomplete.";

// The agent's settings. Pointers are not owned and must outlive the agent.
struct Config {
  // The Source of the recorded prompt; empty means "user".
  std::string input_source;
  // Byte limit of a tool result's text in the log; 0 or less: no limit.
  int64_t max_tool_result_bytes = 0;
  // Prompt sections and request settings.
  assemble::Config assembly;
  // The model client; required.
  llm::Provider* provider = nullptr;
  // The tools; required.
  tools::Registry* tools = nullptr;
  // Permission check before each tool call; null: no permission is asked.
  Guard* guard = nullptr;
  // Text and reasoning increments; unset: replies are not streamed.
  std::function<void(const llm::Delta&)> on_delta;
  // The step number before each model call.
  std::function<void(int)> on_step;
  // Before each retry of a model call, with the attempt about to start (1
  // for the first retry): increments already reported belong to a failed
  // attempt that the log will never hold.
  std::function<void(int attempt)> on_retry;
  // Before each tool call of a reply is permitted and run.
  std::function<void(const session::Block& call)> on_tool_start;
  // After each tool call, with the whole (uncut) result.
  std::function<void(const session::Block& call, const tools::Result& result)> on_tool_result;
  // After each successful model call.
  std::function<void(const llm::Usage&)> on_usage;
  // After each recorded steering direction.
  std::function<void(const std::string&)> on_steer;
  // Web searches the turn may use; 0 or less: requests carry 0.
  int64_t web_search_uses = 0;
  // Model calls per turn; 0 or less becomes 25.
  int max_steps = 0;
  // Retries of one model call; 0 or less: none.
  int max_retries = 0;
  // The first wait between attempts, doubled after each; 0 or less becomes
  // 500 milliseconds.
  std::chrono::milliseconds retry_delay{0};
};

// The outcome of one turn, returned beside the turn's error.
struct RunResult {
  // The pending approval when the turn stopped for the user's explicit
  // approval.
  std::optional<audit::ApprovalRequired> approval;
  // The number of successful model calls.
  int steps = 0;
  // Tool calls that got a result, refused and unrun calls included.
  int tool_calls = 0;
  // The text of the last reply without tool calls, or the approval question;
  // emptied whenever a recorded direction continues the turn.
  std::string text;
  // The usage of the successful model calls, summed with Usage::Add.
  llm::Usage usage;
  // "series-<n>" of the log's content generation once the turn's system
  // prompt is synchronised.
  std::string series_id;
  // The web searches reported by the model calls, summed.
  int64_t web_searches = 0;
  // Texts for the user, in order of occurrence.
  std::vector<std::string> warnings;
  // True when the turn ended because its context was cancelled.
  bool cancelled = false;
};

// A turn's outcome and its error (empty on success).
struct RunOutcome {
  RunResult result;
  platform::Error error;
};

class Agent {
 public:
  // Checks that a provider, a registry and a log are given (in that order:
  // "agent: a provider is required", "agent: a tool registry is required",
  // "agent: a session log is required"), applies the defaults and makes a
  // fresh meter. The settings are copied; later changes go through the
  // setters.
  static platform::Result<Agent> New(session::Log* log, Config config);

  // One turn without steering.
  RunOutcome Run(const platform::Context& ctx, std::string_view prompt);

  // One turn that takes the user's directions from `queue` at each boundary
  // (after a batch of tool results, after a reply without tool calls) and
  // closes the queue on every way out. A null queue makes it Run.
  RunOutcome RunSteerable(const platform::Context& ctx, std::string_view prompt,
                          SteeringQueue* queue);

  // Setters, each replacing one or two callbacks.
  void SetHooks(std::function<void(const llm::Delta&)> on_delta, std::function<void(int)> on_step);
  void SetSteerHook(std::function<void(const std::string&)> on_steer);
  void SetToolResultHook(
      std::function<void(const session::Block&, const tools::Result&)> on_tool_result);
  void SetUsageHook(std::function<void(const llm::Usage&)> on_usage);

  // The agent's token meter.
  const meter::Meter& Meter() const { return meter_; }

  // The settings in force (after the defaults).
  const Config& config() const { return config_; }

 private:
  Agent(session::Log* log, Config config) : config_(std::move(config)), log_(log) {}

  platform::Error RunTurn(const platform::Context& ctx, std::string_view prompt,
                          SteeringQueue* queue, RunResult& result);
  platform::Result<llm::Response> Send(const platform::Context& ctx, const wire::Request& request);
  platform::Result<llm::Response> Complete(const platform::Context& ctx,
                                           const wire::Request& request);
  platform::Result<tools::Result> ExecuteTool(const platform::Context& ctx,
                                              const session::Block& call);
  // Records the waiting directions; true when at least one was recorded.
  platform::Result<bool> ApplySteering(SteeringQueue* queue);

  Config config_;
  session::Log* log_;
  meter::Meter meter_;
  int64_t turn_seq_ = 0;
};

}  // namespace agent

#endif  // VARNOC_INTERNAL_AGENT_AGENT_H_
