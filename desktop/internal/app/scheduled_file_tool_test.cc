#include "desktop/internal/app/scheduled_file_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "devuvovidu/execution_testing.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/workspace.h"
#include "platform/files.h"
#include "platform/json.h"

namespace app {
namespace {

std::string Args(std::initializer_list<std::pair<std::string, std::string>> members) {
  platform::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : members) w.Key(k).String(v);
  w.EndObject();
  return w.Take();
}

std::string ContentText(const tools::Result& r) {
  return r.content.empty() ? "" : r.content[0].text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Leftover temporary files anywhere below `dir`.
int TempFilesBelow(const std::string& dir) {
  int n = 0;
  for (const std::string& name : platform::ListDir(dir).value_or({})) {
    std::string path = dir + "/" + name;
    if (name.rfind(kScheduledTempPrefix, 0) == 0) ++n;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += TempFilesBelow(path);
  }
  return n;
}

// The task folder and a neighbour:
//   <tmp>/task/{a.txt, twice.txt, run.sh (0755), sub/, out -> ../outside,
//               link.txt -> a.txt, .git/hooks/, gitlink -> .git/hooks}
//   <tmp>/outside/
class ScheduledFileToolTest : public ::testing::TestWithParam<platform::RootedDir::Resolver> {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    tmp_ = platform::MakeTempDir("scheduled-file-tool").value_or("");
    ASSERT_FALSE(tmp_.empty());
    ASSERT_TRUE(platform::MakeDirs(tmp_ + "/task/sub", 0755).ok());
    ASSERT_TRUE(platform::MakeDirs(tmp_ + "/task/.git/hooks", 0755).ok());
    ASSERT_TRUE(platform::MakeDirs(tmp_ + "/outside", 0755).ok());
    ASSERT_TRUE(platform::WriteFile(tmp_ + "/task/a.txt", "one\ntwo\n", 0644).ok());
    ASSERT_TRUE(platform::WriteFile(tmp_ + "/task/twice.txt", "x\nx\n", 0644).ok());
    ASSERT_TRUE(platform::WriteFile(tmp_ + "/task/run.sh", "#!/bin/sh\necho old\n", 0755).ok());
    ASSERT_EQ(::symlink("../outside", (tmp_ + "/task/out").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (tmp_ + "/task/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(".git/hooks", (tmp_ + "/task/gitlink").c_str()), 0);
    platform::Result<tools::Workspace> ws = tools::NewWorkspace(tmp_ + "/task");
    ASSERT_TRUE(ws.ok());
    root_ = ws->Root();
    outside_ = tools::CleanPath(root_ + "/../outside");
    platform::Result<platform::RootedDir> dir = platform::RootedDir::Open(root_, GetParam());
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    auto handle = std::make_shared<platform::RootedDir>(std::move(*dir));
    write_.emplace(handle, root_, tools::WriteTool(*ws).GetDefinition());
    edit_.emplace(handle, root_, tools::EditTool(*ws).GetDefinition());
    write_def_ = tools::WriteTool(*ws).GetDefinition();
  }
  void TearDown() override {
    (void)platform::RemoveAll(tmp_);
    ::umask(old_umask_);
  }

  bool walk() const { return GetParam() == platform::RootedDir::Resolver::kWalk; }

  tools::Result Call(scheduledFileTool& tool, const std::string& args) {
    platform::Result<tools::Result> r = tool.Execute(platform::Context(), args);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : tools::Result{};
  }

  mode_t old_umask_ = 0;
  std::string tmp_, root_, outside_;
  std::optional<scheduledFileTool> write_, edit_;
  tools::Definition write_def_;
};

TEST_P(ScheduledFileToolTest, AnswersTheReplacedDefinition) {
  tools::Definition def = write_->GetDefinition();
  EXPECT_EQ(def.name, write_def_.name);
  EXPECT_EQ(def.description, write_def_.description);
  EXPECT_EQ(def.parameters, write_def_.parameters);
  EXPECT_EQ(def.read_only, write_def_.read_only);
  EXPECT_EQ(edit_->GetDefinition().name, "edit");
}

TEST_P(ScheduledFileToolTest, PathTable) {
  struct Case {
    std::string label;
    bool edit;
    std::function<std::string()> args;
    std::string want;  // the result's text
    bool want_error;
  };
  // Paths are read at call time: every case has a folder of its own.
  const std::string& r = root_;
  const std::string& o = outside_;
  const Case cases[] = {
      {"new subfolder and file", false,
       [] {
         return Args({{"path", "notes/day/today.md"}, {"content", "hi\nthere\n"}});
       },
       "Saved notes/day/today.md (9 bytes).", false},
      {"absolute, last two levels missing", false,
       [&r] {
         return Args({{"path", r + "/deep/er/file.txt"}, {"content", "x"}});
       },
       "Saved deep/er/file.txt (1 bytes).", false},
      {"absolute, existing file", false,
       [&r] {
         return Args({{"path", r + "/a.txt"}, {"content", "new"}});
       },
       "Saved a.txt (3 bytes).", false},
      {"another folder", false,
       [&o] {
         return Args({{"path", o + "/f.txt"}, {"content", "x"}});
       },
       kScheduledOutside, true},
      {"two dots", false,
       [] {
         return Args({{"path", "../outside/f.txt"}, {"content", "x"}});
       },
       kScheduledOutside, true},
      {"climbing inside then out", false,
       [] {
         return Args({{"path", "sub/../../f.txt"}, {"content", "x"}});
       },
       kScheduledOutside, true},
      {"the folder itself", false,
       [] {
         return Args({{"path", "."}, {"content", "x"}});
       },
       kScheduledOutside, true},
      {"relative through a link leading out", false,
       [] {
         return Args({{"path", "out/f.txt"}, {"content", "x"}});
       },
       kScheduledInaccessible, true},
      {"absolute through a link leading out", false,
       [&r] {
         return Args({{"path", r + "/out/f.txt"}, {"content", "x"}});
       },
       kScheduledOutside, true},
      {"a link as the target", false,
       [] {
         return Args({{"path", "link.txt"}, {"content", "x"}});
       },
       kScheduledNotRegular, true},
      {"a folder as the target", false,
       [] {
         return Args({{"path", "sub"}, {"content", "x"}});
       },
       kScheduledNotRegular, true},
      {"a file in the way of a folder", false,
       [] {
         return Args({{"path", "a.txt/x"}, {"content", "x"}});
       },
       kScheduledInaccessible, true},
      {"a git hook", false,
       [] {
         return Args({{"path", ".git/hooks/pre-commit"}, {"content", "x"}});
       },
       kScheduledProtectedFolder, true},
      {"a git folder in another case, deeper", false,
       [] {
         return Args({{"path", "sub/.GiT/config"}, {"content", "x"}});
       },
       kScheduledProtectedFolder, true},
      {"the program's folder", false,
       [] {
         return Args({{"path", ".Quarnel/team/state.json"}, {"content", "x"}});
       },
       kScheduledProtectedFolder, true},
      {"a .git file", false,
       [] {
         return Args({{"path", "sub/.git"}, {"content", "x"}});
       },
       kScheduledProtectedFolder, true},
      {"an absolute git hook", false,
       [&r] {
         return Args({{"path", r + "/.git/hooks/post-merge"}, {"content", "x"}});
       },
       kScheduledProtectedFolder, true},
      {"a NUL byte", false,
       [] { return std::string(R"({"path":"a.txt\u0000.git","content":"x"})"); },
       kScheduledInaccessible, true},
      {"blank path", false,
       [] {
         return Args({{"path", "  "}, {"content", "x"}});
       },
       kScheduledNeedPath, true},
      {"not JSON", false, [] { return std::string("{nope"); }, kScheduledNeedPath, true},
      {"wrong type", false, [] { return std::string(R"({"path":"a.txt","content":5})"); },
       kScheduledNeedPath, true},
      {"edit, old text twice", true,
       [] {
         return Args({{"path", "twice.txt"}, {"old", "x"}, {"new", "y"}});
       },
       kScheduledEditNotOnce, true},
      {"edit, empty old text", true,
       [] {
         return Args({{"path", "a.txt"}, {"old", ""}, {"new", "y"}});
       },
       kScheduledEditNotOnce, true},
      {"edit, new file", true,
       [] {
         return Args({{"path", "none.txt"}, {"old", "x"}, {"new", "y"}});
       },
       kScheduledEditNewFile, true},
      {"edit, once", true,
       [] {
         return Args({{"path", "a.txt"}, {"old", "two"}, {"new", "2"}});
       },
       "Saved a.txt (6 bytes).", false},
  };
  bool first = true;
  for (const Case& c : cases) {
    if (!first) {  // every case starts from a fresh folder
      TearDown();
      SetUp();
    }
    first = false;
    tools::Result got = Call(c.edit ? *edit_ : *write_, c.args());
    EXPECT_EQ(ContentText(got), c.want) << c.label;
    EXPECT_EQ(got.is_error, c.want_error) << c.label;
    if (c.want_error) {
      EXPECT_TRUE(got.diff.empty()) << c.label;
      EXPECT_EQ(platform::ReadFile(root_ + "/twice.txt").value_or(""), "x\nx\n") << c.label;
      EXPECT_EQ(platform::ReadFile(root_ + "/a.txt").value_or(""), "one\ntwo\n") << c.label;
      EXPECT_EQ(platform::ListDir(outside_).value_or({"?"}).size(), 0u) << c.label;
      EXPECT_EQ(platform::ListDir(root_ + "/.git/hooks").value_or({"?"}).size(), 0u) << c.label;
    }
    EXPECT_EQ(TempFilesBelow(root_), 0) << c.label;
  }
}

TEST_P(ScheduledFileToolTest, NewFileAndFolderModesAndDiff) {
  tools::Result got = Call(*write_, Args({{"path", "notes/day/today.md"}, {"content", "a\nb\n"}}));
  ASSERT_FALSE(got.is_error) << ContentText(got);
  EXPECT_EQ(platform::ReadFile(root_ + "/notes/day/today.md").value_or(""), "a\nb\n");
  EXPECT_EQ(ModeOf(root_ + "/notes"), 0755u);
  EXPECT_EQ(ModeOf(root_ + "/notes/day"), 0755u);
  EXPECT_EQ(ModeOf(root_ + "/notes/day/today.md"), 0644u);
  EXPECT_EQ(got.diff_target, "notes/day/today.md");
  std::vector<diff::Line> want = {{diff::kKindAdd, "a"}, {diff::kKindAdd, "b"}};
  EXPECT_EQ(got.diff, want);
}

TEST_P(ScheduledFileToolTest, EditReplacesTheOneOccurrenceAndReportsTheDiff) {
  tools::Result got = Call(*edit_, Args({{"path", "a.txt"}, {"old", "two"}, {"new", "2"}}));
  ASSERT_FALSE(got.is_error) << ContentText(got);
  EXPECT_EQ(platform::ReadFile(root_ + "/a.txt").value_or(""), "one\n2\n");
  EXPECT_EQ(got.diff, diff::Lines("one\ntwo\n", "one\n2\n"));
  EXPECT_EQ(got.diff_target, "a.txt");
}

TEST_P(ScheduledFileToolTest, RewritingAScriptKeepsItsModeBits) {
  tools::Result got =
      Call(*write_, Args({{"path", "run.sh"}, {"content", "#!/bin/sh\necho new\n"}}));
  ASSERT_FALSE(got.is_error) << ContentText(got);
  EXPECT_EQ(ModeOf(root_ + "/run.sh"), 0755u);
  EXPECT_EQ(platform::ReadFile(root_ + "/run.sh").value_or(""), "#!/bin/sh\necho new\n");
}

TEST_P(ScheduledFileToolTest, AnInnerLinkIntoGitIsRefused) {
  tools::Result got = Call(*write_, Args({{"path", "gitlink/pre-commit"}, {"content", "x"}}));
  EXPECT_TRUE(got.is_error);
  // The walk refuses every link on the way; openat2 follows it and finds .git.
  EXPECT_EQ(ContentText(got), walk() ? kScheduledInaccessible : kScheduledProtectedFolder);
  EXPECT_FALSE(platform::FileExists(root_ + "/.git/hooks/pre-commit"));
}

TEST_P(ScheduledFileToolTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  // A file size limit makes the write of the temporary file fail half way.
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  tools::Result got = Call(*write_, Args({{"path", "a.txt"}, {"content", "far too long"}}));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(ContentText(got), kScheduledCannotWrite);
  EXPECT_EQ(platform::ReadFile(root_ + "/a.txt").value_or(""), "one\ntwo\n");
  EXPECT_EQ(TempFilesBelow(root_), 0);
}

TEST_P(ScheduledFileToolTest, OnlyCancellationIsAnError) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context());
  cancel();
  platform::Result<tools::Result> got =
      write_->Execute(ctx, Args({{"path", "a.txt"}, {"content", "x"}}));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(platform::ErrCanceled()));
  EXPECT_EQ(platform::ReadFile(root_ + "/a.txt").value_or(""), "one\ntwo\n");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ScheduledFileToolTest,
                         ::testing::Values(platform::RootedDir::Resolver::kAuto,
                                           platform::RootedDir::Resolver::kWalk),
                         [](const ::testing::TestParamInfo<platform::RootedDir::Resolver>& info) {
                           return info.param == platform::RootedDir::Resolver::kWalk ? "Walk"
                                                                                     : "Openat2";
                         });

TEST(ScheduledRelativePathTest, Table) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a//b.txt", "a/b.txt"},
      {"a/../b.txt", "b.txt"},
      {"..", ""},
      {"../x", ""},
      {".", ""},
      {"/nonexistent-xyz/a/b", ""},
      {"/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduledRelativePath("/nonexistent-root-xyz", c.path), c.want) << c.path;
  }
  EXPECT_EQ(scheduledRelativePath("/nonexistent-root-xyz", "/nonexistent-root-xyz/m/n.txt"),
            "m/n.txt");
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// A task folder that is a real git repository whose core.hooksPath names a
// folder inside it: a file written there would run at the next commit, so
// the tool refuses it, however the path is spelled, while the same writes
// elsewhere in the folder go through.
class ScheduledHooksFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = platform::MakeTempDir("scheduled-hooks").value_or("");
    ASSERT_FALSE(tmp_.empty());
    ASSERT_TRUE(platform::MakeDirs(tmp_ + "/task/src", 0755).ok());
    ASSERT_TRUE(platform::MakeDirs(tmp_ + "/elsewhere", 0755).ok());
    platform::Result<tools::Workspace> ws = tools::NewWorkspace(tmp_ + "/task");
    ASSERT_TRUE(ws.ok());
    root_ = ws->Root();
    devuvovidu::PlainGit(root_, {"init", "-q"});
    platform::Result<platform::RootedDir> dir = platform::RootedDir::Open(root_);
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    write_.emplace(std::make_shared<platform::RootedDir>(std::move(*dir)), root_,
                   tools::WriteTool(*ws).GetDefinition());
  }
  void TearDown() override { (void)platform::RemoveAll(tmp_); }

  void SetHooks(const std::string& value) {
    devuvovidu::PlainGit(root_, {"config", "core.hooksPath", value});
  }
  // The tool's answer to writing `path`: "" when it was written.
  std::string Write(const std::string& path) {
    platform::Result<tools::Result> r =
        write_->Execute(platform::Context(), Args({{"path", path}, {"content", "echo hook\n"}}));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return "no result";
    return r->is_error ? ContentText(*r) : "";
  }

  std::string tmp_, root_;
  std::optional<scheduledFileTool> write_;
};

