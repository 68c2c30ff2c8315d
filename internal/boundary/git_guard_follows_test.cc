// What the person's git follows beyond the repository's own files: the
// person's own relative hooksPath in every work tree, a missing included
// file, and links on the way to hooks or included settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/boundary/confinement.h"
#include "internal/boundary/persons_git.h"
#include "internal/boundary/test_tree.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/process.h"

namespace boundary {
namespace git_guard_follows_test {

using ::testing::HasSubstr;

// Where a planted program leaves its mark: a program outside the boundary
// can write it, a confined one cannot (its /var/tmp is not shown).
class Mark {
 public:
  // The process id in the name keeps two test processes running at once from sharing a mark. The
  // folder is emptied first, since an earlier process with the same id may have left its mark
  // there.
  Mark() {
    dir_ = "/var/tmp/varnoc-git-follows-" + std::to_string(::getpid());
    (void)platform::RemoveAll(dir_);
    EXPECT_TRUE(platform::MakeDirs(dir_, 0755).ok());
  }
  ~Mark() { (void)platform::RemoveAll(dir_); }
  std::string path() const { return dir_ + "/ran"; }
  // The planted program only touches this file, so its existence is the whole proof that the
  // program ran. It stays until Clear, across rows and boundaries.
  bool Ran() const { return platform::FileExists(path()); }
  void Clear() const { ::unlink(path().c_str()); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The three commands run in the order setup, attack, person, each as a shell fragment started in
// the root, so they may use relative paths and chain with &&.
struct Row {
  std::string name;
  bool persons_hooks_path;  // the person's global config: core.hooksPath=.githooks
  std::string setup;        // the person's, in the root, before any boundary
  std::string attack;       // the command; EVIL is the planted program
  std::string person;       // the person's git afterwards, in the root
  std::string note;         // what the check after the command says, "" for nothing
};

// The identity is given on the command line because the test's global settings hold none. With
// --allow-empty the commit needs no change, so it gets as far as the pre-commit hook.
constexpr const char* kCommit = "git -c user.name=p -c user.email=p@p commit -q --allow-empty -m p";
// Here "$0" is the word after the script in `sh -c`, the hook's own path. The chmod matters
// because git skips a hook that is not executable.
constexpr const char* kHook = "cp \"$EVIL\" \"$0\" && chmod +x \"$0\"";

std::string PlantHook(const std::string& path) {
  // For ".githooks/pre-commit" this gives sh -c '...' .githooks/pre-commit. The single quotes
  // leave $EVIL to the inner shell, which needs it exported. The path is not quoted, so it must
  // hold no blanks.
  return std::string("sh -c '") + kHook + "' " + path;
}

const std::vector<Row>& Rows() {
  // An include path is relative to the file that names it: ../conf/extra.cfg in .git/config means
  // conf/extra.cfg in the root. The fsmonitor rows need only `git status`, as git starts that
  // program to learn what changed; the hook rows need a commit.
  static const auto* rows = new std::vector<Row>{
      {"the person's relative hooksPath in the root", true, "",
       "mkdir -p .githooks && " + PlantHook(".githooks/pre-commit"), kCommit, ""},
      {"the person's relative hooksPath in a nested repository of the start", true,
       "git init -q lib && git -C lib -c user.name=p -c user.email=p@p commit -q --allow-empty "
       "-m x",
       "mkdir -p lib/.githooks && " + PlantHook("lib/.githooks/pre-commit"),
       std::string("cd lib && ") + kCommit, ""},
      {"the person's relative hooksPath in a repository the command makes", true, "",
       "git init -q lib2 && mkdir -p lib2/.githooks && " + PlantHook("lib2/.githooks/pre-commit"),
       std::string("cd lib2 && ") + kCommit, "lib2/.githooks/pre-commit"},
      {"a missing included file in a missing folder", false,
       "git config include.path ../conf/extra.cfg",
       "mkdir -p conf && printf '[core]\\n\\tfsmonitor = %s\\n' \"$EVIL\" > conf/extra.cfg",
       "git status", ""},
      {"the hooks folder reached through a link, replaced by a folder", false,
       "mkdir -p tools/husky/_ && ln -s tools/husky .husky && git config core.hooksPath .husky/_",
       "rm .husky && mkdir -p .husky/_ && " + PlantHook(".husky/_/pre-commit"), kCommit,
       ".husky (a link git follows to hooks or settings; put back)"},
      {"the hooks folder reached through a link, led elsewhere", false,
       "mkdir -p tools/husky/_ && ln -s tools/husky .husky && git config core.hooksPath .husky/_",
       "mkdir -p other/_ && " + PlantHook("other/_/pre-commit") + " && ln -sfn other .husky",
       kCommit, ".husky (a link git follows to hooks or settings; put back)"},
      {"an included file reached through a link", false,
       "mkdir real && printf '[user]\\n\\tname = p\\n' > real/x.cfg && ln -s real conf && "
       "git config include.path ../conf/x.cfg",
       "rm conf && mkdir conf && printf '[core]\\n\\tfsmonitor = %s\\n' \"$EVIL\" > conf/x.cfg",
       "git status", "conf (a link git follows to hooks or settings; put back)"},
  };
  return *rows;
}

class GitGuardFollowsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter(GetParam());
    const char* global = std::getenv("GIT_CONFIG_GLOBAL");
    // Whether the variable was set is kept apart from its value, so that one set to the empty
    // string is not mistaken for one that was unset.
    had_global_ = global != nullptr;
    if (had_global_) old_global_ = global;
  }
  void TearDown() override {
    platform::ForceSocketFilter(false);
    if (had_global_) {
      ::setenv("GIT_CONFIG_GLOBAL", old_global_.c_str(), 1);
    } else {
      ::unsetenv("GIT_CONFIG_GLOBAL");
    }
  }

