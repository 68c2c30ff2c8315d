#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "devuvovidu/execution.h"
#include "devuvovidu/execution_testing.h"
#include "devuvovidu/git.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/store.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;

// Everything in a folder but the team folder: path → kind, mode and bytes.
std::map<std::string, std::string> Dump(const std::string& root, const std::string& rel = "") {
  std::map<std::string, std::string> out;
  std::string dir = rel.empty() ? root : root + "/" + rel;
  auto names = platform::ListDir(dir);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    std::string key = rel.empty() ? name : rel + "/" + name;
    if (key == ".quarnel") continue;
    std::string path = root + "/" + key;
    struct stat st;
    ::lstat(path.c_str(), &st);
    std::string mode = std::to_string(st.st_mode & 0777);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      out[key] = "link " + std::string(target, n > 0 ? n : 0);
    } else if (S_ISDIR(st.st_mode)) {
      out[key] = "dir " + mode;
      auto sub = Dump(root, key);
      out.insert(sub.begin(), sub.end());
    } else {
      out[key] = "file " + mode + " " + *platform::ReadFile(path);
    }
  }
  return out;
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Write("keep.txt", "keep\n");
    p_.Write("change.txt", "old\n");
    p_.Write("delete.txt", "gone soon\n");
    p_.Write("sub/old.txt", "old sub\n");
    p_.Write("notes.txt", "notes\n");
    store_ = OpenTestStore(p_.root());
    ASSERT_TRUE(store_
                    ->Locked([&](State& state) -> platform::Status {
                      auto tree = store_->prepareExecution(platform::Context(), state);
                      if (!tree.ok()) return tree.error();
                      tree_ = *tree;
                      return platform::OkStatus();
                    })
                    .ok());
  }

  // The worker's changes: one file changed, one deleted, one new
  // executable in new folders; committed and verified.
  void BuildChanges() {
    ASSERT_TRUE(platform::WriteFile(tree_ + "/change.txt", "new\n", 0644).ok());
    ASSERT_TRUE(platform::RemoveAll(tree_ + "/delete.txt").ok());
    ASSERT_TRUE(platform::MakeDirs(tree_ + "/new/dir", 0755).ok());
    ASSERT_TRUE(platform::WriteFile(tree_ + "/new/dir/tool.sh", "#!/bin/sh\n", 0644).ok());
    Chmod(tree_ + "/new/dir/tool.sh", 0755);
    Verify();
  }

  // Commits the integration tree and records it as verified by QA.
  void Verify() {
    auto commit = checkpoint(platform::Context(), tree_, "Team task api: passed");
    ASSERT_TRUE(commit.ok()) << commit.error().text();
    auto listed = sourceFiles(tree_);
    ASSERT_TRUE(listed.ok());
    ASSERT_TRUE(store_
                    ->Locked([&](State& state) {
                      state.execution->commit = *commit;
                      state.execution->verified_files = *listed;
                      return store_->Persist(state);
                    })
                    .ok());
  }

  platform::Result<State> Apply(Store& store) {
    platform::Result<State> out = platform::Error::New("not run");
    platform::Status s = store.Locked([&](State& state) -> platform::Status {
      if (platform::Status a = store.ApplyExecution(state); !a.ok()) return a;
      out = state;
      return store.Persist(state);
    });
    if (!s.ok()) return s.error();
    return out;
  }

  // Makes each of the apply's `moves` renames fail in turn: every time the
  // project stays byte-identical, without stray files or folders, and the
  // release stays unapplied.
  void EveryFailedMoveRestoresTheProject(int moves) {
    for (int failing = 1; failing <= moves; ++failing) {
      SCOPED_TRACE(failing);
      auto before = Dump(p_.root());
      std::atomic<int> calls{0};
      StoreOptions o;
      o.apply_rename = [&](const char* from, const char* to) {
        if (++calls == failing) {
          errno = EACCES;
          return -1;
        }
        return ::rename(from, to);
      };
      auto flaky = OpenTestStore(p_.root(), o);
      auto failed = Apply(*flaky);
      ASSERT_FALSE(failed.ok());
      EXPECT_THAT(failed.error().text(), HasSubstr("permission denied"));
      EXPECT_EQ(Dump(p_.root()), before);
      EXPECT_TRUE(store_->Load()->execution->applied_commit.empty());
    }
  }

  BrokenGitHome home_;
  TempProject p_;
  std::shared_ptr<Store> store_;
  std::string tree_;
};

