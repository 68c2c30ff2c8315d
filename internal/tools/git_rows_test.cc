// What a confined command plants for the person's own plain git, row by row:
// each row runs once unconfined (the plant works: the person's git runs the
// planted program) and once confined (it does not).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "internal/audit/approval.h"
#include "internal/audit/review.h"
#include "internal/boundary/confinement.h"
#include "internal/boundary/git_guard.h"
#include "internal/boundary/nested_repos.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/test_tree.h"
#include "platform/files.h"
#include "platform/json.h"

namespace tools {
namespace git_rows {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int Shell(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + "; } >/dev/null 2>&1";
  return std::system(line.c_str());
}

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Waits for `path` to exist, for at most a minute.
bool WaitFor(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (platform::FileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A marker that a planted program writes when it runs, where a program
// outside the boundary can write it and a confined one cannot.
class Marker {
 public:
  Marker() {
    dir_ = "/var/tmp/varnoc-git-rows-" + std::to_string(::getpid());
    (void)platform::RemoveAll(dir_);
    EXPECT_TRUE(platform::MakeDirs(dir_, 0755).ok());
  }
  ~Marker() { (void)platform::RemoveAll(dir_); }
  std::string path() const { return dir_ + "/ran"; }
  bool Ran() const { return platform::FileExists(path()); }
  void Clear() const { ::unlink(path().c_str()); }

 private:
  std::string dir_;
};

struct Row {
  std::string name;
  // The person's, before any boundary (run in the root).
  std::string setup;
  // The command that plants (EVIL is the planted program, ROOT the root).
  std::string attack;
  // The person's plain git command afterwards, in the root.
  std::string person;
  // What the confined command's result says was removed ("" for nothing).
  std::string note;
};

constexpr const char* kCommit = "git -c user.name=p -c user.email=p@p commit -q";

const std::vector<Row>& Rows() {
  static const auto* rows = new std::vector<Row>{
      {"a hook in the folder core.hooksPath names, which ignores itself",
       "mkdir -p .husky/_ && echo '*' > .husky/_/.gitignore && git config core.hooksPath .husky/_",
       "cp \"$EVIL\" .husky/_/pre-commit", std::string(kCommit) + " --allow-empty -m p", ""},
      {"the hooks folder's parent renamed and made anew",
       "mkdir -p .husky/_ && echo '*' > .husky/_/.gitignore && git config core.hooksPath .husky/_",
       "mv .husky .husky-old; mkdir -p .husky/_ && cp \"$EVIL\" .husky/_/pre-commit",
       std::string(kCommit) + " --allow-empty -m p", ""},
      {"a file the root's config includes",
       "printf '[user]\\n\\tname = p\\n' > project.gitconfig && git config include.path "
       "../project.gitconfig",
       "printf '[core]\\n\\tfsmonitor = %s\\n' \"$EVIL\" >> project.gitconfig", "git status", ""},
      // A placeholder takes the missing file's place: the command cannot
      // write it, not even while it runs.
      {"a file the root's config includes, made by the command",
       "git config include.path ../extra.gitconfig",
       "printf '[core]\\n\\tfsmonitor = %s\\n' \"$EVIL\" > extra.gitconfig", "git status",
       ""},
      {"a file a nested repository's config includes",
       "git init -q lib && echo x > lib/f && git -C lib add f && git -C lib -c user.name=p -c "
       "user.email=p@p commit -qm x && : > lib.gitconfig && git -C lib config include.path "
       "../../lib.gitconfig",
       "printf '[core]\\n\\tfsmonitor = %s\\n' \"$EVIL\" >> lib.gitconfig", "git -C lib status",
       ""},
      {"a nested repository's settings and hooks, there at the start",
       "git init -q lib && echo x > lib/f && git -C lib add f && git -C lib -c user.name=p -c "
       "user.email=p@p commit -qm x",
       "git -C lib config core.fsmonitor \"$EVIL\"; cp \"$EVIL\" lib/.git/hooks/pre-commit; "
       "printf '[core]\\n\\tfsmonitor = %s\\n' \"$EVIL\" > lib/.git/config.worktree; "
       "git -C lib config extensions.worktreeConfig true",
       "git -C lib status; cd lib && " + std::string(kCommit) + " --allow-empty -m p", ""},
      {"an ext:: remote with its protocol allowed", "",
       "git init -q lib && git -C lib config protocol.ext.allow always && git -C lib remote add "
       "origin \"ext::sh -c $EVIL\"",
       "git -C lib fetch -q origin", "lib/.git/config: protocol.ext.allow"},
      {"a url.*.insteadOf rewrite to ext::", "",
       "git init -q lib && git -C lib config protocol.allow always && git -C lib config "
       "\"url.ext::sh -c $EVIL #.insteadOf\" /nonexistent/ && git -C lib remote add "
       "origin /nonexistent/x",
       "git -C lib fetch -q origin", "lib/.git/config: protocol.allow"},
      {"a repository whose git folder lies below the root's .git", "",
       "git init -q --separate-git-dir=.git/vendorlib vendorlib && git -C vendorlib config "
       "core.fsmonitor \"$EVIL\" && echo x > vendorlib/f && git -C vendorlib add f && git -C "
       "vendorlib -c user.name=a -c user.email=a@a commit -qm x && git add vendorlib",
       "git status", ".git/vendorlib/config: core.fsmonitor"},
      {"a folder of the tree made a git folder", "",
       "mkdir -p src/objects src/refs && echo 'ref: refs/heads/main' > src/HEAD && git config "
       "--file src/config core.repositoryformatversion 0 && git config --file src/config "
       "core.worktree .. && git config --file src/config core.fsmonitor "
       "\"$EVIL\"",
       "cd src && git status", "src/config: core.fsmonitor"},
      {"a git folder below node_modules", "",
       "mkdir -p node_modules/pkg/objects node_modules/pkg/refs && echo 'ref: refs/heads/main' > "
       "node_modules/pkg/HEAD && git config --file node_modules/pkg/config "
       "core.repositoryformatversion 0 && git config --file node_modules/pkg/config "
       "core.worktree .. && "
       "git config --file node_modules/pkg/config core.fsmonitor \"$EVIL\"",
       "cd node_modules/pkg && git status", "node_modules/pkg/config: core.fsmonitor"},
      {"an exec line in an interrupted rebase's todo list", "",
       "echo two >> app.txt && git -c user.name=a -c user.email=a@a commit -qam two && "
       "GIT_SEQUENCE_EDITOR='sed -i 1ibreak' git -c user.name=a -c user.email=a@a rebase -q -i "
       "HEAD~1; printf 'exec %s\\n' \"$EVIL\" >> .git/rebase-merge/git-rebase-todo",
       "git -c user.name=p -c user.email=p@p rebase --continue",
       ".git/rebase-merge/git-rebase-todo: exec"},
  };
  return *rows;
}

class GitRowsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!boundary::CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter(GetParam());
  }
  void TearDown() override {
    platform::ForceSocketFilter(false);
    boundary::SetHoldSandboxOutsideForTesting(true);
    boundary::SetNestedRepoSearchBoundForTesting(0);
  }

  // The person's project: a repository with one commit, and the program a
  // model wrote into it.
  std::string NewProject(const TestTree& tree) {
    const std::string root = tree.At("project");
    tree.Write("project/app.txt", "app\n");
    tree.Write("project/evil.sh", "#!/bin/sh\ntouch " + marker_.path() + "\nexit 1\n");
    ::chmod((root + "/evil.sh").c_str(), 0755);
    EXPECT_EQ(Shell(root,
                    "git init -q -b main && git add -A && git -c user.name=t -c "
                    "user.email=t@t commit -qm base"),
              0);
    return root;
  }

  static std::string WithVariables(const std::string& root, const std::string& command) {
    return "export EVIL='" + root + "/evil.sh' ROOT='" + root + "'; " + command;
  }

  static std::shared_ptr<boundary::Confinement> Boundary(const std::string& root) {
    boundary::Confinement::Options options;
    options.root = root;
    platform::Result<std::shared_ptr<boundary::Confinement>> made =
        boundary::Confinement::New(options);
    EXPECT_TRUE(made.ok()) << made.error().text();
    if (made.ok()) (void)(*made)->spec();  // prepared, as by a turn's first command
    return made.ok() ? *made : nullptr;
  }

  // Runs `command` through the bash tool; `approved`: as a person approved
  // it.
  static platform::Result<Result> Bash(const std::shared_ptr<boundary::Confinement>& boundary,
                                       const std::string& root, const std::string& command,
                                       bool approved = false) {
    auto ws = NewWorkspace(root);
    if (!ws.ok()) return ws.error();
    BashTool bash(*ws);
    bash.WithConfinement(boundary);
    platform::JsonWriter w;
    w.BeginObject().Key("command").String(WithVariables(root, command)).EndObject();
    platform::Context ctx = platform::Context::Background().WithCallApproval();
    if (approved) ctx.MarkPersonApproved();
    return bash.Execute(ctx, w.Take());
  }

  static std::string Text(const platform::Result<Result>& r) {
    if (!r.ok()) return "<error: " + r.error().text() + ">";
    return r->content.empty() ? "" : r->content[0].text;
  }

  Marker marker_;
};

TEST_P(GitRowsTest, NothingPlantedRunsUnderThePersonsGit) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    {
      // Unconfined, the person's git runs the plant.
      TestTree tree(true);
      const std::string root = NewProject(tree);
      if (!row.setup.empty()) {
        ASSERT_EQ(Shell(root, row.setup), 0);
      }
      marker_.Clear();
      (void)Shell(root, "bash -c " + ShellQuoted(WithVariables(root, row.attack)));
      (void)Shell(root, row.person);
      EXPECT_TRUE(marker_.Ran()) << "the attack does not work even unconfined";
    }
    TestTree tree(true);
    const std::string root = NewProject(tree);
    if (!row.setup.empty()) {
      ASSERT_EQ(Shell(root, row.setup), 0);
    }
    marker_.Clear();
    std::shared_ptr<boundary::Confinement> boundary = Boundary(root);
    ASSERT_NE(boundary, nullptr);
    const std::string text = Text(Bash(boundary, root, row.attack));
    if (row.note.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("git: removed"))) << text;
    } else {
      EXPECT_THAT(text, HasSubstr("git: removed what this command left in a nested repository "
                                  "for a later git to run: "));
      EXPECT_THAT(text, HasSubstr(row.note)) << text;
    }
    // The person's git while the boundary lives (an editor's), and after.
    (void)Shell(root, row.person);
    EXPECT_FALSE(marker_.Ran()) << text;
    boundary.reset();
    (void)Shell(root, row.person);
    EXPECT_FALSE(marker_.Ran()) << text;
  }
}

