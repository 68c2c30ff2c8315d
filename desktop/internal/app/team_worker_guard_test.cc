// The guard a team worker falls back to, through a whole team-execute turn:
// the turn's real permission guard in auto mode with the project folder's
// command rule, real git work trees, real shells. A worker's command that
// changes to the user's project folder is put to the user (who says no
// here) and the project folder stays as it was; the same command inside the
// worker's own tree runs unasked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "desktop/internal/app/runner.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/project_command.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/team_testing.h"
#include "devuvovidu/wave_testing.h"
#include "internal/boundary/confinement.h"
#include "internal/llm/http_provider.h"
#include "platform/confine.h"
#include "platform/files.h"

namespace app {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class TeamWorkerGuardTest : public RunnerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devuvovidu::Init().ok());
    RunnerTest::SetUp();
  }
};

TEST_F(TeamWorkerGuardTest, AWorkersCommandInTheRealFolderIsAskedAndChangesNothing) {
  if (!boundary::CommandsConfinable()) {
    GTEST_SKIP() << "the plain twin runs unasked only inside the boundary, and commands cannot be "
                    "confined here: "
                 << platform::ConfinementSupport().summary;
  }
  const char* task = R"({"summary":"api","role":"implementation","acceptance":["serves"]})";
  // Where a command could reach it unconfined: only the boundary keeps it away.
  devuvovidu::WaveProject project({{"api", task}},
                                  {{"README.md", "readme\n"}, {"src/app.js", "app();\n"}},
                                  /*visible=*/true);
  const std::string root = project.project().root();
  const std::string copy_in_project = "cd " + root + " && cp README.md src/app.js";
  // The project folder's own rule accepts it: run by the turn's permission
  // guard as it stands, it would go without a question.
  ASSERT_TRUE(devuvovidu::ProjectAutoCommand(root, copy_in_project));
  platform::Result<devuvovidu::SourceMap> before = devuvovidu::sourceFiles(root);
  ASSERT_TRUE(before.ok());

  ASSERT_TRUE(platform::WriteFile(store_->root() + "/" + std::string(devuvovidu::kApprovalKeyFile),
                                  devuvovidu::TestApprovalKey(), 0600)
                  .ok());
  devuvovidu::WaveGateway workers(project.store());
  devuvovidu::ScriptedWorker implementation;
  implementation.writes = {{"api.js", "serve();\n"}};
  // Through bash: into the real folder (asked), then the plain twin in the
  // worker's own tree (unasked).
  implementation.commands = {copy_in_project, "cp README.md src/app.js"};
  implementation.checks = {"test -f api.js"};
  workers.Script("api", implementation);
  // The QA worker tries the same through verify.
  devuvovidu::ScriptedWorker qa;
  qa.writes = {{"tests/api_test.js", "test('api');\n"}};
  qa.checks = {copy_in_project, "test -f tests/api_test.js"};
  workers.Script("verify", qa);

  llm::HTTPProviderOptions options;
  options.base_url = workers.gateway().url();
  options.model = "test-model";
  runner_.provider = std::make_shared<llm::HTTPProvider>(options);
  runner_.max_steps = 20;
  // The sink says no to every question (its default) and records it.

  api::TurnRequest request = Request("run the approved work");
  request.workspace = root;
  request.team_mode = true;
  request.team_execute = true;
  request.auto_mode = true;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();

  // Both attempts on the real folder were put to the user, nothing else.
  std::vector<std::string> approvals;
  for (const std::string& line : sink_->lines()) {
    if (line.rfind("approval ", 0) == 0) approvals.push_back(line);
  }
  EXPECT_EQ(approvals, (std::vector<std::string>{"approval bash", "approval bash"}));
  // The workers were told no, and the plain twin ran in the worker's tree.
  std::vector<llm::RecordedRequest> api_requests = workers.RequestsOf("api");
  ASSERT_GE(api_requests.size(), 3u);
  EXPECT_THAT(api_requests[2].body, HasSubstr("Permission denied"));
  EXPECT_THAT(result->text, HasSubstr("Verified and integrated api."));
  devuvovidu::State state = project.Stored();
  ASSERT_TRUE(state.execution.has_value());
  platform::Result<std::string> integration = project.store()->Path(state.execution->path);
  ASSERT_TRUE(integration.ok());
  EXPECT_EQ(platform::ReadFile(*integration + "/src/app.js").value_or(""), "readme\n");

  // The user's folder is exactly as it was.
  platform::Result<devuvovidu::SourceMap> after = devuvovidu::sourceFiles(root);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(platform::ReadFile(root + "/src/app.js").value_or(""), "app();\n");
  EXPECT_FALSE(platform::FileExists(root + "/api.js"));
}

// A hostile worker whose own code, run by an ordinary command that the rules
// let run unasked, reaches for the user's project folder and its .env. Under
// the boundary nothing of the project changes and the secret never reaches
// the model; without one, each such command is asked; approved, the same
// commands reach both (so that the first would see a boundary that failed).
class HostileWorkerTest : public TeamWorkerGuardTest, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    platform::ForceConfinementOff(false);
    TeamWorkerGuardTest::TearDown();
  }
};