TEST_F(ScheduledHooksFolderTest, WritesBelowTheHooksFolderAreRefused) {
  SetHooks(".githooks");
  EXPECT_EQ(scheduledHooksFolder(root_), ".githooks");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {".githooks/pre-commit", kScheduledHooksFolder},
      {"./.githooks//post-merge", kScheduledHooksFolder},
      {"src/../.githooks/pre-push", kScheduledHooksFolder},
      {root_ + "/.githooks/pre-rebase", kScheduledHooksFolder},
      {".githooks", kScheduledHooksFolder},
      // Plain twins: the rest of the folder stays writable.
      {"src/app.js", ""},
      {".githooks-notes/pre-commit.md", ""},
      {"docs/.githooks.md", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.path), c.want) << c.path;
  EXPECT_FALSE(platform::FileExists(root_ + "/.githooks"));
  EXPECT_TRUE(platform::FileExists(root_ + "/src/app.js"));

  // A link to the hooks folder leads there under another name.
  ASSERT_TRUE(platform::MakeDirs(root_ + "/.githooks", 0755).ok());
  ASSERT_EQ(::symlink(".githooks", (root_ + "/hk").c_str()), 0);
  EXPECT_NE(Write("hk/pre-commit"), "");
  EXPECT_FALSE(platform::FileExists(root_ + "/.githooks/pre-commit"));
}

