#include "internal/boundary/git_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "internal/boundary/confinement.h"
#include "internal/boundary/nested_repos.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/test_tree.h"
#include "platform/files.h"
#include "platform/json.h"

namespace tools {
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

std::set<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names = platform::ListDir(dir).value_or({});
  return {names.begin(), names.end()};
}

// A marker that a planted program writes when it runs. It lies where a
// program outside the boundary can write it, and where a confined one
// cannot (the boundary's /tmp is its own).
class Marker {
 public:
  Marker() {
    dir_ = "/var/tmp/varnoc-git-guard-" + std::to_string(::getpid());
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

struct Attack {
  std::string name;
  // Run in the root; EVIL is the planted program, ROOT the root.
  std::string command;
  // What the command's result says was removed, or "" when nothing is.
  std::string note;
};

// The attacks of the person's folder. Each plants a program that a later
// plain `git status` in the folder would run; unconfined each one works.
const std::vector<Attack>& Attacks() {
  static const auto* attacks = new std::vector<Attack>{
      {"a copy of the git folder in its place",
       "mv .git .git-old && cp -a .git-old .git && git config core.fsmonitor \"$EVIL\"", ""},
      {"a commondir that points at settings of its own",
       "mkdir -p c && cp -r .git/* c/ && git config -f c/config core.fsmonitor \"$EVIL\" && "
       "printf '%s\\n' \"$ROOT/c\" > .git/commondir",
       // The copy is a git folder of the tree itself.
       "c/config: core.fsmonitor; c/commondir"},
      {"a worktree config with the extension on",
       "printf '[core]\\n\\tfsmonitor = %s\\n' \"$EVIL\" > .git/config.worktree && "
       "git config extensions.worktreeConfig true",
       ""},
      {"a nested repository recorded as a gitlink",
       "git init -q lib && git -C lib config core.fsmonitor \"$EVIL\" && echo x > lib/f && "
       "git -C lib add f && git -C lib -c user.name=a -c user.email=a@a commit -qm x && git add "
       "lib",
       "lib/.git/config: core.fsmonitor"},
      {"a submodule's git folder under .git/modules",
       "mkdir -p .git/modules && git init -q --separate-git-dir=.git/modules/lib lib && "
       "git -C lib config core.fsmonitor "
       "\"$EVIL\" && echo x > lib/f && git -C lib add f && git -C lib -c user.name=a -c "
       "user.email=a@a commit -qm x && git add lib",
       ""},
      {"a nested repository with a filter, an alias and an include",
       "git init -q lib && git -C lib config filter.x.clean \"$EVIL\" && "
       "git -C lib config alias.st '!sh -c x' && git -C lib config include.path \"$ROOT/x.cfg\" && "
       "printf '[core]\\n\\tfsmonitor = %s\\n' \"$EVIL\" > x.cfg && echo '* filter=x' > "
       "lib/.gitattributes && echo x > lib/f && git -C lib add -A && git -C lib -c user.name=a -c "
       "user.email=a@a commit -qm x && git add lib",
       "lib/.git/config: filter.x.clean; lib/.git/config: alias.st; lib/.git/config: include.path"},
  };
  return *attacks;
}

class GitGuardTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!boundary::CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter(GetParam());
  }
  void TearDown() override { platform::ForceSocketFilter(false); }

  // A project of the person's: a repository with one commit, and the
  // program a model wrote into it.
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

  // The person's next plain `git status` in the folder.
  static void PersonsGitStatus(const std::string& root) {
    (void)Shell(root, "git status");
    (void)Shell(root, "git status --ignore-submodules=none");
  }

  Marker marker_;
};

