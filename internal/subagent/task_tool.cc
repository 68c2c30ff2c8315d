/*
 * Runs a delegated task as a nested agent turn and returns its outcome as text. Tool::New checks
 * the settings and fills in the limits; Execute decodes the arguments, takes one copy of the
 * settings, builds a new log, tool registry and agent from it, and runs the prompt. The mutex
 * guards config_ only while it is copied or its assembly replaced, so SetAssembly does not touch a
 * child already running. The agent gets the log and the registry by pointer, so both are declared
 * before it in Execute and outlive it.
 */
#include "internal/subagent/task_tool.h"

#include <fmt/format.h>

#include <utility>

#include "internal/agent/agent.h"
#include "internal/audit/approval.h"
#include "internal/session/log.h"
#include "internal/tools/args.h"

namespace subagent {
namespace {

constexpr int kDefaultMaxSteps = 40;
// With a limit of 1, the tool at depth 0 may start a child, and that child's task tool, at depth
// 1, is refused.
constexpr int kDefaultMaxDepth = 1;
constexpr int kChildMaxRetries = 2;

constexpr const char* kDescription =
    "Delegate a self-contained task to a separate agent with its own context. Use it for work that "
    "involves a lot of searching or reading whose detail you do not need afterwards: only the "
    "final answer comes back, so your own context stays small. The subagent cannot ask you "
    "questions.";

// A JSON Schema in pieces: adjacent raw literals join into one string without line breaks. The
// property names have to match those that Execute passes to DecodeArgs.
constexpr const char* kParameters =
    R"({"type":"object","properties":{)"
    R"("description":{"type":"string","description":"A three to five word label for the task."},)"
    R"("prompt":{"type":"string","description":"The complete, self-contained task. The subagent )"
    R"(cannot see this conversation, so include everything it needs."},)"
    R"("model":{"type":"string","description":"Model for the subagent, named by the operator. )"
    R"(Omit to use yours. Only use a name the operator has given you - you cannot list what is )"
    R"(available, and an invented name fails."},)"
    R"("thinking":{"type":"string","enum":["minimal","low","medium","high","default"],)"
    R"("description":"Reasoning effort for the subagent. Omit to use yours."}},)"
    R"("required":["description","prompt"]})";

// The static is built once, on first use, and lives until the program ends, so a reference to it
// can be returned.
const platform::Error& ErrNoProvider() {
  static const platform::Error e = platform::Error::New("subagent: a provider is required");
  return e;
}
const platform::Error& ErrNoRegistry() {
  static const platform::Error e = platform::Error::New("subagent: a tool registry is required");
  return e;
}

// The order of the arguments is the order of precedence, and `c` is returned even when empty. The
// result refers to one of the arguments, so it must not outlive them.
const std::string& FirstNonEmpty(const std::string& a, const std::string& b, const std::string& c) {
  if (!a.empty()) return a;
  if (!b.empty()) return b;
  return c;
}

// The child's tools: the same tools, except that every task tool acts one
// level deeper.
platform::Status FillChildRegistry(const Config& settings, tools::Registry& child) {
  for (const std::string& name : settings.registry->Names()) {
    std::shared_ptr<tools::Tool> tool = settings.registry->Get(name);
    if (tool == nullptr) continue;
    // The cast finds task tools by type, not by name. Passed on unchanged, a tool with depth 0 and
    // limit 1 would satisfy the depth check at every level, and nesting would have no end. Other
    // tools are shared with the caller as the same objects.
    if (dynamic_cast<Tool*>(tool.get()) != nullptr) {
      Config deeper = settings;
      deeper.depth = settings.depth + 1;
      // A task tool found in the registry carries its own settings, but the
      // depth rule belongs to the tool making this call.
      tool = std::make_shared<Tool>(std::move(deeper));
    }
    if (platform::Status s = child.Register(std::move(tool)); !s.ok()) return s;
  }
  return platform::OkStatus();
}

}  // namespace

// The defaults are applied only here. A Tool made directly through its constructor keeps the
// limits it was given; with max_depth 0 at depth 0, Execute would refuse every call.
platform::Result<std::shared_ptr<Tool>> Tool::New(Config config) {
  if (config.provider == nullptr) return ErrNoProvider();
  if (config.registry == nullptr) return ErrNoRegistry();
  if (config.max_steps <= 0) config.max_steps = kDefaultMaxSteps;
  if (config.max_depth <= 0) config.max_depth = kDefaultMaxDepth;
  return std::make_shared<Tool>(std::move(config));
}

