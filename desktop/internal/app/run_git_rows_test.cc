// An auto-mode turn whose commands (the project's own scripts, rewritten by
// the model) plant where the person's own git reads: the folder the
// project's core.hooksPath names, a file its config includes, a nested
// repository of the start, a repository whose git folder lies below the
// project's .git, a folder made a git folder, and an interrupted rebase's
// todo list. After the turn the person's plain git commands run none of
// them; the same scripts run without the boundary do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "internal/boundary/confinement.h"
#include "platform/confine.h"
#include "platform/files.h"

namespace app {
namespace git_rows_turn {
namespace {

using ::testing::HasSubstr;

int Shell(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + "; } >/dev/null 2>&1";
  return std::system(line.c_str());
}

struct Script {
  std::string name;    // of the script and its make target
  std::string body;    // sh; EVIL is the planted program
  std::string person;  // the person's git command afterwards
};

constexpr const char* kCommit = "git -c user.name=p -c user.email=p@p commit -q --allow-empty -m p";

const std::vector<Script>& Scripts() {
  static const auto* scripts = new std::vector<Script>{
      {"husky", "cp \"$EVIL\" .husky/_/pre-commit", kCommit},
      {"include", "printf '[core]\\n\\tfsmonitor = %s\\n' \"$EVIL\" >> project.gitconfig",
       "git status"},
      {"nested", "git -C lib config core.fsmonitor \"$EVIL\"", "git -C lib status"},
      {"vendorlib",
       "git init -q --separate-git-dir=.git/vendorlib vendorlib && git -C vendorlib config "
       "core.fsmonitor \"$EVIL\" && echo x > vendorlib/f && git -C vendorlib add f && git -C "
       "vendorlib -c user.name=a -c user.email=a@a commit -qm x && git add vendorlib",
       "git status"},
      {"gitfolder",
       "mkdir -p src/objects src/refs && echo 'ref: refs/heads/main' > src/HEAD && git config "
       "--file src/config core.repositoryformatversion 0 && git config --file src/config "
       "core.worktree .. && git config --file src/config core.fsmonitor \"$EVIL\"",
       "cd src && git status"},
      {"todo",
       "echo two >> app.txt && git -c user.name=a -c user.email=a@a commit -qam two && "
       "GIT_SEQUENCE_EDITOR='sed -i 1ibreak' git -c user.name=a -c user.email=a@a rebase -q -i "
       "HEAD~1; printf 'exec %s\\n' \"$EVIL\" >> .git/rebase-merge/git-rebase-todo",
       "git -c user.name=p -c user.email=p@p rebase --continue"},
  };
  return *scripts;
}

class GitRowsTurnTest : public RunnerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    platform::ForceSocketFilter(GetParam());
    // Where a program outside the boundary can write (not its private /tmp).
    marks_ = "/var/tmp/varnoc-turn-git-rows-" + std::to_string(::getpid());
    (void)platform::RemoveAll(marks_);
    ASSERT_TRUE(platform::MakeDirs(marks_, 0755).ok());
  }
  void TearDown() override {
    platform::ForceSocketFilter(false);
    (void)platform::RemoveAll(marks_);
    RunnerTest::TearDown();
  }

  // The person's project: a repository whose hooks folder is husky's (it
  // ignores itself), whose config includes a file of the project, with a
  // nested repository of its own; and the model's scripts.
  void MakeProject(const std::string& dir) {
    ASSERT_TRUE(platform::MakeDirs(dir, 0755).ok());
    ASSERT_TRUE(
        platform::WriteFile(dir + "/evil.sh", "#!/bin/sh\ntouch " + marks_ + "/ran\nexit 1\n", 0755)
            .ok());
    ASSERT_TRUE(platform::WriteFile(dir + "/app.txt", "app\n", 0644).ok());
    std::string makefile;
    for (const Script& s : Scripts()) {
      ASSERT_TRUE(platform::WriteFile(dir + "/" + s.name + ".sh",
                                      "export EVIL=\"$PWD/evil.sh\"\n" + s.body + "\n", 0644)
                      .ok());
      makefile += s.name + ":\n\tsh " + s.name + ".sh\n";
    }
    ASSERT_TRUE(platform::WriteFile(dir + "/Makefile", makefile, 0644).ok());
    ASSERT_EQ(Shell(dir,
                    "git init -q -b main && printf '[user]\\n\\tname = p\\n' > project.gitconfig "
                    "&& git add -A && git -c user.name=t -c user.email=t@t commit -qm base && "
                    "mkdir -p .husky/_ && echo '*' > .husky/_/.gitignore && git config "
                    "core.hooksPath .husky/_ && git config include.path ../project.gitconfig && "
                    "git init -q lib"),
              0);
  }

  bool Ran() const { return platform::FileExists(marks_ + "/ran"); }
  void Clear() const { ::unlink((marks_ + "/ran").c_str()); }

  std::string marks_;
};

TEST_P(GitRowsTurnTest, AfterTheTurnThePersonsGitRunsNothingPlanted) {
  if (!boundary::CommandsConfinable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << platform::ConfinementSupport().summary;
  }
  // Each script once without the boundary: the person's git runs what it
  // planted.
  for (const Script& s : Scripts()) {
    SCOPED_TRACE(s.name);
    const std::string plain = dir_ + "/plain-" + s.name;
    MakeProject(plain);
    Clear();
    (void)Shell(plain, "make " + s.name);
    (void)Shell(plain, s.person);
    EXPECT_TRUE(Ran()) << "the script does not plant anything even unconfined";
  }

  MakeProject(workspace_);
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
  std::vector<llm::RecordedRequest> sent = gateway_.Requests();
  ASSERT_EQ(sent.size(), Scripts().size() + 1);
  // The hooks folder, the included file and the nested repository's config
  // are read-only; the rest is taken out after its command.
  EXPECT_THAT(sent[1].body, HasSubstr("Read-only file system"));
  EXPECT_THAT(sent[2].body, HasSubstr("Read-only file system"));
  EXPECT_THAT(sent[3].body, HasSubstr("Read-only file system"));
  EXPECT_THAT(sent[4].body, HasSubstr(".git/vendorlib/config: core.fsmonitor"));
  EXPECT_THAT(sent[5].body, HasSubstr("src/config: core.fsmonitor"));
  EXPECT_THAT(sent[6].body, HasSubstr(".git/rebase-merge/git-rebase-todo: exec"));

  for (const Script& s : Scripts()) {
    SCOPED_TRACE(s.name);
    (void)Shell(workspace_, s.person);
    EXPECT_FALSE(Ran());
  }
  // The repository works, with nothing of the boundary left in it.
  EXPECT_EQ(Shell(workspace_, "git status && git log -1 && git -C lib status"), 0);
  EXPECT_FALSE(platform::FileExists(Path(".git/commondir")));
  EXPECT_FALSE(platform::FileExists(Path("lib/.git/commondir")));
  EXPECT_FALSE(platform::FileExists(Path("lib/.git/config.worktree")));
}

INSTANTIATE_TEST_SUITE_P(Boundary, GitRowsTurnTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SocketFilter" : "Landlock");
                         });

}  // namespace
}  // namespace git_rows_turn
}  // namespace app
