/*
 * Exercises the worker environment filter, the search for a program, gitCommand and checkpoint
 * against a real git in temporary folders. The git tests share a fixture whose home folder holds a
 * broken configuration, so they also prove that the user's settings are not read. Results are read
 * back with PlainGit rather than with the code under test. A repository must be initialised before
 * the first checkpoint.
 */
#include "devuvovidu/git.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/truncate.h"
#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(WorkerEnvironment, DropsSecretsAndKeepsTheRestInOrder) {
  struct Case {
    std::string entry;
    bool kept;
  } cases[] = {
      {"PATH=/usr/bin:/bin", true},
      {"HOME=/home/u", true},
      {"github_token=abc", false},  // lower case counts too
      {"MY_SECRET_THING=x", false},
      {"DB_PASSWORD=x", false},
      {"STRIPE_API_KEY=x", false},
      {"AWS_ACCESS_KEY_ID=x", false},
      {"SSH_PRIVATE_KEY=x", false},
      {"GORVANE_MODEL=x", false},
      {"QUARNEL_X=x", false},
      {"OPENAI_BASE=x", false},
      {"ANTHROPIC_URL=x", false},
      {"SSH_AUTH_SOCK=/tmp/s", false},
      {"NODE_TEST_CONTEXT=child", false},
      {"DATABASE_URL=postgres://u:p@h/db", false},
      {"KUBECONFIG=/home/u/.kube/config", false},
      {"GOOGLE_APPLICATION_CREDENTIALS=/k.json", false},
      {"MYSQL_PASSWD=x", false},
      {"REDIS_PASS=x", false},
      {"PASSAGE=x", true},            // "_PASS" only as an ending
      {"DATABASE_URL_HINT=x", true},  // exact names only
      {"LANG=C.UTF-8", true},
      {"EMPTY=", true},
      {"NOEQUALS", true},
  };
  // The expected list is built in the same pass as the input, so the comparison covers the order
  // as well as the choice of entries.
  std::vector<std::string> env, want;
  for (const Case& c : cases) {
    env.push_back(c.entry);
    if (c.kept) want.push_back(c.entry);
  }
  // The session bus is replaced by one that cannot be reached.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus");
  want.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null");
  EXPECT_EQ(workerEnvironmentOf(env), want);
}

// Four folders are offered and only the last one counts: the first is relative, the second does
// not exist, and the third holds a file of the right name that is not executable. With no usable
// folder, or no PATH at all, the answer is an empty string.
TEST(FindOnPath, SkipsRelativeAndMissingFolders) {
  TempProject p;
  p.Write("bin/tool", "#!/bin/sh\n");
  Chmod(p.Path("bin/tool"), 0755);
  p.Write("plain/tool", "not executable");
  EXPECT_EQ(FindOnPath("tool", {"PATH=relative:" + p.Path("nowhere") + ":" + p.Path("plain") + ":" +
                                p.Path("bin")}),
            p.Path("bin/tool"));
  EXPECT_EQ(FindOnPath("tool", {"PATH=" + p.Path("plain")}), "");
  EXPECT_EQ(FindOnPath("tool", {}), "");
}

class GitTest : public ::testing::Test {
 protected:
  BrokenGitHome home_;  // every command below would fail if it read ~/.gitconfig
  TempProject p_;
};

TEST_F(GitTest, ErrorsNameTheArgumentsAndCutTheOutput) {
  auto ok = gitCommand(platform::Context(), p_.root(), {"init", "-b", "baseline"});
  ASSERT_TRUE(ok.ok()) << ok.error().text();

  // git repeats the unknown name in its message, so 2000 characters push the output past the limit
  // of 1500. The arguments in front are not cut, which is why the expected size is the head plus
  // 1500 plus the note.
  const std::string name(2000, 'x');
  auto failed = gitCommand(platform::Context(), p_.root(), {"rev-parse", name});
  ASSERT_FALSE(failed.ok());
  const std::string head = "git rev-parse " + name + ": ";
  const std::string& text = failed.error().text();
  ASSERT_EQ(text.rfind(head, 0), 0u);
  EXPECT_EQ(text.size(), head.size() + 1500 + kTruncationNote.size());
  EXPECT_EQ(text.substr(text.size() - kTruncationNote.size()), kTruncationNote);
  EXPECT_THAT(text.substr(head.size(), 40), HasSubstr("fatal"));

  // Short output is kept whole.
  auto small = gitCommand(platform::Context(), p_.root(), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(small.ok());
  // The line break at the end shows that output in an error is not trimmed, unlike the result of a
  // successful command.
  EXPECT_EQ(small.error().text(), "git rev-parse --verify nope: fatal: Needed a single revision\n");
}

TEST_F(GitTest, WithoutGitTheTextEndsAfterTheArguments) {
  const char* old = std::getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer that getenv gave.
  std::string saved = old ? old : "";
  ::setenv("PATH", p_.root().c_str(), 1);
  auto r = gitCommand(platform::Context(), p_.root(), {"status", "--short"});
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is restored before this line, since a failed ASSERT leaves the test at once and the tests
  // after it would find no git.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "git status --short: ");
}

TEST_F(GitTest, ACancelledContextFailsAtOnce) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context());
  cancel();
  auto r = gitCommand(ctx, p_.root(), {"init"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(platform::ErrCanceled()));
  EXPECT_EQ(r.error().text(), "git init: ");
  // The missing folder proves that git was never started, not merely that its result was dropped.
  EXPECT_FALSE(platform::FileExists(p_.Path(".git")));
}

