/*
 * Checks the thinking and search settings by table and the fixed prompt text by rendering it. The
 * tables pin the fallbacks, and the prompt test pins the order of the sections.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/internal/app/runner.h"
#include "internal/assemble/system_prompt.h"

namespace app {
namespace {

TEST(NormaliseThinkingTest, Table) {
  struct Case {
    std::string in, out;
  };
  // Matching is exact: other capitals, as in "AUTO", or a leading space, as in " low", end in the
  // fallback "medium".
  std::vector<Case> cases = {{"low", "low"},         {"medium", "medium"}, {"high", "high"},
                             {"minimal", "minimal"}, {"auto", ""},         {"default", ""},
                             {"", "medium"},         {"AUTO", "medium"},   {"max", "medium"},
                             {" low", "medium"}};
  for (const Case& c : cases) EXPECT_EQ(normaliseThinking(c.in), c.out) << c.in;
}

TEST(SearchBudgetTest, Table) {
  struct Case {
    std::string mode;
    int64_t requested, runner_default, budget;
  };
  // A disabled search beats a request of 7. Otherwise the first value of at least 1 wins: 7 before
  // 3, then 3 for a request of 0, and 5 when neither is set.
  std::vector<Case> cases = {{"", 7, 3, 0},     {"off", 7, 3, 0},    {"auto", 0, 0, 5},
                             {"auto", 7, 3, 7}, {"always", 0, 3, 3}, {"always", -1, 0, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(searchBudget(c.mode, c.requested, c.runner_default), c.budget)
        << c.mode << " " << c.requested << " " << c.runner_default;
  }
}

TEST(PromptSettingsTest, FixedMaterial) {
  assemble::Config config = basePromptSettings();
  EXPECT_EQ(config.provider, "gateway");
  EXPECT_EQ(config.identity.size(), 224u);
  // Given in the reverse of the expected order, so the last check fails if rendering keeps
  // insertion order.
  config.guidance = {guidanceSection(), ordinaryModeSection()};
  std::string prompt = assemble::RenderSystem(config);
  // Identity first, the ordinary-mode section (500) before the guidance (1000).
  EXPECT_EQ(prompt.find("You are a coding agent"), 0u);
  EXPECT_LT(prompt.find("Vidoririre RIV Ezov is disabled"), prompt.find("Work in the workspace"));
}

}  // namespace
}  // namespace app