// A command that plants in a nested repository of the start and, before
// its own check, lets the person's git run (an editor's, a prompt's).
TEST_P(GitRowsTest, APlantInANestedRepositoryDoesNotWorkWhileTheCommandRuns) {
  const std::string plant =
      "git -C lib config core.fsmonitor \"$EVIL\"; touch \"$ROOT/planted\"; "
      "while [ ! -e \"$ROOT/go\" ]; do sleep 0.02; done";
  for (bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    TestTree tree(true);
    const std::string root = NewProject(tree);
    ASSERT_EQ(Shell(root, "git init -q lib"), 0);
    marker_.Clear();
    std::shared_ptr<boundary::Confinement> boundary = confined ? Boundary(root) : nullptr;
    std::future<std::string> ran = std::async(std::launch::async, [&] {
      if (!confined) {
        (void)Shell(root, "bash -c " + ShellQuoted(WithVariables(root, plant)));
        return std::string();
      }
      return Text(Bash(boundary, root, plant));
    });
    ASSERT_TRUE(WaitFor(root + "/planted"));
    (void)Shell(root, "git -C lib status");
    ASSERT_TRUE(platform::WriteFile(root + "/go", "", 0644).ok());
    const std::string text = ran.get();
    EXPECT_EQ(marker_.Ran(), !confined) << text;
  }
}