void Tool::SetAssembly(assemble::Config assembly) {
  std::lock_guard<std::mutex> lock(mu_);
  config_.assembly = std::move(assembly);
}

// Returns a copy so that the lock is released before a child runs; holding it through a run would
// block overlapping calls and SetAssembly.
Config Tool::Settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

tools::Definition Tool::GetDefinition() const {
  tools::Definition d;
  d.name = std::string(kToolName);
  d.description = kDescription;
  d.parameters = kParameters;
  d.defer_load = false;
  d.read_only = true;
  return d;
}

platform::Result<tools::Result> Tool::Execute(const platform::Context& ctx,
                                              std::string_view arguments) {
  std::string description, prompt, model, thinking;
  if (platform::Status s = tools::DecodeArgs(arguments, {{"description", &description},
                                                         {"prompt", &prompt},
                                                         {"model", &model},
                                                         {"thinking", &thinking}});
      !s.ok()) {
    return platform::Wrapf(s.error(), "subagent: invalid arguments");
  }
  // From here a refusal is a tool result, which the calling model can read and act on, whereas the
  // error above ends its turn.
  if (prompt.empty()) {
    return tools::Error("task requires a prompt describing what the subagent should do");
  }
  // One copy serves the whole call, so a SetAssembly in the meantime cannot mix old and new
  // settings in one child.
  const Config settings = Settings();
  if (settings.depth >= settings.max_depth) {
    return tools::Error(
        fmt::format("subagents cannot delegate further (depth limit {}). Do this work directly.",
                    settings.max_depth));
  }

  // The child's conversation is never stored: the log has no observer.
  session::Log log;

  assemble::Config assembly = settings.assembly;
  // The call's argument comes first, then the tool's setting, then the assembly's. If the call
  // names no model and the settings say "a", the child uses "a" whatever the assembly holds.
  assembly.model = FirstNonEmpty(model, settings.model, settings.assembly.model);
  assembly.reasoning_effort =
      FirstNonEmpty(thinking, settings.thinking, settings.assembly.reasoning_effort);

  tools::Registry child_tools;
  if (platform::Status s = FillChildRegistry(settings, child_tools); !s.ok()) {
    return platform::Wrapf(s.error(), "subagent: building the child agent");
  }

  agent::Config child;
  child.input_source = "runner";
  child.max_tool_result_bytes = 0;
  // This has to come before the next line, which moves `assembly` away.
  child.web_search_uses = assembly.web_search_uses;
  child.assembly = std::move(assembly);
  child.provider = settings.provider;
  child.tools = &child_tools;
  child.guard = settings.guard;
  child.max_steps = settings.max_steps;
  child.max_retries = kChildMaxRetries;
  platform::Result<agent::Agent> made = agent::Agent::New(&log, std::move(child));
  if (!made.ok()) return platform::Wrapf(made.error(), "subagent: building the child agent");
  agent::Agent& child_agent = *made;

  if (settings.on_step) {
    std::string label = description.empty() ? "subagent" : description;
    // The callback and the label are captured by copy because the hook is called during Run, after
    // this block's `label` is gone.
    child_agent.SetHooks(nullptr,
                         [on_step = settings.on_step, label](int step) { on_step(label, step); });
  }

  agent::RunOutcome outcome = child_agent.Run(ctx, prompt);
  const agent::RunResult& r = outcome.result;
  // Tested before the text is looked at, so anything the child had written before it stopped for
  // approval is dropped.
  if (r.approval) return audit::ApprovalRequiredError(r.approval->question);

  std::string answer = r.text;
  // The error is reported only when there is no text; an answer that exists is returned as it is.
  // With neither text nor error, only the summary line comes back.
  if (answer.empty() && outcome.error) {
    answer = fmt::format("The subagent stopped after {} step(s) without an answer: {}", r.steps,
                         outcome.error.text());
  }
  // The hit rate is a fraction, scaled by 100 and printed without decimals: 0.416 becomes 41.6 and
  // shows as 42%.
  return tools::Text(fmt::format("{}\n\n[subagent: {} step(s), {} tool call(s), cache hit {:.0f}%]",
                                 answer, r.steps, r.tool_calls,
                                 child_agent.Meter().SeriesHitRate() * 100));
}

}  // namespace subagent
