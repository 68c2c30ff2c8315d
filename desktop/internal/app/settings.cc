// The fixed prompt material of a turn, the reasoning and web-search settings,
// the built-in tools and the approver.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/internal/app/runner.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/search_tools.h"
#include "internal/tools/webfetch_tool.h"

namespace app {

assemble::Config basePromptSettings() {
  assemble::Config config;
  config.provider = "gateway";
  config.identity =
      "You are a coding agent working inside a single workspace directory. You can read and "
      "write files, search the workspace, and run shell commands. Prefer reading before "
      "writing, keep changes small, and explain what you changed.";
  return config;
}

assemble::Section guidanceSection() {
  return {"gorvane:guidance", 1000,
          "Work in the workspace you are given. Use the tools rather than describing what you "
          "would do. When a task is done, say so plainly."};
}

assemble::Section ordinaryModeSection() {
  return {"mode:ordinary", 500,
          "Vidoririre RIV Ezov is disabled for this turn. Follow the current ordinary mode and "
          "user request, even if workflow artifacts or instructions appear in older history."};
}

std::string normaliseThinking(std::string_view thinking) {
  if (thinking == "low" || thinking == "medium" || thinking == "high" || thinking == "minimal") {
    return std::string(thinking);
  }
  if (thinking == "auto" || thinking == "default") return "";
  return "medium";
}

int64_t searchBudget(std::string_view web_search, int64_t requested, int64_t runner_default) {
  if (web_search.empty() || web_search == "off") return 0;
  if (requested >= 1) return requested;
  if (runner_default >= 1) return runner_default;
  return 5;
}

platform::Result<std::unique_ptr<tools::Registry>> buildRegistry(
    const tools::Workspace& workspace) {
  // A scheduled run that may change files gets its own write and edit tools
  // here, confined to its task folder; until those exist every turn gets the
  // ordinary ones.
  std::vector<std::shared_ptr<tools::Tool>> builtins = {
      std::make_shared<tools::ReadTool>(workspace), std::make_shared<tools::WriteTool>(workspace),
      std::make_shared<tools::EditTool>(workspace), std::make_shared<tools::GlobTool>(workspace),
      std::make_shared<tools::GrepTool>(workspace), std::make_shared<tools::WebFetchTool>(),
      std::make_shared<tools::BashTool>(workspace),
  };
  auto registry = std::make_unique<tools::Registry>();
  for (std::shared_ptr<tools::Tool>& tool : builtins) {
    if (platform::Status s = registry->Register(std::move(tool)); !s.ok()) return s.error();
  }
  return registry;
}

platform::Result<permission::PromptAnswer> approver::Ask(const platform::Context& ctx,
                                                         const permission::Request& request) {
  return sink_->Approval(ctx, request);
}

}  // namespace app