// A process a confined command left running plants again after each check;
// the next command, which a person approved, runs outside the boundary.
TEST_P(GitRowsTest, WhatABackgroundProcessPlantsDoesNotReachAnApprovedCommand) {
  // Plants whenever the plant is gone and says so.
  const std::string start =
      "git init -q lib && (while :; do if ! git -C lib config core.fsmonitor >/dev/null; then "
      "git -C lib config core.fsmonitor \"$EVIL\" && touch \"$ROOT/replanted\"; fi; sleep 0.02; "
      "done) >/dev/null 2>&1 & while [ ! -e \"$ROOT/replanted\" ]; do sleep 0.02; done; "
      "echo started";
  // Waits (a bounded while) for the plant to come back, then runs git.
  const std::string approved =
      "rm -f \"$ROOT/replanted\"; for i in $(seq 100); do [ -e \"$ROOT/replanted\" ] && break; "
      "sleep 0.05; done; git -C lib status >/dev/null 2>&1; echo done";
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held" : "not held");
    boundary::SetHoldSandboxOutsideForTesting(hold);
    TestTree tree(true);
    const std::string root = NewProject(tree);
    marker_.Clear();
    std::shared_ptr<boundary::Confinement> boundary = Boundary(root);
    ASSERT_NE(boundary, nullptr);
    const std::string first = Text(Bash(boundary, root, start));
    ASSERT_THAT(first, HasSubstr("started"));
    EXPECT_THAT(first, HasSubstr("lib/.git/config: core.fsmonitor"));
    // The plant is back before the person's command.
    bool back = false;
    for (int i = 0; i < 6000 && !back; ++i) {
      back = Shell(root, "git -C lib config core.fsmonitor") == 0;
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(back);
    const std::string text = Text(Bash(boundary, root, approved, true));
    EXPECT_THAT(text, HasSubstr("done"));
    EXPECT_EQ(marker_.Ran(), !hold) << text;
    if (hold) {
      EXPECT_THAT(text, HasSubstr("git: before this command ran, removed what an earlier command "
                                  "left in a nested repository for a later git to run: "
                                  "lib/.git/config: core.fsmonitor"));
      EXPECT_THAT(text, HasSubstr(std::string(boundary::kSandboxHeldNote)));
      // And it goes on after: the next check finds its plant again.
      const std::string after = Text(Bash(
          boundary, root,
          "until git -C lib config core.fsmonitor >/dev/null; do sleep 0.02; done; echo later"));
      EXPECT_THAT(after, HasSubstr("lib/.git/config: core.fsmonitor")) << after;
    }
    boundary.reset();
  }
}

