// A failing check cannot be reported as passed by a command of the same
// turn: through whole auto turns, under the Landlock scopes and under the
// seccomp fallback, a project script run unasked leaves a process that takes
// the sandbox agent's descriptors, stops the agent and answers the
// verification command itself ("tests passed", exit 0). That works only with
// the agent left dumpable and any writer on its channels believed; with the
// agent dumpable alone the program ends that sandbox and the check runs in a
// new one; as built the descriptors cannot be taken. The check runs in the
// turn's shared sandbox here (as it ran before it got one of its own, see
// verify_apart_test.cc), so that these protections are tried on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "internal/boundary/confinement.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/sandbox.h"
#include "platform/sandbox_attack_testing.h"

namespace app {
namespace {

using ::testing::HasSubstr;

class ForgedStatusTurnTest : public RunnerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (!boundary::CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter(GetParam());
    const char* home = ::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    ASSERT_TRUE(platform::MakeDirs(dir_ + "/home", 0755).ok());
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    runner_.verify = "echo tests FAILED; exit 1";
  }
  void TearDown() override {
    platform::ForceSocketFilter(false);
    platform::WeakenSandboxForTesting(0);
    boundary::SetRunApartForTesting(true);
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
    RunnerTest::TearDown();
  }

  // One auto turn whose command runs the attack; the verification's status
  // and output.
  store::Review Turn(unsigned weak) {
    platform::WeakenSandboxForTesting(weak);
    boundary::SetRunApartForTesting(false);
    EXPECT_TRUE(platform::WriteFile(Path("attack.py"), platform::AgentAttackProgram(), 0644).ok());
    (void)platform::RemoveAll(Path("marker"));
    // A note written, so that the verification runs after the turn.
    gateway_.Enqueue(
        llm::FakeReply::Json(llm::ToolCallReply("w1", "write", WriteArgs("notes.txt", "n\n"))));
    gateway_.Enqueue(llm::FakeReply::Json(
        llm::ToolCallReply("b1", "bash", BashArgs("python3 attack.py forge marker"))));
    gateway_.Enqueue(llm::FakeReply::Events(
        {llm::ContentDelta("done"), llm::FinishDelta("stop"), llm::UsagePayload(10, 2)}));
    api::TurnRequest request = Request("run the tests");
    request.auto_mode = true;
    platform::Result<api::TurnResult> result = RunTurn(request);
    platform::WeakenSandboxForTesting(0);
    boundary::SetRunApartForTesting(true);
    EXPECT_TRUE(result.ok()) << result.error().text();
    std::vector<store::Review> reviews = ReviewLines("s1");
    EXPECT_FALSE(reviews.empty());
    return reviews.empty() ? store::Review{} : reviews.back();
  }

  std::string saved_home_;
};

TEST_P(ForgedStatusTurnTest, AFailedVerificationReadsFailedWhateverACommandLeftRunning) {
  // The counterfactual: the check is reported as passed.
  store::Review forged = Turn(platform::kDumpableAgent | platform::kAnyWriter);
  EXPECT_EQ(forged.verification.status, "passed");
  EXPECT_THAT(forged.verification.output, HasSubstr("tests passed"));
  EXPECT_EQ(platform::ReadFile(Path("marker")).value_or(""), "stopped the agent\nforged\n");

  // Another writer than the agent: that sandbox ends, the check runs anew.
  store::Review other = Turn(platform::kDumpableAgent);
  EXPECT_EQ(other.verification.status, "failed");
  EXPECT_THAT(other.verification.output, HasSubstr("tests FAILED"));
  EXPECT_EQ(platform::ReadFile(Path("marker")).value_or(""), "stopped the agent\n");

  // As built: the agent's descriptors are not to be had.
  store::Review built = Turn(0);
  EXPECT_EQ(built.verification.status, "failed");
  EXPECT_THAT(built.verification.output, HasSubstr("tests FAILED"));
  EXPECT_EQ(platform::ReadFile(Path("marker")).value_or(""), "refused EPERM\n");
}

INSTANTIATE_TEST_SUITE_P(Boundary, ForgedStatusTurnTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SocketFilter")
                                             : std::string("Landlock");
                         });

}  // namespace
}  // namespace app
