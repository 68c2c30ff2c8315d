// The records and interfaces through which the local API and the turn runner
// meet: the turn request the page posts, the result of a turn, the model
// list's entries, the Runner that runs turns and the Sink a turn reports to.
#ifndef VARNOC_DESKTOP_INTERNAL_API_TYPES_H_
#define VARNOC_DESKTOP_INTERNAL_API_TYPES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/steering.h"
#include "internal/diff/diff.h"
#include "internal/permission/guard.h"
#include "internal/permission/policy.h"
#include "internal/store/review.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/result.h"

namespace api {

// One turn's request; the JSON body of "POST /api/turns". The scheduled_*
// fields and `steering` are never read from or written to JSON.
struct TurnRequest {
  // Set only by a scheduled run whose task allows file writes.
  bool scheduled_file_writes = false;
  // The cloud tool names a scheduled run may call without a question.
  std::vector<std::string> scheduled_mcp_tools;
  // A scheduled run that selected cloud tools: its cloud tool calls are
  // limited to scheduled_mcp_tools.
  bool scheduled_mcp = false;
  std::string cloud_project_id;                 // "cloudProjectId", at most 80 bytes
  std::string cloud_account_id;                 // "cloudAccountId", at most 80 bytes
  std::vector<std::string> mcp_connection_ids;  // "mcpConnectionIds", at most 10
  bool use_project_files = false;               // "useProjectFiles"
  std::string workspace;                        // "workspace", required
  std::string session_id;                       // "sessionId"
  std::string prompt;                           // "prompt", required
  bool plan_mode = false;                       // "planMode"
  bool team_execute = false;                    // "teamExecute", only with team_mode
  bool team_mode = false;                       // "teamMode"
  std::string worker_model;                     // "workerModel"
  bool auto_mode = false;                       // "auto"
  std::string thinking;                         // "thinking"; empty: the configured effort
  std::string model;                            // "model"; empty: the configured model
  std::string web_search;                       // "webSearch"; empty or "off": none
  int64_t web_search_uses = 0;                  // "webSearchUses"; 0: the runner's default
  // "appUrl": the team card's running-app address, or empty; what the
  // commands may reach only when boundary::ValidRunningAppAddress holds.
  std::string app_url;
  // The live turn's steering queue, set by the turn route; null for
  // scheduled runs. Shared because the turn's task may outlive its stream.
  std::shared_ptr<agent::SteeringQueue> steering;
};

// Fills `out` from a JSON object by the field rules of platform/json_fields.h
// (null leaves a field as it is; a wrong type fails naming the key). A null
// value leaves `out` untouched.
platform::Status ReadJson(const platform::Json& value, TurnRequest* out);

// The outcome of one turn; the data of the stream's "done" event.
struct TurnResult {
  std::optional<store::QuotaPause> pause;  // "pause", left out when absent
  std::string text;                        // "text"
  int steps = 0;                           // "steps"
  int tool_calls = 0;                      // "toolCalls"
  double cache_hit = 0;                    // "cacheHit", 0 to 1
  bool stopped = false;                    // "stopped"
  std::string error;                       // "error", left out when empty
  std::vector<std::string> warnings;       // "warnings", left out when empty
};

// {"pause"?, "text", "steps", "toolCalls", "cacheHit", "stopped", "error"?,
// "warnings"?} in that order.
void WriteJson(platform::JsonWriter& w, const TurnResult& result);

// A model offered to the user.
struct Model {
  std::string id;           // "id"
  std::string description;  // "description"
  bool reasoning = false;   // "reasoning": the model takes a reasoning effort
};

// {"id", "description", "reasoning"}.
void WriteJson(platform::JsonWriter& w, const Model& model);

// How a running turn reports. Called on the turn's task (and, within team
// work, on the tasks of its agents, one at a time).
class Sink {
 public:
  virtual ~Sink() = default;

  // Asks the user and waits for the answer (granted: approved; remember:
  // always). Ends with the context's error when it ends first.
  virtual platform::Result<permission::PromptAnswer> Approval(
      const platform::Context& ctx, const permission::Request& request) = 0;
  // An increment of the reply's text.
  virtual void Delta(std::string_view text) = 0;
  // A file change with its counts of added and removed lines; `lines` are
  // already condensed around the changes.
  virtual void Diff(std::string_view target, int added, int removed,
                    const std::vector<diff::Line>& lines) = 0;
  // An increment of reasoning text.
  virtual void Reasoning(std::string_view text) = 0;
  // The step now running: once with step 0 and the turn's step limit, then
  // each step with 0 as the limit.
  virtual void Step(int step, int limit) = 0;
  // A tool call made, with its arguments as JSON text.
  virtual void Tool(std::string_view name, std::string_view arguments) = 0;
};

// Offered by a sink that reports each direction recorded into the log; the
// runner finds it with dynamic_cast on the Sink.
class SteeringSink {
 public:
  virtual ~SteeringSink() = default;
  virtual void Steered(std::string_view text) = 0;
};

// Offered by a sink that shows a turn's work while it happens; the runner
// finds it with dynamic_cast on the Sink. A sink without it gets Tool after
// each call and nothing else.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // A model call starts again after a failed attempt (1: the first retry);
  // the increments reported since the step began are the failed attempt's.
  virtual void Retrying(int attempt) = 0;
  // A call the reply named, before it is permitted and run.
  virtual void ToolStarted(std::string_view call_id, std::string_view name,
                           std::string_view arguments) = 0;
  // A call that got its result, in place of Tool: whether the result is an
  // error (refused, failed or not run) and, for an error, the text it
  // answered (empty otherwise).
  virtual void ToolFinished(std::string_view call_id, std::string_view name,
                            std::string_view arguments, bool is_error,
                            std::string_view error_output) = 0;
};

// What the local API needs of the turn runner. Safe for concurrent use.
class Runner {
 public:
  virtual ~Runner() = default;

  // The models offered to the user.
  virtual platform::Result<std::vector<Model>> Models(const platform::Context& ctx) = 0;
  // Runs one turn. A failure before the agent starts comes back as the
  // error; once it has started, the outcome comes back as the result, with
  // a failure in `stopped` and `error`. Returns only after the turn's review
  // record is final, and soon after `ctx` ends. The sink is shared because
  // the turn's task may outlive the request that started it.
  virtual platform::Result<TurnResult> Run(const platform::Context& ctx, const TurnRequest& request,
                                           std::shared_ptr<Sink> sink) = 0;
};

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_TYPES_H_