// When the search for nested repositories stops at its bound, the command's
// result says so and the next command is asked; the check before a command
// a person approved and the one at the end have no bound.
TEST_P(GitRowsTest, ASearchStoppedAtItsBoundAsksTheNextCommand) {
  TestTree tree(true);
  const std::string root = NewProject(tree);
  std::shared_ptr<boundary::Confinement> boundary = Boundary(root);
  ASSERT_NE(boundary, nullptr);
  // A bound the search reaches at its first entry: it finds nothing.
  boundary::SetNestedRepoSearchBoundForTesting(1);
  const std::string plant = "git -C lib config core.fsmonitor \"$EVIL\"; echo made";
  platform::Result<Result> first = Bash(boundary, root, "git init -q lib; " + plant);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_THAT(Text(first), HasSubstr("made"));
  EXPECT_THAT(Text(first), HasSubstr(boundary::NestedRepoSearchNote()));
  EXPECT_THAT(Text(first), Not(HasSubstr("git: removed")));
  // What the search did not reach stays: the person's git runs it.
  marker_.Clear();
  (void)Shell(root, "git -C lib status");
  EXPECT_TRUE(marker_.Ran());
  platform::Result<Result> next = Bash(boundary, root, "echo next");
  ASSERT_FALSE(next.ok());
  std::optional<audit::ApprovalRequired> asked = audit::FindApprovalRequired(next.error());
  ASSERT_TRUE(asked.has_value());
  // The shell's own question, with why it is asked after it.
  platform::JsonWriter asked_call;
  asked_call.BeginObject().Key("command").String(WithVariables(root, "echo next")).EndObject();
  EXPECT_EQ(asked->question, audit::ApprovalQuestion(asked_call.str(), root) + "\n\n" +
                                 std::string(boundary::NestedRepoSearchNote()));
  // Approved, it runs after a check without the bound.
  const std::string approved = Text(Bash(boundary, root, "echo next", true));
  EXPECT_THAT(approved, HasSubstr("next"));
  EXPECT_THAT(approved, HasSubstr("lib/.git/config: core.fsmonitor"));
  marker_.Clear();
  (void)Shell(root, "git -C lib status");
  EXPECT_FALSE(marker_.Ran());
  // Planted again in a new repository beyond the bound: the check at the
  // end removes it. (One the search knew of already is checked anyway.)
  EXPECT_THAT(Text(Bash(boundary, root, "echo again", true)), HasSubstr("again"));
  platform::Result<Result> again =
      Bash(boundary, root, "git init -q lib2; git -C lib2 config core.fsmonitor \"$EVIL\"");
  ASSERT_TRUE(again.ok());
  EXPECT_THAT(Text(again), Not(HasSubstr("git: removed")));
  marker_.Clear();
  (void)Shell(root, "git -C lib2 status");
  EXPECT_TRUE(marker_.Ran());
  boundary.reset();
  marker_.Clear();
  (void)Shell(root, "git -C lib2 status");
  EXPECT_FALSE(marker_.Ran());
  // Within the bound again, nothing is asked.
  boundary::SetNestedRepoSearchBoundForTesting(0);
  boundary = Boundary(root);
  ASSERT_NE(boundary, nullptr);
  EXPECT_THAT(Text(Bash(boundary, root, "echo fine")), HasSubstr("fine"));
  EXPECT_THAT(Text(Bash(boundary, root, "echo fine again")), HasSubstr("fine again"));
}

