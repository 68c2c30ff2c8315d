// A team-execute turn end to end: an approved flexible plan in the project's
// team state, real git work trees, workers scripted through a fake gateway
// and the runner's own approved execution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "desktop/internal/app/runner.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/team_testing.h"
#include "devuvovidu/wave_testing.h"
#include "internal/llm/http_provider.h"
#include "platform/files.h"

namespace app {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

devuvovidu::ScriptedWorker Writes(std::string path, std::string content) {
  devuvovidu::ScriptedWorker w;
  w.checks = {"test -f " + path};
  w.writes = {{std::move(path), std::move(content)}};
  return w;
}

class TeamExecuteTest : public RunnerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devuvovidu::Init().ok());
    RunnerTest::SetUp();
  }
};

TEST_F(TeamExecuteTest, ApprovedWorkRunsWithoutAModelCallOfTheCoordinator) {
  // Text, not a pointer: two pointers in braces would also read as a range
  // of a list, which makes the call ambiguous for g++.
  const std::string task = R"({"summary":"api","role":"implementation","acceptance":["serves"]})";
  devuvovidu::WaveProject project({{"api", task}});
  // The plan was approved under this installation's key.
  ASSERT_TRUE(platform::WriteFile(store_->root() + "/" + std::string(devuvovidu::kApprovalKeyFile),
                                  devuvovidu::TestApprovalKey(), 0600)
                  .ok());
  devuvovidu::WaveGateway workers(project.store());
  workers.Script("api", Writes("api.js", "serve();\n"));
  workers.Script("verify", Writes("tests/api_test.js", "test('api');\n"));
  llm::HTTPProviderOptions options;
  options.base_url = workers.gateway().url();
  options.model = "test-model";
  runner_.provider = std::make_shared<llm::HTTPProvider>(options);
  runner_.max_steps = 20;
  GrantAll();

  api::TurnRequest request = Request("run the approved work");
  request.workspace = project.project().root();
  request.team_mode = true;
  request.team_execute = true;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->error, "");
  EXPECT_THAT(result->text, HasSubstr("Verified and integrated api.\n"));
  EXPECT_THAT(result->text, HasSubstr("All tasks passed."));
  EXPECT_EQ(result->steps, 0);
  EXPECT_EQ(result->tool_calls, 2);
  EXPECT_THAT(sink_->lines(), Contains("delta " + result->text));
  EXPECT_THAT(sink_->lines(), Contains(R"(tool team {"action":"run","ids":["api"]})"));

  store::Project turn_project = *store_->Project(project.project().root());
  std::vector<store::Review> reviews = *turn_project.Reviews("s1");
  // The turn's latest record.
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0].status, "completed");
  EXPECT_EQ(reviews[0].verification.status, "passed");
  EXPECT_EQ(reviews[0].summary.tool_calls, 2);
  // Nothing reaches the project folder before the user's release approval.
  EXPECT_FALSE(platform::FileExists(project.project().Path("api.js")));
}

}  // namespace
}  // namespace app