TEST_F(GitTest, NoHookRunsAndTheIdentityIsFixed) {
  ASSERT_TRUE(gitCommand(platform::Context(), p_.root(), {"init", "-b", "baseline"}).ok());
  // A hook that runs gives itself away twice: it leaves the file hook-ran behind, and its exit
  // status of 1 makes git abandon the commit when it is a pre-commit, commit-msg or
  // prepare-commit-msg hook. post-commit runs too late to stop anything, so only the file would
  // show it.
  const std::string hook = "#!/bin/sh\ntouch \"" + p_.Path("hook-ran") + "\"\nexit 1\n";
  // A hook where git looks by default, and one where a hooks path of "NUL"
  // would point on this platform: a folder of the work tree.
  for (const char* dir : {".git/hooks", "NUL"}) {
    for (const char* name : {"pre-commit", "commit-msg", "post-commit", "prepare-commit-msg"}) {
      std::string path = p_.Path(std::string(dir) + "/" + name);
      p_.Write(std::string(dir) + "/" + name, hook);
      Chmod(path, 0755);
    }
  }
  p_.Write("a.txt", "a\n");
  auto commit = checkpoint(platform::Context(), p_.root(), "first");
  ASSERT_TRUE(commit.ok()) << commit.error().text();
  EXPECT_FALSE(platform::FileExists(p_.Path("hook-ran")));
  EXPECT_EQ(commit->size(), 40u);
  // Author and committer are both checked, since git sets them separately.
  EXPECT_EQ(PlainGit(p_.root(), {"log", "-1", "--format=%an <%ae>|%cn <%ce>|%s"}),
            "Varnoc AI Team <team@varnoc.localhost>|Varnoc AI Team <team@varnoc.localhost>|first");
}

TEST_F(GitTest, CheckpointCommitsEverySourceFileIgnoredOrNot) {
  ASSERT_TRUE(gitCommand(platform::Context(), p_.root(), {"init", "-b", "baseline"}).ok());
  p_.Write(".gitignore", "*.log\nbuild/\n");
  for (int i = 0; i < 250; ++i) {
    // Of the 250 files, 50 go to the ignored build folder, 50 are ignored by their .log ending and
    // 150 are ordinary. Together with .gitignore that makes 251 paths, so the adds run in batches
    // of 100, 100 and 51 and a lost last batch would show in the count.
    std::string name = i % 5 == 0 ? "build/out" + std::to_string(i) + ".txt"
                                  : "src/f" + std::to_string(i) + (i % 5 == 1 ? ".log" : ".txt");
    p_.Write(name, "file " + std::to_string(i) + "\n");
  }
  // Left out by the source listing, not by .gitignore, which does not name this folder.
  p_.Write("node_modules/pkg/index.js", "skipped\n");
  auto first = checkpoint(platform::Context(), p_.root(), "Team task api: passed");
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::string listed = PlainGit(p_.root(), {"ls-tree", "-r", "--name-only", "HEAD"});
  std::vector<std::string> names = platform::Split(listed, "\n");
  EXPECT_EQ(names.size(), 251u);  // 250 files and .gitignore
  EXPECT_THAT(listed, HasSubstr("build/out0.txt"));
  EXPECT_THAT(listed, HasSubstr("src/f1.log"));
  EXPECT_THAT(listed, ::testing::Not(HasSubstr("node_modules")));

  // Deletions are recorded; an unchanged tree still commits.
  ASSERT_TRUE(platform::RemoveAll(p_.Path("src/f2.txt")).ok());
  auto second = checkpoint(platform::Context(), p_.root(), "Preserve interrupted task api");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_NE(*second, *first);
  // Exactly one line: the deletion is recorded and no other file changed between the two commits.
  EXPECT_EQ(PlainGit(p_.root(), {"diff", "--name-status", *first, *second}), "D\tsrc/f2.txt");
  auto third = checkpoint(platform::Context(), p_.root(), "again");
  ASSERT_TRUE(third.ok());
  // Nothing changed since the second checkpoint, yet a new commit exists, as its parent and
  // message differ.
  EXPECT_NE(*third, *second);
}

}  // namespace
}  // namespace devuvovidu