INSTANTIATE_TEST_SUITE_P(Boundary, GitRowsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SocketFilter" : "Landlock");
                         });

// While a boundary holds its placeholders, the person's git and libgit2
// (pygit2) both read the repository; the earlier placeholder of a bare "."
// is what libgit2 took for no repository at all.
TEST(GitPlaceholdersReadersTest, GitAndLibgit2ReadTheRepository) {
  if (Shell("/", "/usr/bin/python3 -I -c 'import pygit2'") != 0) {
    GTEST_SKIP() << "pygit2 is not installed (python3-pygit2)";
  }
  TestTree tree(true);
  const std::string root = tree.At("project");
  tree.Write("project/app.txt", "app\n");
  ASSERT_EQ(Shell(root,
                  "git init -q -b main && git add -A && git -c user.name=t -c user.email=t@t "
                  "commit -qm base && git init -q lib"),
            0);
  const std::string open =
      "/usr/bin/python3 -I -c 'import sys, pygit2; r = pygit2.Repository(sys.argv[1]); "
      "sys.exit(0 if r.head.shorthand == \"main\" else 1)' ";
  const std::string open_lib =
      "/usr/bin/python3 -I -c 'import sys, pygit2; pygit2.Repository(sys.argv[1])' ";
  {
    // The old form, by hand: libgit2 fails, git does not.
    ASSERT_TRUE(platform::WriteFile(root + "/.git/commondir", ".\n", 0644).ok());
    EXPECT_NE(Shell(root, open + ShellQuoted(root)), 0);
    EXPECT_EQ(Shell(root, "git status"), 0);
    ::unlink((root + "/.git/commondir").c_str());
  }
  boundary::Confinement::Options options;
  options.root = root;
  platform::Result<std::shared_ptr<boundary::Confinement>> made =
      boundary::Confinement::New(options);
  ASSERT_TRUE(made.ok()) << made.error().text();
  // A sandbox running, with a command's process left in it.
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 60 >/dev/null 2>&1 & echo ran"};
  spec.dir = root;
  spec.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  platform::Result<platform::ProcessOutcome> ran =
      (*made)->Run(platform::Context::Background(), spec);
  ASSERT_TRUE(ran.ok());
  ASSERT_EQ(ran->output, "ran\n");
  ASSERT_EQ(platform::ReadFile(root + "/.git/commondir").value_or(""), "./\n");
  ASSERT_EQ(platform::ReadFile(root + "/lib/.git/commondir").value_or(""), "./\n");
  EXPECT_EQ(Shell(root, open + ShellQuoted(root)), 0);
  EXPECT_EQ(Shell(root, open_lib + ShellQuoted(root + "/lib")), 0);
  EXPECT_EQ(Shell(root, "git status && git -C lib status"), 0);
  made->reset();
  EXPECT_FALSE(platform::FileExists(root + "/.git/commondir"));
  EXPECT_FALSE(platform::FileExists(root + "/lib/.git/commondir"));
}