TEST_F(ScheduledHooksFolderTest, WhereverTheSettingPoints) {
  // An absolute folder inside the task folder.
  SetHooks(root_ + "/tools/hooks");
  EXPECT_EQ(Write("tools/hooks/pre-push"), kScheduledHooksFolder);
  EXPECT_EQ(Write("tools/lint.sh"), "");
  // The task folder itself: every file in it could be a hook.
  SetHooks(".");
  EXPECT_EQ(scheduledHooksFolder(root_), ".");
  EXPECT_EQ(Write("pre-commit"), kScheduledHooksFolder);
  // A folder outside the task folder is no concern of this tool's.
  SetHooks(tmp_ + "/elsewhere");
  EXPECT_EQ(scheduledHooksFolder(root_), "");
  EXPECT_EQ(Write("pre-commit"), "");
  // Set through an included file that the run itself wrote: git reads the
  // settings afresh for every write.
  devuvovidu::PlainGit(root_, {"config", "--unset", "core.hooksPath"});
  devuvovidu::PlainGit(root_, {"config", "include.path", "../hooks.cfg"});
  EXPECT_EQ(scheduledHooksFolder(root_), "");
  EXPECT_EQ(Write("gen/pre-commit"), "");
  ASSERT_TRUE(write_->Execute(platform::Context(),
                              Args({{"path", "hooks.cfg"}, {"content", "[core]\n\thooksPath = gen\n"}}))
                  .ok());
  EXPECT_EQ(scheduledHooksFolder(root_), "gen");
  EXPECT_EQ(Write("gen/post-checkout"), kScheduledHooksFolder);
}

}  // namespace
}  // namespace app
