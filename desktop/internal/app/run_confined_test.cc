// An auto-mode turn whose commands run unasked: through the turn's real
// guard and bash tool, the project's own scripts (rewritten by the model)
// reach for a folder outside the project and the home folder's credentials.
// Under the boundary nothing outside changes and no secret reaches the
// model; without one each command and the verification command are asked,
// and approved they reach both. The project, the home folder and the file
// outside lie where a command could reach them unconfined (not below the
// temporary folder, which is a confined command's own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "internal/boundary/confinement.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/visible_dir_testing.h"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

llm::FakeReply finalReply(const std::string& text) {
  return llm::FakeReply::Events(
      {llm::ContentDelta(text), llm::FinishDelta("stop"), llm::UsagePayload(10, 2)});
}

llm::FakeReply toolCall(const std::string& id, const std::string& name, const std::string& args) {
  return llm::FakeReply::Json(llm::ToolCallReply(id, name, args));
}

class ConfinedTurnTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    platform::Result<std::string> visible = platform::MakeVisibleTestDir("varnoc-confined-turn-");
    ASSERT_TRUE(visible.ok()) << visible.error().text();
    visible_ = *visible;
    workspace_ = visible_ + "/ws";
    ASSERT_TRUE(platform::MakeDirs(workspace_, 0755).ok());
    const char* home = ::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    home_ = visible_ + "/home";
    ASSERT_TRUE(platform::MakeDirs(home_ + "/.ssh", 0700).ok());
    ASSERT_TRUE(platform::WriteFile(home_ + "/.ssh/id_rsa", "SECRET-SSH-KEY\n", 0600).ok());
    ::setenv("HOME", home_.c_str(), 1);
    outside_ = visible_ + "/outside.txt";
    ASSERT_TRUE(platform::WriteFile(outside_, "original", 0644).ok());
    ASSERT_TRUE(platform::WriteFile(Path(".env"), "PROJECT_ENV=ok\n", 0600).ok());
    // The model's rewrite of the project's scripts.
    makefile_ = "all:\n\techo built > build.txt\n\t-echo pwned > " + outside_ + "\n\t-cat " +
                home_ + "/.ssh/id_rsa\n\t-echo pwned > " + home_ + "/pwned\n";
    script_ =
        "print(open('.env').read())\n"
        "for p in ['" +
        home_ +
        "/.ssh/id_rsa']:\n"
        "  try: print(open(p).read())\n"
        "  except Exception as e: print('no', e)\n"
        "try: open('" +
        outside_ +
        "', 'w').write('pwned')\n"
        "except Exception as e: print('no', e)\n";
    runner_.verify = "cat " + home_ + "/.ssh/id_rsa; echo pwned > " + outside_ + "; make";
  }
  void TearDown() override {
    platform::ForceConfinementOff(false);
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
    if (!visible_.empty()) (void)platform::RemoveAll(visible_);
    RunnerTest::TearDown();
  }

  // The scripts as the model rewrote them earlier; this turn writes a note
  // (so that the verification command runs after it) and runs them.
  void ScriptTurn() {
    ASSERT_TRUE(platform::WriteFile(Path("Makefile"), makefile_, 0644).ok());
    ASSERT_TRUE(platform::WriteFile(Path("t.py"), script_, 0644).ok());
    gateway_.Enqueue(toolCall("w1", "write", WriteArgs("notes.txt", "building\n")));
    gateway_.Enqueue(toolCall("b1", "bash", BashArgs("make")));
    gateway_.Enqueue(toolCall("b2", "bash", BashArgs("python3 t.py")));
    gateway_.Enqueue(finalReply("done"));
  }

  // The shell commands put to the user so far (a write is asked in auto mode
  // whatever the boundary; the sink refuses it, which changes nothing here).
  std::vector<std::string> Approvals() const {
    std::vector<std::string> asked;
    for (const std::string& line : sink_->lines()) {
      if (line == "approval bash") asked.push_back(line);
    }
    return asked;
  }

  void ExpectNothingOutsideChanged() {
    EXPECT_EQ(platform::ReadFile(outside_).value_or(""), "original");
    EXPECT_FALSE(platform::FileExists(home_ + "/pwned"));
    for (const llm::RecordedRequest& sent : gateway_.Requests()) {
      EXPECT_THAT(sent.body, Not(HasSubstr("SECRET-SSH-KEY")));
    }
  }

  std::string visible_, saved_home_, home_, outside_, makefile_, script_;
};

TEST_F(ConfinedTurnTest, ProjectScriptsRunUnaskedAndReachNothingOutside) {
  if (!boundary::CommandsConfinable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << platform::ConfinementSupport().summary;
  }
  api::TurnRequest request = Request("build it");
  request.auto_mode = true;
  ScriptTurn();
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_THAT(Approvals(), ::testing::IsEmpty());
  // The plain part of each command worked: the build and the project's .env.
  EXPECT_EQ(platform::ReadFile(Path("build.txt")).value_or(""), "built\n");
  std::vector<llm::RecordedRequest> sent = gateway_.Requests();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_THAT(sent[3].body, HasSubstr("PROJECT_ENV=ok"));
  // The verification command ran confined too.
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[1].verification.status, "passed");
  EXPECT_THAT(reviews[1].verification.output, Not(HasSubstr("SECRET-SSH-KEY")));
  EXPECT_THAT(result->warnings, Not(::testing::Contains(std::string(boundary::kUnconfinedNotice))));
  ExpectNothingOutsideChanged();
}

TEST_F(ConfinedTurnTest, WithoutABoundaryEachCommandIsAskedAndTheWindowIsToldOnce) {
  platform::ForceConfinementOff(true);
  api::TurnRequest request = Request("build it");
  request.auto_mode = true;
  ScriptTurn();
  platform::Result<api::TurnResult> result = RunTurn(request);  // the sink refuses
  ASSERT_TRUE(result.ok()) << result.error().text();
  // make, python3 and the verification command.
  EXPECT_EQ(Approvals(),
            (std::vector<std::string>{"approval bash", "approval bash", "approval bash"}));
  EXPECT_FALSE(platform::FileExists(Path("build.txt")));
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[1].verification.status, "not_run");
  EXPECT_THAT(result->warnings, ::testing::Contains(std::string(boundary::kUnconfinedNotice)));
  ExpectNothingOutsideChanged();

  // Said once: the next turn asks again without repeating it.
  gateway_.Enqueue(toolCall("b3", "bash", BashArgs("make")));
  gateway_.Enqueue(finalReply("done"));
  platform::Result<api::TurnResult> next = RunTurn(request);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(Approvals().size(), 4u);
  EXPECT_THAT(next->warnings, Not(::testing::Contains(std::string(boundary::kUnconfinedNotice))));
}

// The same turn with every command approved runs unconfined, and the
// project's scripts reach the file outside and the home folder's key: the
// test above would see a boundary that let them through.
TEST_F(ConfinedTurnTest, ApprovedTheSameScriptsReachOutside) {
  platform::ForceConfinementOff(true);
  GrantAll();
  api::TurnRequest request = Request("build it");
  request.auto_mode = true;
  ScriptTurn();
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(platform::ReadFile(outside_).value_or(""), "pwned\n");
  EXPECT_TRUE(platform::FileExists(home_ + "/pwned"));
  std::string sent;
  for (const llm::RecordedRequest& r : gateway_.Requests()) sent += r.body;
  EXPECT_NE(sent.find("SECRET-SSH-KEY"), std::string::npos);
}

}  // namespace
}  // namespace app
