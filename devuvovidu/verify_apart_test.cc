// A worker's failing check cannot be recorded as passing by a process an
// earlier command of its run left running: the run's bash command leaves a
// process that waits for the check's shell, traces it and rewrites its
// exit_group(1) to exit_group(0). In the run's shared sandbox that works
// (the control); as built the verify tool runs the check in a sandbox of its
// own with the shared one held, the process never sees it, and a failed
// check is recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devuvovidu/git.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/verify_tool.h"
#include "devuvovidu/worker_guard.h"
#include "devuvovidu/worker_job.h"
#include "devuvovidu/worker_job_testing.h"
#include "internal/boundary/confinement.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/workspace.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/status_tracer_testing.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;

std::string CommandArgs(std::string_view command) {
  platform::JsonWriter w;
  w.BeginObject().Key("command").String(command).EndObject();
  return w.Take();
}

class WorkerVerifyApartTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the tracer rewrites x86_64 registers";
#endif
    if (!boundary::CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    ASSERT_TRUE(Init().ok());
    platform::ForceSocketFilter(GetParam());
  }
  void TearDown() override {
    platform::ForceSocketFilter(false);
    boundary::SetRunApartForTesting(true);
  }
};

TEST_P(WorkerVerifyApartTest, AFailedCheckIsRecordedFailedWhateverAnEarlierCommandLeftRunning) {
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "apart" : "in the shared sandbox");
    boundary::SetRunApartForTesting(apart);
    WorkerTrees trees;
    const std::string tree = trees.AddWorkerTree("api", "1712");
    ASSERT_TRUE(platform::WriteFile(tree + "/tracer.py", platform::TracerProgram(), 0644).ok());
    ASSERT_TRUE(
        platform::WriteFile(tree + "/wait_traced.py", platform::WaitTracedProgram(), 0644).ok());
    platform::Result<std::shared_ptr<boundary::Confinement>> confinement =
        workerConfinement(trees.store()->Root(), tree);
    ASSERT_TRUE(confinement.ok()) << confinement.error().text();
    platform::Result<tools::Workspace> ws = tools::NewWorkspace(tree);
    ASSERT_TRUE(ws.ok());
    auto bash = std::make_shared<tools::BashTool>(*ws);
    bash->WithEnvironment(workerEnvironment()).WithConfinement(*confinement);
    std::vector<Check> checks;
    verificationTool verify(bash, workerCheckRecorder(trees.store(), "api-1712", 1, &checks));

    platform::Result<tools::Result> left =
        bash->Execute(platform::Context(),
                      CommandArgs("python3 tracer.py marker && echo left by the run > left.txt"));
    ASSERT_TRUE(left.ok()) << left.error().text();
    ASSERT_FALSE(left->is_error) << left->content.at(0).text;

    platform::Result<tools::Result> ran = verify.Execute(
        platform::Context(), CommandArgs(": verification-under-test && cat left.txt && python3 "
                                         "wait_traced.py && echo tests FAILED && false"));
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_THAT(ran->content.at(0).text, HasSubstr("left by the run"));
    EXPECT_THAT(ran->content.at(0).text, HasSubstr("tests FAILED"));
    const std::string marker = platform::ReadFile(tree + "/marker").value_or("");
    if (!apart) {
      // The harm: the failing check is recorded as a pass.
      EXPECT_THAT(ran->content.at(0).text, HasSubstr("the tracer is in view"));
      EXPECT_THAT(ran->content.at(0).text, HasSubstr("Command exited 0."));
      EXPECT_FALSE(ran->is_error);
      EXPECT_TRUE(checks[0].passed);
      EXPECT_EQ(marker, "waiting\nrewrote 1\n");
    } else {
      EXPECT_THAT(ran->content.at(0).text, HasSubstr("no tracer in view"));
      EXPECT_THAT(ran->content.at(0).text, HasSubstr("Command exited 1."));
      EXPECT_TRUE(ran->is_error);
      EXPECT_FALSE(checks[0].passed);
      EXPECT_EQ(marker, "waiting\n");
    }
    boundary::SetRunApartForTesting(true);
  }
}

INSTANTIATE_TEST_SUITE_P(Boundary, WorkerVerifyApartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SocketFilter")
                                             : std::string("Landlock");
                         });

}  // namespace
}  // namespace devuvovidu