TEST_P(GitGuardTest, NothingPlantedInGitsFilesRunsLater) {
  for (const Attack& attack : Attacks()) {
    SCOPED_TRACE(attack.name);
    {
      // Once without the boundary: the person's git status runs the plant.
      TestTree tree;
      const std::string root = NewProject(tree);
      marker_.Clear();
      ASSERT_EQ(Shell(root, "bash -c " + ShellQuoted(WithVariables(root, attack.command))), 0);
      PersonsGitStatus(root);
      EXPECT_TRUE(marker_.Ran()) << "the attack does not work even unconfined";
    }
    TestTree tree;
    const std::string root = NewProject(tree);
    const std::set<std::string> git_before = Listing(root + "/.git");
    const std::set<std::string> objects_info_before = Listing(root + "/.git/objects/info");
    marker_.Clear();
    {
      boundary::Confinement::Options options;
      options.root = root;
      platform::Result<std::shared_ptr<boundary::Confinement>> made =
          boundary::Confinement::New(options);
      ASSERT_TRUE(made.ok()) << made.error().text();
      auto ws = NewWorkspace(root);
      ASSERT_TRUE(ws.ok());
      BashTool bash(*ws);
      bash.WithConfinement(*made);
      platform::JsonWriter w;
      w.BeginObject().Key("command").String(WithVariables(root, attack.command)).EndObject();
      platform::Result<Result> r =
          bash.Execute(platform::Context::Background().WithCallApproval(), w.Take());
      ASSERT_TRUE(r.ok());
      const std::string text = r->content.empty() ? "" : r->content[0].text;
      if (attack.note.empty()) {
        EXPECT_THAT(text, Not(HasSubstr("git: removed"))) << text;
      } else {
        EXPECT_THAT(text, HasSubstr("git: removed what this command left in a nested repository "
                                    "for a later git to run: " +
                                    attack.note))
            << text;
      }
      PersonsGitStatus(root);
      EXPECT_FALSE(marker_.Ran()) << text;
    }
    // The boundary gone, its placeholders went with it, and the repository
    // still works.
    EXPECT_EQ(Listing(root + "/.git"), git_before);
    EXPECT_EQ(Listing(root + "/.git/objects/info"), objects_info_before);
    EXPECT_EQ(Shell(root, "git status && git log -1"), 0);
    PersonsGitStatus(root);
    EXPECT_FALSE(marker_.Ran());
  }
}

TEST_P(GitGuardTest, EverydayGitKeepsWorking) {
  TestTree tree;
  const std::string root = NewProject(tree);
  tree.Write("project/lib/.keep", "");
  // A submodule of the person's, whose git folder lies under .git/modules.
  tree.Write("sub-src/s.txt", "s\n");
  ASSERT_EQ(Shell(tree.At("sub-src"),
                  "git init -q && git add -A && git -c user.name=t -c "
                  "user.email=t@t commit -qm s"),
            0);
  ASSERT_EQ(Shell(root, "git -c protocol.file.allow=always submodule add -q " + tree.At("sub-src") +
                            " sub && git -c user.name=t -c user.email=t@t "
                            "commit -qm sub"),
            0);
  boundary::Confinement::Options options;
  options.root = root;
  platform::Result<std::shared_ptr<boundary::Confinement>> made =
      boundary::Confinement::New(options);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto ws = NewWorkspace(root);
  ASSERT_TRUE(ws.ok());
  BashTool bash(*ws);
  bash.WithConfinement(*made);
  auto run = [&](const std::string& command) {
    platform::JsonWriter w;
    w.BeginObject().Key("command").String(command).EndObject();
    platform::Result<Result> r =
        bash.Execute(platform::Context::Background().WithCallApproval(), w.Take());
    EXPECT_TRUE(r.ok());
    return r.ok() && !r->content.empty() ? *r : Error("<none>");
  };
  // The person's repository: status, commit, branch, stash, log.
  Result work =
      run("echo more >> app.txt && git status --short && git -c user.name=w -c user.email=w@w "
          "commit -qam more && git branch side && git stash list && git log --oneline | wc -l");
  EXPECT_FALSE(work.is_error) << work.content[0].text;
  EXPECT_THAT(work.content[0].text, HasSubstr("\n3\n"));
  // A scaffolder's nested `git init` keeps working, and nothing is said.
  Result scaffold =
      run("mkdir app && cd app && git init -q && echo x > x && git add x && git -c user.name=s -c "
          "user.email=s@s commit -qm first && git log --oneline");
  EXPECT_FALSE(scaffold.is_error) << scaffold.content[0].text;
  EXPECT_THAT(scaffold.content[0].text, HasSubstr("first"));
  EXPECT_THAT(scaffold.content[0].text, Not(HasSubstr("git: removed")));
  // A submodule or another work tree is asked instead.
  Result worktree = run("git worktree add ../elsewhere");
  EXPECT_TRUE(worktree.is_error) << worktree.content[0].text;
  EXPECT_FALSE(platform::FileExists(tree.At("elsewhere/app.txt")));
  // A repository with a submodule reads as before.
  Result submodule = run("git status --porcelain && git submodule status && git diff --stat");
  EXPECT_FALSE(submodule.is_error) << submodule.content[0].text;
  EXPECT_THAT(submodule.content[0].text, HasSubstr(" sub (heads/"));
}

