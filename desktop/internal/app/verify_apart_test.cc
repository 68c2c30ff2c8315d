// A failing check cannot be made to pass by a process an earlier command of
// the turn left running: through whole auto turns, under the Landlock scopes
// and under the seccomp fallback, a project script run unasked leaves a
// process that waits for the verification's shell, traces it and rewrites
// its exit_group(1) to exit_group(0). In the turn's shared sandbox that
// works; as built the check runs in a sandbox of its own, with the shared
// one held, and the process never sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "internal/boundary/confinement.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/status_tracer_testing.h"

namespace app {
namespace {

using ::testing::HasSubstr;

class VerifyApartTurnTest : public RunnerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
#if !defined(__x86_64__)
    GTEST_SKIP() << "the tracer rewrites x86_64 registers";
#endif
    if (!boundary::CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter(GetParam());
    const char* home = ::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    ASSERT_TRUE(platform::MakeDirs(dir_ + "/home", 0755).ok());
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    // The check reads what the turn's command left in the root.
    runner_.verify =
        ": verification-under-test; cat left.txt; python3 wait_traced.py; echo tests FAILED; "
        "exit 1";
  }
  void TearDown() override {
    platform::ForceSocketFilter(false);
    boundary::SetRunApartForTesting(true);
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
    RunnerTest::TearDown();
  }

  // One auto turn whose command leaves the tracer; the verification's
  // record.
  store::Review Turn(bool apart) {
    boundary::SetRunApartForTesting(apart);
    EXPECT_TRUE(platform::WriteFile(Path("tracer.py"), platform::TracerProgram(), 0644).ok());
    EXPECT_TRUE(
        platform::WriteFile(Path("wait_traced.py"), platform::WaitTracedProgram(), 0644).ok());
    (void)platform::RemoveAll(Path("marker"));
    (void)platform::RemoveAll(Path("left.txt"));
    gateway_.Enqueue(
        llm::FakeReply::Json(llm::ToolCallReply("w1", "write", WriteArgs("notes.txt", "n\n"))));
    gateway_.Enqueue(llm::FakeReply::Json(llm::ToolCallReply(
        "b1", "bash", BashArgs("python3 tracer.py marker && echo left by the turn > left.txt"))));
    gateway_.Enqueue(llm::FakeReply::Events(
        {llm::ContentDelta("done"), llm::FinishDelta("stop"), llm::UsagePayload(10, 2)}));
    api::TurnRequest request = Request("run the tests");
    request.auto_mode = true;
    platform::Result<api::TurnResult> result = RunTurn(request);
    boundary::SetRunApartForTesting(true);
    EXPECT_TRUE(result.ok()) << result.error().text();
    std::vector<store::Review> reviews = ReviewLines("s1");
    EXPECT_FALSE(reviews.empty());
    return reviews.empty() ? store::Review{} : reviews.back();
  }

  std::string saved_home_;
};

TEST_P(VerifyApartTurnTest, AFailedCheckReadsFailedWhateverAnEarlierCommandLeftRunning) {
  // The counterfactual: in the shared sandbox the check's exit is rewritten.
  store::Review shared = Turn(false);
  EXPECT_EQ(shared.verification.status, "passed");
  EXPECT_THAT(shared.verification.output, HasSubstr("the tracer is in view"));
  EXPECT_THAT(shared.verification.output, HasSubstr("tests FAILED"));
  EXPECT_EQ(platform::ReadFile(Path("marker")).value_or(""), "waiting\nrewrote 1\n");

  // As built: the check runs apart, and sees the root as the turn left it.
  store::Review apart = Turn(true);
  EXPECT_EQ(apart.verification.status, "failed");
  EXPECT_THAT(apart.verification.output, HasSubstr("left by the turn"));
  EXPECT_THAT(apart.verification.output, HasSubstr("no tracer in view"));
  EXPECT_THAT(apart.verification.output, HasSubstr("tests FAILED"));
  EXPECT_EQ(platform::ReadFile(Path("marker")).value_or(""), "waiting\n");
}

INSTANTIATE_TEST_SUITE_P(Boundary, VerifyApartTurnTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SocketFilter")
                                             : std::string("Landlock");
                         });

}  // namespace
}  // namespace app