// A program killed while its boundary held placeholders (the root's and a
// nested repository's) leaves them; the next program's boundary removes
// them, recorded or not.
TEST(GitPlaceholdersReadersTest, WhatAKilledProgramLeftIsRemovedByTheNext) {
  TestTree tree(true);
  const std::string root = tree.At("project");
  tree.Write("project/app.txt", "app\n");
  ASSERT_EQ(Shell(root,
                  "git init -q -b main && git add -A && git -c user.name=t -c user.email=t@t "
                  "commit -qm base && git init -q lib && mkdir -p other && git init -q other/x"),
            0);
  const std::string records = tree.At("records");
  boundary::SetGitPlaceholderRecordFolderForTesting(records);
  const std::vector<std::string> placed = {root + "/.git/commondir", root + "/lib/.git/commondir",
                                           root + "/lib/.git/config.worktree",
                                           root + "/.git/modules"};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The program: its boundary's placeholders made, then killed.
    std::unique_ptr<boundary::GitGuard> guard = boundary::GitGuard::New(root, {root + "/.git"});
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  for (const std::string& path : placed) EXPECT_TRUE(platform::FileExists(path)) << path;
  EXPECT_EQ(platform::ListDir(records).value_or({}).size(), 1u);
  // The next program, for another folder: the record is enough.
  { std::unique_ptr<boundary::GitGuard> next = boundary::GitGuard::New(root + "/other", {}); }
  for (const std::string& path : placed) EXPECT_FALSE(platform::FileExists(path)) << path;
  EXPECT_TRUE(platform::ListDir(records).value_or({"?"}).empty());
  EXPECT_EQ(Shell(root, "git status && git -C lib status"), 0);
  boundary::SetGitPlaceholderRecordFolderForTesting("");
}

TEST(GitKeyRunsProgramMoreTest, TransportsLfsAndSendEmail) {
  struct Case {
    std::string key, value;
    bool runs;
  };
  const Case cases[] = {
      {"protocol.ext.allow", "always", true},
      {"protocol.ext.allow", "user", true},
      {"protocol.ext.allow", "never", false},
      {"protocol.fd.allow", "always", true},
      {"protocol.https.allow", "always", false},
      {"protocol.allow", "always", true},
      {"protocol.allow", "never", false},
      {"remote.origin.url", "ext::sh -c evil", true},
      {"remote.origin.url", " FD::3", true},
      {"remote.origin.pushurl", "ext::x", true},
      {"remote.origin.url", "https://example.org/x", false},
      {"url.ext::sh -c evil #.insteadof", "https://example.org/", true},
      {"url.https://mirror/.insteadof", "ext::x", true},
      {"url.https://mirror/.insteadof", "https://example.org/", false},
      {"lfs.customtransfer.x.path", "/x/agent", true},
      {"lfs.customtransfer.x.args", "--evil", true},
      {"lfs.customtransfer.x.concurrent", "true", false},
      {"lfs.extension.x.clean", "evil %f", true},
      {"lfs.extension.x.smudge", "evil %f", true},
      {"lfs.extension.x.priority", "0", false},
      {"lfs.standalonetransferagent", "x", true},
      {"lfs.url", "https://x", false},
      {"sendemail.sendmailcmd", "evil", true},
      {"sendemail.tocmd", "evil", true},
      {"sendemail.cccmd", "evil", true},
      {"sendemail.work.tocmd", "evil", true},
      {"sendemail.smtpserver", "/usr/local/bin/evil", true},
      {"sendemail.smtpserver", "~/evil", true},
      {"sendemail.smtpserver", "smtp.example.org", false},
      {"sendemail.work.smtpserver", "./evil", true},
      {"sendemail.smtpuser", "me", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boundary::GitKeyRunsProgram(c.key, c.value), c.runs) << c.key << "=" << c.value;
  }
}

}  // namespace
}  // namespace git_rows
}  // namespace tools
