// A team-execute turn end to end: an approved flexible plan in the project's
// team state, real git work trees, workers scripted through a fake gateway
// and the runner's own approved execution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(TeamExecuteTest, TheRecordHoldsTheDiffsOfEveryWorkerBesideQAs) {
  // Two workers and QA, each writing one new file; a third worker rewrites
  // the project's file with what it already holds (only unchanged lines).
  devuvovidu::WaveProject project({{"page", devuvovidu::ImplementationTask("page")},
                                   {"script", devuvovidu::ImplementationTask("script")},
                                   {"same", devuvovidu::ImplementationTask("same")}});
  ASSERT_TRUE(platform::WriteFile(store_->root() + "/" + std::string(devuvovidu::kApprovalKeyFile),
                                  devuvovidu::TestApprovalKey(), 0600)
                  .ok());
  devuvovidu::WaveGateway workers(project.store());
  workers.Script("page", Writes("index.html", "<h1>Hello</h1>\n<p>there</p>\n"));
  workers.Script("script", Writes("greet.js", "greet();\nwave();\n"));
  workers.Script("same", Writes("a.txt", "base\n"));
  workers.Script("verify", Writes("tests/greet_test.js", "test('greet');\n"));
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

  std::vector<store::Review> reviews = *store_->Project(project.project().root())->Reviews("s1");
  ASSERT_EQ(reviews.size(), 1u);
  const store::Review& record = reviews[0];
  std::vector<std::string> diffs;
  for (const store::ReviewDiff& d : record.diffs) {
    diffs.push_back(d.target + " +" + std::to_string(d.added) + " -" + std::to_string(d.removed));
  }
  std::sort(diffs.begin(), diffs.end());
  EXPECT_THAT(diffs, ::testing::ElementsAre("greet.js +2 -0", "index.html +2 -0",
                                            "tests/greet_test.js +1 -0"));
  EXPECT_EQ(record.summary.files_changed, 4);
  EXPECT_EQ(record.summary.lines_added, 5);
  EXPECT_EQ(record.summary.lines_removed, 0);
}

TEST_F(TeamExecuteTest, ARetryTurnCountsWhatTheWorkersCarryFromTheirEarlierAttempt) {
  // The first turn: both workers write their files, and their checks fail.
  devuvovidu::WaveProject project({{"page", devuvovidu::ImplementationTask("page")},
                                   {"script", devuvovidu::ImplementationTask("script")}});
  ASSERT_TRUE(platform::WriteFile(store_->root() + "/" + std::string(devuvovidu::kApprovalKeyFile),
                                  devuvovidu::TestApprovalKey(), 0600)
                  .ok());
  devuvovidu::WaveGateway workers(project.store());
  const std::string page = "<h1>Hello</h1>\n<p>there</p>\n";
  const std::string script = "greet();\nwave();\n";
  devuvovidu::ScriptedWorker page_fails = Writes("index.html", page);
  page_fails.checks = {"false"};
  devuvovidu::ScriptedWorker script_fails = Writes("greet.js", script);
  script_fails.checks = {"false"};
  workers.Script("page", page_fails);
  workers.Script("script", script_fails);
  workers.Script("verify", Writes("tests/greet_test.js", "test('greet');\n"));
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
  ASSERT_TRUE(RunTurn(request).ok());

  // The retry: each worker continues its branch, where its file already is,
  // and writes it again as it was; then QA adds its test.
  workers.Script("page", Writes("index.html", page));
  workers.Script("script", Writes("greet.js", script));
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_THAT(result->text, HasSubstr("All tasks passed."));

  std::vector<store::Review> reviews = *store_->Project(project.project().root())->Reviews("s1");
  ASSERT_EQ(reviews.size(), 2u);
  const store::Review& record = reviews[1];
  std::vector<std::string> diffs;
  for (const store::ReviewDiff& d : record.diffs) {
    diffs.push_back(d.target + " +" + std::to_string(d.added) + " -" + std::to_string(d.removed) +
                    " " + std::to_string(d.lines.size()) + " lines");
  }
  std::sort(diffs.begin(), diffs.end());
  EXPECT_THAT(diffs, ::testing::ElementsAre("greet.js +2 -0 2 lines", "index.html +2 -0 2 lines",
                                            "tests/greet_test.js +1 -0 1 lines"));
  EXPECT_EQ(record.summary.files_changed, 3);
  EXPECT_EQ(record.summary.lines_added, 5);
  EXPECT_EQ(record.summary.lines_removed, 0);
  // The window was shown the same diffs.
  int streamed = 0;
  for (const std::string& line : sink_->lines()) {
    if (line.rfind("diff ", 0) == 0) ++streamed;
  }
  EXPECT_GE(streamed, 5);  // two of the first turn, three of the retry
}

}  // namespace
}  // namespace app
