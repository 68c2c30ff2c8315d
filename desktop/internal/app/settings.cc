// The fixed prompt material of a turn, the reasoning and web-search settings,
// and the approver.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/internal/app/runner.h"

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

// The number orders the sections in the rendered prompt, lower first: this one, at 1000, follows
// the mode section at 500.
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
  // These two give an empty string, whereas an empty input falls through to "medium". Normalising
  // twice therefore changes the result: "auto" becomes "", then "medium".
  if (thinking == "auto" || thinking == "default") return "";
  return "medium";
}

int64_t searchBudget(std::string_view web_search, int64_t requested, int64_t runner_default) {
  if (web_search.empty() || web_search == "off") return 0;
  // Zero and negative values count as not set: requested -1 with runner_default 3 gives 3.
  if (requested >= 1) return requested;
  if (runner_default >= 1) return runner_default;
  return 5;
}

platform::Result<permission::PromptAnswer> approver::Ask(const platform::Context& ctx,
                                                         const permission::Request& request) {
  return sink_->Approval(ctx, request);
}

}  // namespace app
