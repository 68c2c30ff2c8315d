// The "task" tool: hands a self-contained piece of work to a child agent.
//
// The child has its own, empty conversation and uses the caller's model
// client, tools and permission guard, so every tool call it makes is guarded
// as the caller's would be. Only its final answer comes back, with a one-line
// summary of its effort:
//
//   <answer>
//
//   [subagent: 3 step(s), 5 tool call(s), cache hit 42%]
//
// What the child reads and searches never enters the caller's conversation;
// its increments, tool results and usage reach none of the caller's
// callbacks. Task calls nest only up to MaxDepth: a child's own task tool
// runs one level deeper, and at the limit a call is refused.
//
// Thread safety: calls may overlap; they share nothing but the settings,
// which SetAssembly may replace between calls.
#ifndef VARNOC_INTERNAL_SUBAGENT_TASK_TOOL_H_
#define VARNOC_INTERNAL_SUBAGENT_TASK_TOOL_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/guard.h"
#include "internal/assemble/config.h"
#include "internal/llm/provider.h"
#include "internal/tools/registry.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/result.h"

namespace subagent {

// The tool's name.
inline constexpr std::string_view kToolName = "task";

// The task tool's settings. Pointers are not owned and must outlive the tool.
struct Config {
  // The model client of the child agents; required.
  llm::Provider* provider = nullptr;
  // The tools the children may call; required. Usually the registry this
  // tool is registered in.
  tools::Registry* registry = nullptr;
  // The prompt and request settings every child starts from.
  assemble::Config assembly;
  // The children's model when a call names none; empty: the assembly's model.
  std::string model;
  // The children's reasoning effort when a call names none; empty: the
  // assembly's effort.
  std::string thinking;
  // The permission guard of the children's tool calls; may be null.
  agent::Guard* guard = nullptr;
  // The step limit of each child; 0 or less becomes 40.
  int max_steps = 0;
  // How deep task calls may nest; 0 or less becomes 1.
  int max_depth = 0;
  // The depth at which this tool runs; the caller's own task tool has 0.
  int depth = 0;
  // Told of each step of a child, with the call's label ("subagent" when the
  // call gave no description) and the child's step number.
  std::function<void(const std::string& label, int step)> on_step;
};

class Tool : public tools::Tool {
 public:
  // Fails with "subagent: a provider is required" or "subagent: a tool
  // registry is required"; applies the defaults to a copy of the settings.
  static platform::Result<std::shared_ptr<Tool>> New(Config config);

  // Replaces the prompt and request settings that later children start from.
  void SetAssembly(assemble::Config assembly);

  // Name "task", read-only (the call itself needs no permission; each tool
  // call of the child is guarded on its own).
  tools::Definition GetDefinition() const override;

  // Runs one child turn. Unreadable arguments end the caller's turn with
  // "subagent: invalid arguments: <cause>", a child that cannot be built with
  // "subagent: building the child agent: <cause>", and a child that needs
  // explicit approval with that approval error. An empty prompt and the depth
  // limit are refused as error results. Otherwise the result is the answer
  // with the summary line, never an error result: a child that failed
  // without an answer gives "The subagent stopped after N step(s) without an
  // answer: <error>".
  platform::Result<tools::Result> Execute(const platform::Context& ctx,
                                          std::string_view arguments) override;

  explicit Tool(Config config) : config_(std::move(config)) {}

 private:
  Config Settings() const;

  mutable std::mutex mu_;
  Config config_;
};

}  // namespace subagent

#endif  // VARNOC_INTERNAL_SUBAGENT_TASK_TOOL_H_