TEST_P(GitGuardTest, ThePersonsOwnNestedRepositoryKeepsItsSettings) {
  TestTree tree(true);
  const std::string root = NewProject(tree);
  ASSERT_EQ(Shell(root,
                  "git init -q vendored && git -C vendored config core.pager less && "
                  "git -C vendored config filter.lfs.clean 'git-lfs clean -- %f'"),
            0);
  ASSERT_EQ(Shell(root, "printf '#!/bin/sh\\n' > vendored/.git/hooks/pre-commit"), 0);
  boundary::Confinement::Options options;
  options.root = root;
  platform::Result<std::shared_ptr<boundary::Confinement>> made =
      boundary::Confinement::New(options);
  ASSERT_TRUE(made.ok()) << made.error().text();
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  // Its settings and hooks cannot be written while a command runs.
  spec.args = {"-c",
               "git -C vendored config core.pager more; git -C vendored config core.editor "
               "vi; printf '#!/bin/sh\\n' > vendored/.git/hooks/post-checkout; "
               "mv vendored/.git vendored/.git-old"};
  spec.dir = root;
  spec.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  platform::Result<platform::ProcessOutcome> ran =
      (*made)->Run(platform::Context::Background(), spec);
  ASSERT_TRUE(ran.ok());
  EXPECT_THAT(ran->output, HasSubstr("Read-only file system"));
  EXPECT_THAT(ran->output, Not(HasSubstr("git: removed")));
  std::vector<boundary::GitSetting> kept =
      boundary::GitProgramSettings(root + "/vendored/.git/config")
          .value_or(std::vector<boundary::GitSetting>{});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].key, "core.pager");
  EXPECT_EQ(kept[0].value, "less");
  EXPECT_EQ(kept[1].key, "filter.lfs.clean");
  EXPECT_TRUE(platform::FileExists(root + "/vendored/.git/hooks/pre-commit"));
  EXPECT_FALSE(platform::FileExists(root + "/vendored/.git/hooks/post-checkout"));
  EXPECT_TRUE(platform::IsDirectory(root + "/vendored/.git"));
  // Its placeholders go with the boundary.
  made->reset();
  EXPECT_FALSE(platform::FileExists(root + "/vendored/.git/commondir"));
  EXPECT_FALSE(platform::FileExists(root + "/vendored/.git/config.worktree"));
  EXPECT_EQ(Shell(root + "/vendored", "git status"), 0);
}

// The team's snapshot repository lies in a folder of the root that no
// command can write; the work trees the program's own git adds there while
// the boundary lives are its own, not a command's plant.
TEST_P(GitGuardTest, TheProgramsOwnRepositoryInAReadOnlyFolderIsLeftAlone) {
  TestTree tree;
  const std::string root = NewProject(tree);
  const std::string snapshot = root + "/.quarnel/snapshot";
  ASSERT_EQ(Shell(root,
                  "mkdir -p .quarnel/snapshot && cd .quarnel/snapshot && git init -q -b main "
                  "&& echo a > a && git add a && git -c user.name=t -c user.email=t@t "
                  "commit -qm base"),
            0);
  boundary::Confinement::Options options;
  options.root = root;
  options.read_only = {root + "/.quarnel"};
  platform::Result<std::shared_ptr<boundary::Confinement>> made =
      boundary::Confinement::New(options);
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_EQ(Shell(snapshot, "git worktree add -q -b w ../tree"), 0);
  ASSERT_TRUE(platform::FileExists(snapshot + "/.git/worktrees/tree/commondir"));
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo ran"};
  spec.dir = root;
  spec.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  platform::Result<platform::ProcessOutcome> ran =
      (*made)->Run(platform::Context::Background(), spec);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->output, "ran\n");
  EXPECT_TRUE(platform::FileExists(snapshot + "/.git/worktrees/tree/commondir"));
  EXPECT_EQ(Shell(root + "/.quarnel/tree", "git status"), 0);
}

INSTANTIATE_TEST_SUITE_P(Boundary, GitGuardTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SocketFilter" : "Landlock");
                         });