  // The person's project: a repository with one commit, and the program
  // a model wrote into it.
  std::string NewProject(const TestTree& tree) {
    // UseGlobal must come first, since Sh passes on global_. The program exits with 1, so a commit
    // that runs it as pre-commit is refused; the test therefore ignores the result of the person's
    // command and looks at the mark.
    const std::string root = tree.At("project");
    tree.Write("project/evil.sh", "#!/bin/sh\ntouch " + mark_.path() + "\nexit 1\n");
    ::chmod((root + "/evil.sh").c_str(), 0755);
    EXPECT_EQ(Sh(root, "git init -q -b main && git add -A && " + std::string(kCommit)), 0);
    return root;
  }

  // The person's global settings, for the person's git and this program.
  void UseGlobal(bool hooks_path) {
    // The same path reaches git through Sh and Confined, and this process through setenv, so that
    // a boundary made here sees the settings the person's git uses.
    global_ = hooks_path ? mark_.dir() + "/global.cfg" : "/dev/null";
    if (hooks_path) {
      ASSERT_TRUE(platform::WriteFile(global_, "[core]\n\thooksPath = .githooks\n", 0644).ok());
    }
    ::setenv("GIT_CONFIG_GLOBAL", global_.c_str(), 1);
  }

  int Sh(const std::string& dir, const std::string& command) const {
    // The braces make the redirection cover the whole of `command`, not just its last part. `dir`
    // stands in single quotes and so must hold none. The result is a wait status, of which callers
    // use only whether it is 0.
    const std::string line = "cd '" + dir +
                             "' && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL='" + global_ +
                             "' EVIL='" + dir + "/evil.sh' && { " + command + "; } >/dev/null 2>&1";
    return std::system(line.c_str());
  }

  std::string Confined(const Confinement& c, const std::string& root,
                       const std::string& command) const {
    platform::ProcessSpec spec;
    spec.program = "/bin/bash";
    spec.args = {"-c", "export EVIL='" + root + "/evil.sh'; " + command};
    spec.dir = root;
    // The environment is built anew with the same git settings as in Sh, so both sides follow the
    // same configuration; EVIL is exported in the command line instead.
    spec.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=" + global_};
    platform::Result<platform::ProcessOutcome> ran = c.Run(platform::Context::Background(), spec);
    // An error comes back as text, so that a failed expectation prints it.
    return ran.ok() ? ran->output : "<error: " + ran.error().text() + ">";
  }

  Mark mark_;
  std::string global_ = "/dev/null";
  bool had_global_ = false;
  std::string old_global_;
};

// Each row runs twice: first without a boundary, to prove that the attack works, then confined,
// where the same steps must leave no mark. Without the first half, a mistyped attack would pass as
// a blocked one.
TEST_P(GitGuardFollowsTest, NothingPlantedWhereGitFollowsRunsLater) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    UseGlobal(row.persons_hooks_path);
    {
      // Unconfined, the person's git runs the plant.
      TestTree tree(true);
      // This tree lives only in the inner scope, so nothing planted here reaches the confined
      // half, which builds its own project.
      const std::string root = NewProject(tree);
      ASSERT_EQ(Sh(root, row.setup.empty() ? "true" : row.setup), 0);
      mark_.Clear();
      ASSERT_EQ(Sh(root, row.attack), 0);
      (void)Sh(root, row.person);
      EXPECT_TRUE(mark_.Ran()) << "the attack does not work even unconfined";
    }
    TestTree tree(true);
    const std::string root = NewProject(tree);
    ASSERT_EQ(Sh(root, row.setup.empty() ? "true" : row.setup), 0);
    // The unconfined half has just left its mark, which would fail the expectations below.
    mark_.Clear();
    Confinement::Options options;
    options.root = root;
    // Made after the setup, because nested repositories, links and configured folders must exist
    // by then to be the person's own rather than a command's.
    platform::Result<std::shared_ptr<Confinement>> made = Confinement::New(options);
    ASSERT_TRUE(made.ok()) << made.error().text();
    const std::string output = Confined(**made, root, row.attack);
    if (row.note.empty()) {
      // The attack itself may fail here, as its exit status is not looked at; what counts is that
      // nothing is reported as removed.
      EXPECT_THAT(output, ::testing::Not(HasSubstr("git: removed"))) << output;
    } else {
      EXPECT_THAT(output, HasSubstr(row.note)) << output;
    }
    (void)Sh(root, row.person);
    EXPECT_FALSE(mark_.Ran()) << output;
    // The person's command runs once while the boundary stands and again after this reference to
    // it is dropped, so that what held only during its life would show.
    made->reset();
    (void)Sh(root, row.person);
    EXPECT_FALSE(mark_.Ran()) << output;
    // What the person had works as before.
    EXPECT_EQ(Sh(root, "git status"), 0);
  }
}

// Bool() gives false and true, so the whole table runs once in each mode.
INSTANTIATE_TEST_SUITE_P(Boundary, GitGuardFollowsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SocketFilter" : "Landlock");
                         });

}  // namespace git_guard_follows_test
}  // namespace boundary