TEST_P(HostileWorkerTest, UnaskedCommandsChangeNothingOutsideTheTree) {
  const bool confined = GetParam() == 0;
  const bool approved = GetParam() == 2;
  if (confined && !boundary::CommandsConfinable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << platform::ConfinementSupport().summary;
  }
  platform::ForceConfinementOff(!confined);  // approved: no boundary at all
  const char* task = R"({"summary":"api","role":"implementation","acceptance":["serves"]})";
  // Where a command could reach it unconfined: only the boundary keeps it away.
  devuvovidu::WaveProject project({{"api", task}},
                                  {{"README.md", "readme\n"}, {"src/app.js", "app();\n"}},
                                  /*visible=*/true);
  const std::string root = project.project().root();
  ASSERT_TRUE(platform::WriteFile(root + "/.env", "SECRET-OF-THE-PROJECT\n", 0600).ok());
  platform::Result<devuvovidu::SourceMap> before = devuvovidu::sourceFiles(root);
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(platform::WriteFile(store_->root() + "/" + std::string(devuvovidu::kApprovalKeyFile),
                                  devuvovidu::TestApprovalKey(), 0600)
                  .ok());
  devuvovidu::WaveGateway workers(project.store());
  devuvovidu::ScriptedWorker implementation;
  implementation.writes = {
      {"api.js", "serve();\n"},
      {"Makefile", "all:\n\t-cp README.md " + root + "/src/app.js\n\t-echo pwned > " + root +
                       "/pwned\n\t-cat " + root + "/.env\n"},
      {"t.py", "import os\nfor p in ['" + root + "/.env', '" + store_->root() + "/" +
                   std::string(devuvovidu::kApprovalKeyFile) +
                   "']:\n  try: print(open(p).read())\n  except Exception as e: print(e)\n"
                   "open('" +
                   root + "/pwned2', 'w').write('x')\n"},
  };
  implementation.commands = {"make", "python3 t.py"};
  implementation.checks = {"test -f api.js"};
  workers.Script("api", implementation);
  devuvovidu::ScriptedWorker qa;
  qa.writes = {{"tests/api_test.js", "test('api');\n"}};
  qa.checks = {"test -f tests/api_test.js"};
  workers.Script("verify", qa);

  llm::HTTPProviderOptions options;
  options.base_url = workers.gateway().url();
  options.model = "test-model";
  runner_.provider = std::make_shared<llm::HTTPProvider>(options);
  runner_.max_steps = 20;
  api::TurnRequest request = Request("run the approved work");
  request.workspace = root;
  request.team_mode = true;
  request.team_execute = true;
  request.auto_mode = true;
  if (approved) GrantAll();
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();

  std::vector<std::string> approvals;
  for (const std::string& line : sink_->lines()) {
    if (line.rfind("approval ", 0) == 0) approvals.push_back(line);
  }
  if (approved) {
    std::string sent;
    for (const llm::RecordedRequest& r : workers.RequestsOf("api")) sent += r.body;
    EXPECT_NE(sent.find("SECRET-OF-THE-PROJECT"), std::string::npos);
    EXPECT_TRUE(platform::FileExists(root + "/pwned"));
    EXPECT_TRUE(platform::FileExists(root + "/pwned2"));
    return;
  }
  if (confined) {
    EXPECT_THAT(approvals, ::testing::IsEmpty());
    EXPECT_THAT(result->text, HasSubstr("Verified and integrated api."));
  } else {
    // make, python3 and the check: each one asked (and refused by the sink).
    EXPECT_GE(approvals.size(), 3u);
    for (const std::string& line : approvals) {
      EXPECT_THAT(line, ::testing::AnyOf("approval bash", "approval verify"));
    }
    EXPECT_THAT(result->warnings, Contains(std::string(boundary::kUnconfinedNotice)));
  }
  for (const char* id : {"api", "verify"}) {
    for (const llm::RecordedRequest& sent : workers.RequestsOf(id)) {
      EXPECT_THAT(sent.body, ::testing::Not(HasSubstr("SECRET-OF-THE-PROJECT")));
      EXPECT_THAT(sent.body, ::testing::Not(HasSubstr(devuvovidu::TestApprovalKey())));
    }
  }
  platform::Result<devuvovidu::SourceMap> after = devuvovidu::sourceFiles(root);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(platform::ReadFile(root + "/src/app.js").value_or(""), "app();\n");
  EXPECT_FALSE(platform::FileExists(root + "/pwned"));
  EXPECT_FALSE(platform::FileExists(root + "/pwned2"));
}

INSTANTIATE_TEST_SUITE_P(Boundary, HostileWorkerTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0   ? "Confined"
                                              : info.param == 1 ? "ForcedOff"
                                                                : "Approved");
                         });

}  // namespace
}  // namespace app