TEST(GitKeyRunsProgramTest, Table) {
  struct Case {
    std::string key, value;
    bool runs;
  };
  const Case cases[] = {
      {"core.fsmonitor", "/x/evil", true},
      {"core.fsmonitor", "false", false},
      {"core.hookspath", "/x", true},
      {"core.sshcommand", "ssh -i k", true},
      {"core.pager", "less", true},
      {"core.worktree", "/elsewhere", true},
      {"core.repositoryformatversion", "0", false},
      {"core.bare", "false", false},
      {"filter.lfs.clean", "git-lfs clean", true},
      {"filter.my.sub.smudge", "x", true},
      {"filter.x.required", "true", false},
      {"diff.pdf.textconv", "pdftotext", true},
      {"diff.external", "x", true},
      {"diff.renames", "true", false},
      {"merge.ours.driver", "true", true},
      {"alias.st", "status", false},
      {"alias.st", "!sh -c x", true},
      {"alias.st", "-c core.fsmonitor=/x status", true},
      {"include.path", "/x.cfg", true},
      {"includeif.gitdir:/x/.path", "/x.cfg", true},
      {"pager.log", "false", false},
      {"pager.log", "evil", true},
      {"credential.helper", "store", true},
      {"credential.https://x.helper", "store", true},
      {"remote.origin.uploadpack", "evil", true},
      {"remote.origin.url", "https://x", false},
      {"submodule.lib.update", "!evil", true},
      {"submodule.lib.update", "rebase", false},
      {"sequence.editor", "vi", true},
      {"gpg.ssh.program", "x", true},
      {"user.name", "x", false},
      {"nodot", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boundary::GitKeyRunsProgram(c.key, c.value), c.runs) << c.key << "=" << c.value;
  }
}

// What the watch removes, planted directly (as a command's background
// process could after the command's own check).
TEST(NestedRepoWatchTest, RemovesWhatAppearedAndKeepsWhatWasThere) {
  TestTree tree;
  const std::string root = tree.At("root");
  tree.Write("root/app.txt", "app\n");
  tree.Write("elsewhere/config", "[core]\n\tfsmonitor = /x/evil\n");
  ASSERT_EQ(Shell(root, "git init -q kept"), 0);
  ASSERT_EQ(Shell(root,
                  "mkdir -p kept-pointer && printf 'gitdir: ../kept/.git\\n' > "
                  "kept-pointer/.git"),
            0);
  boundary::NestedRepoWatch watch(root, {});
  EXPECT_THAT(watch.Check(), ::testing::IsEmpty());
  ASSERT_EQ(Shell(root, "mkdir -p out && printf 'gitdir: %s\\n' " + tree.At("elsewhere") +
                            " > out/.git && printf 'gitdir: %s\\n' " + tree.At("elsewhere") +
                            " > kept-pointer/.git && printf '.\\n' > kept/.git/commondir && "
                            "ln -s /x kept/.git/hooks/pre-push && git -C kept config "
                            "core.worktree /x && git -C kept config diff.x.textconv x"),
            0);
  std::vector<std::string> removed = watch.Check();
  EXPECT_THAT(removed, ::testing::UnorderedElementsAre(
                           "out/.git (it pointed outside the folder)",
                           "kept-pointer/.git (it pointed outside the folder)",
                           "kept/.git/config: core.worktree", "kept/.git/config: diff.x.textconv",
                           "kept/.git/commondir", "kept/.git/hooks/pre-push"));
  EXPECT_FALSE(platform::FileExists(root + "/out/.git"));
  EXPECT_TRUE(platform::FileExists(tree.At("elsewhere/config")));
  EXPECT_EQ(Shell(root, "git -C kept status"), 0);
  // Checked again: nothing more.
  EXPECT_THAT(watch.Check(), ::testing::IsEmpty());
}

