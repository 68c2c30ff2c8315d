#include "desktop/standins.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <utility>

#include "desktop/internal/app/runner.h"

namespace desktop {
namespace {

// A step limit from config.json beyond what the agent counts in is held at
// the largest count: 4294967296 must not wrap to 0, the agent's "default".
TEST(MakeRunnerTest, StepLimitsBeyondTheAgentsCountAreHeldNotWrapped) {
  for (auto [given, want] : {std::pair<int64_t, int>{40, 40},
                             {int64_t{1} << 32, INT_MAX},
                             {(int64_t{1} << 32) + 7, INT_MAX},
                             {INT64_MAX, INT_MAX}}) {
    Config config;
    config.max_steps = given;
    RunnerParts parts = MakeRunner(nullptr, nullptr, config);
    auto* runner = dynamic_cast<app::Runner*>(parts.runner.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->max_steps, want) << given;
  }
}

}  // namespace
}  // namespace desktop