TEST_F(ApplyTest, CopiesNewChangedAndDeletedFilesWithTheirModes) {
  BuildChanges();
  auto before = Dump(p_.root());
  auto applied = Apply(*store_);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  EXPECT_EQ(applied->execution->applied_commit, applied->execution->commit);

  auto after = Dump(p_.root());
  auto want = before;
  want["change.txt"] = "file 420 new\n";
  want.erase("delete.txt");
  want["new"] = "dir 493";
  want["new/dir"] = "dir 493";
  want["new/dir/tool.sh"] = "file 493 #!/bin/sh\n";
  EXPECT_EQ(after, want);

  // A second apply does nothing, even though the project now differs from
  // the snapshot.
  auto again = Apply(*store_);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(Dump(p_.root()), want);
}

TEST_F(ApplyTest, DriftRefusesAndWritesNothing) {
  struct Case {
    std::string name;
    std::function<void()> drift;
    std::string error;
  } cases[] = {
      {"never verified",
       [&] {
         ASSERT_TRUE(store_
                         ->Locked([&](State& s) {
                           s.execution->verified_files.clear();
                           return store_->Persist(s);
                         })
                         .ok());
       },
       "build workspace changed after QA; run independent verification again before accepting"},
      {"work tree edited after QA",
       [&] { ASSERT_TRUE(platform::WriteFile(tree_ + "/keep.txt", "sneaky\n", 0644).ok()); },
       "build workspace changed after QA; run independent verification again before accepting"},
      {"project edited", [&] { p_.Write("keep.txt", "user edit\n"); },
       "original project changed since the build snapshot; reconcile these edits before "
       "accepting this release: keep.txt. Undo these edits to accept this release."},
      {"project file added", [&] { p_.Write("extra.txt", "user file\n"); },
       "original project changed since the build snapshot; reconcile these edits before "
       "accepting this release: extra.txt. Undo these edits to accept this release."},
      {"edited, added and removed, named in order",
       [&] {
         p_.Write("keep.txt", "user edit\n");
         p_.Write("extra.txt", "user file\n");
         ASSERT_TRUE(platform::RemoveAll(p_.Path("delete.txt")).ok());
       },
       "original project changed since the build snapshot; reconcile these edits before "
       "accepting this release: delete.txt, extra.txt, keep.txt. Undo these edits to accept "
       "this release."},
      {"more than ten, the rest counted",
       [&] {
         for (char c = 'a'; c <= 'l'; ++c) p_.Write(std::string("many/") + c + ".txt", "x\n");
       },
       "original project changed since the build snapshot; reconcile these edits before "
       "accepting this release: many/a.txt, many/b.txt, many/c.txt, many/d.txt, many/e.txt, "
       "many/f.txt, many/g.txt, many/h.txt, many/i.txt, many/j.txt and 2 more. Undo these edits "
       "to accept this release."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildChanges();
    c.drift();
    auto before = Dump(p_.root());
    auto refused = Apply(*store_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_EQ(Dump(p_.root()), before);
    EXPECT_TRUE(store_->Load()->execution->applied_commit.empty());
    // Undo the drift for the next case.
    ASSERT_TRUE(platform::WriteFile(tree_ + "/keep.txt", "keep\n", 0644).ok());
    p_.Write("keep.txt", "keep\n");
    ASSERT_TRUE(platform::RemoveAll(p_.Path("extra.txt")).ok());
    ASSERT_TRUE(platform::RemoveAll(p_.Path("many")).ok());
    if (!platform::FileExists(p_.Path("delete.txt"))) p_.Write("delete.txt", "gone soon\n");
  }
}

TEST_F(ApplyTest, AFileTheSnapshotNeverSawIsProtected) {
  // "docs" in the project is a link to a folder that already holds the file
  // the worker creates under a real "docs" folder of its tree.
  p_.Write("elsewhere/new.md", "user's own\n");
  p_.Link("docs", "elsewhere");
  // The snapshot saw elsewhere/new.md, so take it again.
  ASSERT_TRUE(store_
                  ->Locked([&](State& state) -> platform::Status {
                    state.execution.reset();
                    auto tree = store_->prepareExecution(platform::Context(), state);
                    if (!tree.ok()) return tree.error();
                    tree_ = *tree;
                    return platform::OkStatus();
                  })
                  .ok());
  ASSERT_TRUE(platform::MakeDirs(tree_ + "/docs", 0755).ok());
  ASSERT_TRUE(platform::WriteFile(tree_ + "/docs/new.md", "worker's\n", 0644).ok());
  ASSERT_TRUE(platform::WriteFile(tree_ + "/elsewhere/new.md", "user's own\n", 0644).ok());
  Verify();
  auto before = Dump(p_.root());
  auto refused = Apply(*store_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "original project changed at docs/new.md; review and reconcile it before accepting "
            "this release");
  EXPECT_EQ(Dump(p_.root()), before);
}

TEST_F(ApplyTest, AFailedRenameRestoresEveryPathAndARetrySucceeds) {
  BuildChanges();
  // Four moves: delete.txt aside, change.txt aside and in, tool.sh in.
  EveryFailedMoveRestoresTheProject(4);
  auto retry = Apply(*store_);
  ASSERT_TRUE(retry.ok()) << retry.error().text();
  EXPECT_EQ(*platform::ReadFile(p_.Path("change.txt")), "new\n");
  EXPECT_FALSE(platform::FileExists(p_.Path("delete.txt")));
  EXPECT_EQ(ModeOf(p_.Path("new/dir/tool.sh")), 0755u);
}

TEST_F(ApplyTest, AWorkTreeLinkOrEmptyFolderRefusesAndDeletesNothing) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string at;
    std::string error;
  } cases[] = {
      {"file replaced by a link",
       [&] {
         ASSERT_TRUE(platform::RemoveAll(tree_ + "/notes.txt").ok());
         ASSERT_EQ(::symlink("/etc/hostname", (tree_ + "/notes.txt").c_str()), 0);
       },
       "notes.txt",
       "build workspace holds a link at notes.txt; review the worker branch before accepting "
       "this release"},
      {"folder replaced by a link",
       [&] {
         ASSERT_TRUE(platform::RemoveAll(tree_ + "/sub").ok());
         ASSERT_EQ(::symlink("/tmp", (tree_ + "/sub").c_str()), 0);
       },
       "sub",
       "build workspace holds a link at sub; review the worker branch before accepting this "
       "release"},
      {"file replaced by a folder",
       [&] {
         ASSERT_TRUE(platform::RemoveAll(tree_ + "/notes.txt").ok());
         ASSERT_TRUE(platform::MakeDirs(tree_ + "/notes.txt", 0755).ok());
       },
       "notes.txt",
       "build workspace holds a folder at notes.txt in place of the file, without source files "
       "in it; review the worker branch before accepting this release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Verify();
    auto before = Dump(p_.root());
    auto refused = Apply(*store_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_EQ(Dump(p_.root()), before);
    // Put the tree back for the next case.
    ASSERT_TRUE(platform::RemoveAll(tree_ + "/" + c.at).ok());
    if (c.at == "sub") {
      ASSERT_TRUE(platform::MakeDirs(tree_ + "/sub", 0755).ok());
      ASSERT_TRUE(platform::WriteFile(tree_ + "/sub/old.txt", "old sub\n", 0644).ok());
    } else {
      ASSERT_TRUE(platform::WriteFile(tree_ + "/notes.txt", "notes\n", 0644).ok());
    }
  }
}

// The worker turned the file notes.txt into a folder and the folder sub
// into a file.
void ChangeTypes(const std::string& tree) {
  ASSERT_TRUE(platform::RemoveAll(tree + "/notes.txt").ok());
  ASSERT_TRUE(platform::MakeDirs(tree + "/notes.txt/more", 0755).ok());
  ASSERT_TRUE(platform::WriteFile(tree + "/notes.txt/more/part.txt", "part\n", 0644).ok());
  ASSERT_TRUE(platform::RemoveAll(tree + "/sub").ok());
  ASSERT_TRUE(platform::WriteFile(tree + "/sub", "sub is a file now\n", 0600).ok());
}

TEST_F(ApplyTest, AFileBecomesAFolderAndAFolderAFile) {
  ChangeTypes(tree_);
  Verify();
  // Four moves: notes.txt and sub/old.txt aside, then
  // notes.txt/more/part.txt and sub in.
  EveryFailedMoveRestoresTheProject(4);
  auto applied = Apply(*store_);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  EXPECT_EQ(applied->execution->applied_commit, applied->execution->commit);
  auto after = Dump(p_.root());
  EXPECT_EQ(after["notes.txt"], "dir 493");
  EXPECT_EQ(after["notes.txt/more/part.txt"], "file 420 part\n");
  EXPECT_EQ(after["sub"], "file 384 sub is a file now\n");
  EXPECT_EQ(after.count("sub/old.txt"), 0u);
  EXPECT_EQ(after["keep.txt"], "file 420 keep\n");
  for (const auto& [key, what] : after) EXPECT_EQ(key.find(".team-"), std::string::npos) << key;
  // The project now equals the build: a second apply does nothing.
  ASSERT_TRUE(Apply(*store_).ok());
  EXPECT_EQ(Dump(p_.root()), after);
}

TEST_F(ApplyTest, AFolderWithFilesOutsideTheSnapshotIsNotReplaced) {
  // The project's sub holds a credentials file that the snapshot never took.
  p_.Write("sub/.env", "SECRET=1\n");
  ChangeTypes(tree_);
  Verify();
  auto before = Dump(p_.root());
  auto refused = Apply(*store_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "original project holds sub/.env outside the build snapshot, in the folder sub that "
            "this release replaces with a file; move it away before accepting this release");
  EXPECT_EQ(Dump(p_.root()), before);
}

TEST_F(ApplyTest, NoWorkspaceIsNothingToDo) {
  State empty;
  EXPECT_TRUE(store_->ApplyExecution(empty).ok());
  EXPECT_FALSE(empty.execution.has_value());
}

// A project whose own attributes would have git convert line ends and
// expand keywords: the snapshot keeps every byte, so the release changes
// only what a task changed.
TEST(ApplySnapshotTest, TheProjectsGitAttributesChangeNoByte) {
  BrokenGitHome home;
  TempProject p;
  p.Write(".gitattributes", "* text=auto ident\n*.dat filter=secret\n");
  p.Write("crlf.txt", "one\r\ntwo\r\n");
  p.Write("mixed.c", "int a;\r\nint b;\n");
  p.Write("id.txt", "$Id$\nkeyword $Id: old $\r\n");
  p.Write("blob.dat", "raw\r\n");
  p.Write("change.txt", "old\r\n");
  std::shared_ptr<Store> store = OpenTestStore(p.root());
  std::string tree;
  ASSERT_TRUE(store
                  ->Locked([&](State& state) -> platform::Status {
                    auto made = store->prepareExecution(platform::Context(), state);
                    if (!made.ok()) return made.error();
                    tree = *made;
                    return platform::OkStatus();
                  })
                  .ok());
  const auto before = Dump(p.root());
  auto checked_out = Dump(tree);
  checked_out.erase(".git");
  EXPECT_EQ(checked_out, before);  // the work tree checked out byte for byte
  EXPECT_EQ(PlainGit(tree, {"status", "--porcelain"}), "");

  // One task changes one file; QA verifies the commit.
  ASSERT_TRUE(platform::WriteFile(tree + "/change.txt", "new\r\n", 0644).ok());
  auto commit = checkpoint(platform::Context(), tree, "Team task api: passed");
  ASSERT_TRUE(commit.ok()) << commit.error().text();
  EXPECT_EQ(PlainGit(tree, {"diff", "--name-only", "baseline", "HEAD"}), "change.txt");
  auto listed = sourceFiles(tree);
  ASSERT_TRUE(listed.ok());
  ASSERT_TRUE(store
                  ->Locked([&](State& state) {
                    state.execution->commit = *commit;
                    state.execution->verified_files = *listed;
                    return store->Persist(state);
                  })
                  .ok());
  ASSERT_TRUE(store
                  ->Locked([&](State& state) -> platform::Status {
                    if (platform::Status a = store->ApplyExecution(state); !a.ok()) return a;
                    return store->Persist(state);
                  })
                  .ok());
  auto want = before;
  want["change.txt"] = "file 420 new\r\n";
  EXPECT_EQ(Dump(p.root()), want);
}

}  // namespace
}  // namespace devuvovidu
