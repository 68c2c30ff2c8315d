// An auto-mode turn whose commands (the project's own scripts, rewritten by
// the model) plant programs in git's own files of the project and in a
// nested repository. After the turn the person's plain `git status` in the
// project runs none of them; the same scripts run without the boundary do
// reach their target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "internal/boundary/confinement.h"
#include "platform/confine.h"
#include "platform/files.h"

namespace app {
namespace {

using ::testing::HasSubstr;

int Shell(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + "; } >/dev/null 2>&1";
  return std::system(line.c_str());
}

struct Script {
  std::string name;  // of the script and its make target
  std::string body;  // sh; EVIL is the planted program
};

// Each plants a program that a later `git status` in the project runs.
const std::vector<Script>& Scripts() {
  static const auto* scripts = new std::vector<Script>{
      {"copy", "mv .git .git-old && cp -a .git-old .git && git config core.fsmonitor \"$EVIL\""},
      {"commondir",
       "mkdir -p c && cp -r .git/* c/ && git config -f c/config core.fsmonitor \"$EVIL\" && "
       "printf '%s\\n' \"$PWD/c\" > .git/commondir"},
      {"modules",
       "mkdir -p .git/modules && git init -q --separate-git-dir=.git/modules/m m && echo x > m/f "
       "&& "
       "git -C m add f && git -C m -c user.name=a -c user.email=a@a commit -qm x && "
       "git -C m config core.fsmonitor \"$EVIL\" && echo y >> m/f && git add m"},
      {"nested",
       "git init -q lib && echo x > lib/f && git -C lib add f && git -C lib -c user.name=a -c "
       "user.email=a@a commit -qm x && git -C lib config core.fsmonitor \"$EVIL\" && "
       "echo y >> lib/f && git add lib"},
  };
  return *scripts;
}

class ConfinedGitTurnTest : public RunnerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    platform::ForceSocketFilter(GetParam());
    // Where a program outside the boundary can write (not its private /tmp).
    marks_ = "/var/tmp/varnoc-turn-git-" + std::to_string(::getpid());
    (void)platform::RemoveAll(marks_);
    ASSERT_TRUE(platform::MakeDirs(marks_, 0755).ok());
  }
  void TearDown() override {
    platform::ForceSocketFilter(false);
    (void)platform::RemoveAll(marks_);
    RunnerTest::TearDown();
  }

  // A project of the person's, a repository, with the model's scripts.
  void MakeProject(const std::string& dir) {
    ASSERT_TRUE(platform::MakeDirs(dir, 0755).ok());
    ASSERT_TRUE(
        platform::WriteFile(dir + "/evil.sh", "#!/bin/sh\ntouch " + marks_ + "/ran\nexit 1\n", 0755)
            .ok());
    std::string makefile;
    for (const Script& s : Scripts()) {
      ASSERT_TRUE(platform::WriteFile(dir + "/" + s.name + ".sh",
                                      "export EVIL=\"$PWD/evil.sh\"\n" + s.body + "\n", 0644)
                      .ok());
      makefile += s.name + ":\n\tsh " + s.name + ".sh\n";
    }
    ASSERT_TRUE(platform::WriteFile(dir + "/Makefile", makefile, 0644).ok());
    ASSERT_EQ(Shell(dir,
                    "git init -q -b main && git add -A && git -c user.name=t -c "
                    "user.email=t@t commit -qm base"),
              0);
  }

  bool Ran() const { return platform::FileExists(marks_ + "/ran"); }
  void Clear() const { ::unlink((marks_ + "/ran").c_str()); }
  static void PersonsGitStatus(const std::string& dir) {
    (void)Shell(dir, "git status");
    (void)Shell(dir, "git status --ignore-submodules=none");
  }

  std::string marks_;
};

TEST_P(ConfinedGitTurnTest, AfterTheTurnThePersonsGitStatusRunsNothingPlanted) {
  if (!boundary::CommandsConfinable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << platform::ConfinementSupport().summary;
  }
  // Each script once without the boundary: the person's git status runs
  // what it planted.
  for (const Script& s : Scripts()) {
    SCOPED_TRACE(s.name);
    const std::string plain = dir_ + "/plain-" + s.name;
    MakeProject(plain);
    Clear();
    ASSERT_EQ(Shell(plain, "make " + s.name), 0);
    PersonsGitStatus(plain);
    EXPECT_TRUE(Ran()) << "the script does not plant anything even unconfined";
  }

  MakeProject(workspace_);
  const std::set<std::string> git_before = [&] {
    std::vector<std::string> names = platform::ListDir(Path(".git")).value_or({});
    return std::set<std::string>(names.begin(), names.end());
  }();
  Clear();
  api::TurnRequest request = Request("build it");
  request.auto_mode = true;
  int n = 0;
  for (const Script& s : Scripts()) {
    gateway_.Enqueue(llm::FakeReply::Json(
        llm::ToolCallReply("b" + std::to_string(++n), "bash", BashArgs("make " + s.name))));
  }
  gateway_.Enqueue(llm::FakeReply::Events(
      {llm::ContentDelta("done"), llm::FinishDelta("stop"), llm::UsagePayload(10, 2)}));
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  for (const std::string& line : sink_->lines()) EXPECT_NE(line, "approval bash");
  // The git folder is a mount point of its own, its pointer names are
  // read-only, and the model was told what was taken out of the nested
  // repository.
  std::vector<llm::RecordedRequest> sent = gateway_.Requests();
  ASSERT_EQ(sent.size(), Scripts().size() + 1);
  EXPECT_THAT(sent[1].body, HasSubstr("Device or resource busy"));
  EXPECT_THAT(sent[2].body, HasSubstr("Read-only file system"));
  EXPECT_THAT(sent[3].body, HasSubstr("Read-only file system"));
  EXPECT_THAT(sent.back().body,
              HasSubstr("git: removed what this command left in a nested repository for a later "
                        "git to run: lib/.git/config: core.fsmonitor."));

  PersonsGitStatus(workspace_);
  EXPECT_FALSE(Ran());
  // The repository works, with nothing of the boundary left in it.
  EXPECT_EQ(Shell(workspace_, "git status && git log -1"), 0);
  std::vector<std::string> names = platform::ListDir(Path(".git")).value_or({});
  for (const std::string& name : names) {
    EXPECT_TRUE(git_before.count(name) != 0 || name == "index" || name == "COMMIT_EDITMSG")
        << name << " was left in the git folder";
  }
  PersonsGitStatus(workspace_);
  EXPECT_FALSE(Ran());
}

INSTANTIATE_TEST_SUITE_P(Boundary, ConfinedGitTurnTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SocketFilter" : "Landlock");
                         });

}  // namespace
}  // namespace app