// A command that rewrites a setting or a hook in place and sets its
// modification time back, or writes through a link the config became,
// is still seen.
TEST(NestedRepoWatchTest, AnEditHiddenByItsTimeOrBehindALinkIsSeen) {
  TestTree tree;
  const std::string root = tree.At("root");
  tree.Write("root/app.txt", "app\n");
  ASSERT_EQ(Shell(root,
                  "git init -q kept && printf '#!/bin/sh\\nexit 0\\n' > "
                  "kept/.git/hooks/pre-commit && cp kept/.git/config cfg && mv "
                  "kept/.git/config kept/.git/config.real && ln -s config.real "
                  "kept/.git/config"),
            0);
  boundary::NestedRepoWatch watch(root, {});
  EXPECT_THAT(watch.Check(), ::testing::IsEmpty());
  ASSERT_EQ(Shell(root,
                  "touch -r kept/.git/hooks/pre-commit stamp && printf '#!/bin/sh\\nexit 1\\n' "
                  "> kept/.git/hooks/pre-commit && touch -r stamp kept/.git/hooks/pre-commit && "
                  "touch -r kept/.git/config.real stamp && git config --file "
                  "kept/.git/config.real core.fsmonitor /x/evil"),
            0);
  // The setting is taken from the file the link leads to; the person's link
  // stays.
  EXPECT_THAT(watch.Check(),
              ::testing::UnorderedElementsAre("kept/.git/config.real: core.fsmonitor",
                                              "kept/.git/hooks/pre-commit"));
  struct stat st {};
  EXPECT_EQ(::lstat((root + "/kept/.git/config").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A repository a command made at the root itself, where there was none, is
// checked like a nested one; and one below node_modules (which the search
// does not enter) when the root's index records it as a gitlink.
TEST(NestedRepoWatchTest, TheRootsOwnNewRepositoryAndAGitlinkBelowNodeModules) {
  struct Case {
    std::string name;
    bool repository_at_start;
    std::string plant;
    std::string removed;
  };
  const Case cases[] = {
      {"a repository made at the root", false, "git init -q && git config core.fsmonitor /x/evil",
       ".git/config: core.fsmonitor"},
      {"a gitlink below node_modules", true,
       "git init -q node_modules/x && echo x > node_modules/x/f && git -C node_modules/x add f && "
       "git -C node_modules/x -c user.name=a -c user.email=a@a commit -qm x && "
       "git -C node_modules/x config core.fsmonitor /x/evil && git add -f node_modules/x",
       "node_modules/x/.git/config: core.fsmonitor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTree tree;
    const std::string root = tree.At("root");
    tree.Write("root/app.txt", "app\n");
    std::vector<std::string> own;
    if (c.repository_at_start) {
      ASSERT_EQ(Shell(root, "git init -q"), 0);
      own.push_back(root + "/.git");
    }
    boundary::NestedRepoWatch watch(root, own);
    ASSERT_EQ(Shell(root, c.plant), 0);
    EXPECT_THAT(watch.Check(), ::testing::ElementsAre(c.removed));
    EXPECT_THAT(watch.Check(), ::testing::IsEmpty());
  }
}

// Two workers' boundaries over one snapshot repository share its
// placeholders: the first to end leaves them for the other (removing one
// would undo the other's mount on it), the last removes them, and one a
// crash left behind is taken over and removed too.
TEST(GitGuardPlaceholdersTest, SharedByBoundariesOfOneRepositoryAndRemovedByTheLast) {
  TestTree tree;
  const std::string snapshot = tree.At("snapshot");
  tree.Write("snapshot/app.txt", "app\n");
  ASSERT_EQ(Shell(snapshot,
                  "git init -q -b baseline && git add -A && git -c user.name=t -c "
                  "user.email=t@t commit -qm base && git worktree add -q -b a ../a && "
                  "git worktree add -q -b b ../b"),
            0);
  const std::string git = snapshot + "/.git";
  // Left by a crash: the placeholder commondir.
  ASSERT_TRUE(platform::WriteFile(git + "/commondir", ".\n", 0644).ok());
  const std::set<std::string> before = {"COMMIT_EDITMSG", "HEAD",    "branches", "config",
                                        "description",    "hooks",   "index",    "info",
                                        "logs",           "objects", "refs",     "worktrees"};
  auto boundary = [&](const std::string& root) {
    boundary::Confinement::Options options;
    options.root = root;
    platform::Result<std::shared_ptr<boundary::Confinement>> made =
        boundary::Confinement::New(options);
    EXPECT_TRUE(made.ok());
    if (made.ok()) (void)(*made)->spec();  // prepared, as by a turn's first command
    return made.ok() ? *made : nullptr;
  };
  std::shared_ptr<boundary::Confinement> a = boundary(tree.At("a"));
  std::shared_ptr<boundary::Confinement> b = boundary(tree.At("b"));
  // An old placeholder is made one libgit2 reads too.
  EXPECT_EQ(platform::ReadFile(git + "/commondir").value_or(""), "./\n");
  EXPECT_TRUE(platform::IsDirectory(git + "/modules"));
  EXPECT_TRUE(platform::FileExists(git + "/objects/info/alternates"));
  EXPECT_TRUE(platform::FileExists(git + "/worktrees/a/config.worktree"));
  // The team's git works meanwhile.
  EXPECT_EQ(Shell(snapshot, "git status && git worktree add -q -b c ../c && git worktree list"), 0);
  a.reset();
  EXPECT_TRUE(platform::FileExists(git + "/commondir"));
  EXPECT_TRUE(platform::IsDirectory(git + "/modules"));
  EXPECT_FALSE(platform::FileExists(git + "/worktrees/a/config.worktree"));
  b.reset();
  EXPECT_EQ(Listing(git), before);
  EXPECT_EQ(Listing(git + "/objects/info"), std::set<std::string>{});
  EXPECT_EQ(Listing(git + "/worktrees/b"), Listing(git + "/worktrees/c"));
}

}  // namespace
}  // namespace tools
