#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include "devuvovidu/apply_record.h"
#include "devuvovidu/devuvovidu.h"
#include "devuvovidu/execution.h"
#include "devuvovidu/execution_testing.h"
#include "devuvovidu/git.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/status.h"
#include "devuvovidu/store.h"
#include "devuvovidu/team_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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
      if (platform::Status p = store.Persist(state); !p.ok()) return p;
      return store.DropApplyRecord();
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
                    if (platform::Status p = store->Persist(state); !p.ok()) return p;
                    return store->DropApplyRecord();
                  })
                  .ok());
  auto want = before;
  want["change.txt"] = "file 420 new\r\n";
  EXPECT_EQ(Dump(p.root()), want);
}

// A release approval killed with SIGKILL inside its apply, as a power cut,
// a crash or a logout would. Each case is a project whose verified build
// adds files in new folders, changes a file of the user's, deletes one and
// turns a file into a folder, with every gate up to the release approved.
class ApplyKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Init().ok());
    p_ = std::make_unique<TempProject>();
    p_->Write("keep.txt", "keep\n");
    p_->Write("change.txt", "old\n");
    p_->Write("delete.txt", "gone soon\n");
    p_->Write("notes.txt", "notes\n");
    if (folder_becomes_file_) p_->Write("dir/gone.txt", "gone\n");
    store_ = OpenTestStore(p_->root());
    Change([&](State& s) {
      PutArtifact(*store_, s, "brief", "shop", J(R"({"summary":"Shop","open_questions":[]})"));
      PutArtifact(*store_, s, "design", "ui", J(R"({"summary":"UI","prototype_html":"<p>"})"));
    });
    ASSERT_TRUE(Approve("design").ok());
    Change([&](State& s) {
      PutArtifact(*store_, s, "spec", "core", J(R"({"summary":"Core","open_questions":[],
                        "acceptance":[{"id":"a1","expect":"works"}]})"));
      PutArtifact(*store_, s, "task", "impl",
                  J(R"({"summary":"Build","role":"implementation","depends_on":[]})"));
      PutArtifact(*store_, s, "task", "qa",
                  J(R"({"summary":"Check","role":"qa","depends_on":["impl"]})"));
      PutArtifact(*store_, s, "review", "plan", J(R"({"summary":"Fine","blockers":[]})"));
    });
    auto spec = Approve("spec");
    ASSERT_TRUE(spec.ok()) << spec.error().text();
    std::string tree;
    ASSERT_TRUE(store_
                    ->Locked([&](State& s) -> platform::Status {
                      auto t = store_->prepareExecution(platform::Context(), s);
                      if (!t.ok()) return t.error();
                      tree = *t;
                      return platform::OkStatus();
                    })
                    .ok());
    base_ = Dump(p_->root());
    ASSERT_TRUE(platform::WriteFile(tree + "/change.txt", "new\n", 0644).ok());
    ASSERT_TRUE(platform::RemoveAll(tree + "/delete.txt").ok());
    ASSERT_TRUE(platform::RemoveAll(tree + "/notes.txt").ok());
    ASSERT_TRUE(platform::MakeDirs(tree + "/notes.txt/more", 0755).ok());
    ASSERT_TRUE(platform::WriteFile(tree + "/notes.txt/more/part.txt", "part\n", 0644).ok());
    ASSERT_TRUE(platform::MakeDirs(tree + "/new/dir", 0755).ok());
    ASSERT_TRUE(platform::WriteFile(tree + "/new/dir/tool.sh", "#!/bin/sh\n", 0644).ok());
    Chmod(tree + "/new/dir/tool.sh", 0755);
    if (folder_becomes_file_) {
      ASSERT_TRUE(platform::RemoveAll(tree + "/dir").ok());
      ASSERT_TRUE(platform::WriteFile(tree + "/dir", "a file now\n", 0644).ok());
    }
    auto commit = checkpoint(platform::Context(), tree, "Team task impl: passed");
    ASSERT_TRUE(commit.ok()) << commit.error().text();
    commit_ = *commit;
    Change([&](State& s) {
      s.execution->commit = *commit;
      s.execution->verified_files = *sourceFiles(tree);
      s.runs["impl"].status = "passed";
      s.runs["qa"].status = "passed";
      PutArtifact(*store_, s, "release", "verified-delivery", J(R"({"summary":"Done"})"));
    });
    release_ = base_;
    release_["change.txt"] = "file 420 new\n";
    release_.erase("delete.txt");
    release_["notes.txt"] = "dir 493";
    release_["notes.txt/more"] = "dir 493";
    release_["notes.txt/more/part.txt"] = "file 420 part\n";
    release_["new"] = "dir 493";
    release_["new/dir"] = "dir 493";
    release_["new/dir/tool.sh"] = "file 493 #!/bin/sh\n";
    if (folder_becomes_file_) {
      release_.erase("dir/gone.txt");
      release_["dir"] = "file 420 a file now\n";
    }
    revision_ = store_->Load()->revision;
  }

  void Change(const std::function<void(State&)>& fn) {
    platform::Status s = store_->Locked([&](State& state) {
      fn(state);
      return store_->Persist(state);
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  platform::Result<devuvovidu::Status> Approve(std::string_view gate) {
    auto status = store_->Status();
    if (!status.ok()) return status.error();
    return store_->Approve(gate, status->gates.at(std::string(gate)));
  }

  // Approves the release in a child process that kills itself with SIGKILL
  // right after the apply's step `n` (from 1). Answers the step it died
  // after, or "" when the apply has fewer steps and the approval returned.
  std::string ApproveKilledAfter(int n) {
    const std::string gate = store_->Status()->gates.at("release");
    const std::string steps = p_->root() + "/.quarnel/killed-after";
    pid_t pid = ::fork();
    if (pid == 0) {
      int count = 0;
      StoreOptions o;
      o.apply_step = [&](std::string_view step) {
        if (++count < n) return;
        (void)!platform::WriteFile(steps, std::string(step), 0600).ok();
        ::kill(::getpid(), SIGKILL);
      };
      auto killed = OpenTestStore(p_->root(), o);
      auto approved = killed->Approve("release", gate);
      ::_exit(approved.ok() ? 0 : 3);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      return "";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    auto step = platform::ReadFile(steps);
    EXPECT_TRUE(step.ok());
    // The dead process's lease, aged as a restart after two minutes finds it.
    const std::string lease = p_->root() + "/.quarnel/team/.lock";
    struct timespec old[2];
    old[0].tv_sec = ::time(nullptr) - 300;
    old[0].tv_nsec = 0;
    old[1] = old[0];
    ::utimensat(AT_FDCWD, lease.c_str(), old, 0);
    return step.ok() ? *step : "?";
  }

  // The names of staging folders in the project.
  std::vector<std::string> Stages() {
    std::vector<std::string> out;
    auto names = platform::ListDir(p_->root());
    for (const std::string& name : *names) {
      if (name.rfind(".team-apply-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // Runs the test for each kill point: `after_kill` gets the step and the
  // project as the kill left it, and may edit it, as the user would.
  void ForEachKill(const std::function<void(const std::string& step)>& after_kill) {
    int landed = 0;
    for (int n = 1;; ++n) {
      SetUp();
      if (HasFatalFailure()) return;
      const std::string step = ApproveKilledAfter(n);
      if (step.empty()) break;
      SCOPED_TRACE("killed after step " + std::to_string(n) + ": " + step);
      ++landed;
      after_kill(step);
      if (HasFatalFailure()) return;
    }
    // record, stage, 3 staged files, 3 moved aside, 3 placed, the state
    // saved, the staging folder cleared; with the folder that becomes a
    // file, one more staged, moved aside and placed, and the folder removed.
    EXPECT_EQ(landed, folder_becomes_file_ ? 17 : 13);
  }

  // The build also turns the user's folder "dir" (holding gone.txt) into
  // a file.
  bool folder_becomes_file_ = false;

  std::unique_ptr<TempProject> p_;
  std::shared_ptr<Store> store_;
  std::map<std::string, std::string> base_, release_;
  std::string commit_;
  int64_t revision_ = 0;
  BrokenGitHome home_;
};

TEST_F(ApplyKillTest, EveryKillEndsWhollyAppliedOrAsItWasAndTheReleaseAppliesOnce) {
  std::set<std::string> notices;
  int half_applied = 0;
  ForEachKill([&](const std::string& step) {
    // What the kill left: before the protection, what later runs refused.
    const auto cut = Dump(p_->root());
    if (cut != base_ && cut != release_) ++half_applied;

    // A status read says so and changes nothing. Once the state was saved
    // the release is complete; only the record and the staging folder are
    // left for the next operation to remove.
    auto read = store_->Status();
    ASSERT_TRUE(read.ok());
    if (step == "saved" || step == "cleared") {
      EXPECT_EQ(read->apply_notice, "");
      EXPECT_EQ(read->stage, "complete");
    } else {
      EXPECT_THAT(read->apply_notice,
                  StartsWith("A release was cut off while it was being applied"));
      EXPECT_EQ(read->stage, "awaiting_release_approval");
    }
    EXPECT_EQ(Dump(p_->root()), cut);
    EXPECT_TRUE(platform::FileExists(p_->Path(".quarnel/team/release-apply.json")));

    // The next operation under the lease (a new run would be one) finishes
    // or undoes it.
    auto fresh = OpenTestStore(p_->root());
    ASSERT_TRUE(fresh->Locked([](State&) { return platform::OkStatus(); }).ok());
    const auto after = Dump(p_->root());
    EXPECT_TRUE(Stages().empty());
    auto state = fresh->Load();
    ASSERT_TRUE(state.ok());
    auto status = fresh->Status();
    ASSERT_TRUE(status.ok());
    if (after == release_) {
      // Every file was in place: finished, and the approval recorded once.
      EXPECT_EQ(state->execution->applied_commit, commit_);
      EXPECT_EQ(status->stage, "complete");
      EXPECT_EQ(state->revision, revision_ + 1);
      EXPECT_EQ(status->apply_notice, "");
      EXPECT_FALSE(platform::FileExists(p_->Path(".quarnel/team/release-apply.json")));
      EXPECT_TRUE(step == "placed notes.txt/more/part.txt" || step == "saved" || step == "cleared")
          << step;
      notices.insert("finished");
      return;
    }
    EXPECT_EQ(after, base_);
    EXPECT_TRUE(state->execution->applied_commit.empty());
    EXPECT_EQ(status->stage, "awaiting_release_approval");
    EXPECT_THAT(status->apply_notice,
                StartsWith("A release was cut off while it was being applied"));
    EXPECT_THAT(status->apply_notice, HasSubstr("so the project is as it was before the release"));
    notices.insert(status->apply_notice);
    // One more approval applies it.
    auto approved = fresh->Approve("release", status->gates.at("release"));
    ASSERT_TRUE(approved.ok()) << approved.error().text();
    EXPECT_EQ(approved->stage, "complete");
    EXPECT_EQ(approved->apply_notice, "");
    EXPECT_EQ(Dump(p_->root()), release_);
    EXPECT_TRUE(Stages().empty());
    EXPECT_EQ(fresh->Load()->revision, revision_ + 1);
    EXPECT_FALSE(platform::FileExists(p_->Path(".quarnel/team/release-apply.json")));
  });
  // The kills did cut the apply in the middle.
  EXPECT_GE(half_applied, 6);
  EXPECT_EQ(notices.count("finished"), 1u);
  for (const std::string& n : notices) std::printf("gate text: %s\n", n.c_str());
}

TEST_F(ApplyKillTest, TheApprovalAfterAKillFinishesOrUndoesAndApplies) {
  ForEachKill([&](const std::string&) {
    auto fresh = OpenTestStore(p_->root());
    auto status = fresh->Status();
    ASSERT_TRUE(status.ok());
    if (status->stage == "complete") return;  // not seen: the status read recovers nothing
    auto approved = fresh->Approve("release", status->gates.at("release"));
    ASSERT_TRUE(approved.ok()) << approved.error().text();
    EXPECT_EQ(approved->stage, "complete");
    EXPECT_EQ(Dump(p_->root()), release_);
    EXPECT_TRUE(Stages().empty());
    EXPECT_EQ(fresh->Load()->revision, revision_ + 1);
    EXPECT_EQ(fresh->Load()->execution->applied_commit, commit_);
  });
}

TEST_F(ApplyKillTest, AUsersEditAfterTheKillStaysTheirs) {
  // An untouched file: kept, whether the apply was finished or undone.
  ForEachKill([&](const std::string&) {
    p_->Write("keep.txt", "my edit\n");
    auto fresh = OpenTestStore(p_->root());
    ASSERT_TRUE(fresh->Locked([](State&) { return platform::OkStatus(); }).ok());
    auto want_base = base_;
    want_base["keep.txt"] = "file 420 my edit\n";
    auto want_release = release_;
    want_release["keep.txt"] = "file 420 my edit\n";
    const auto after = Dump(p_->root());
    EXPECT_TRUE(after == want_base || after == want_release);
    EXPECT_TRUE(Stages().empty());
    if (after == want_release) {
      EXPECT_EQ(fresh->Status()->stage, "complete");
      return;
    }
    // Undone: the release is refused for the user's edit, as before any
    // kill, with the note of the cut first.
    auto status = fresh->Status();
    auto refused = fresh->Approve("release", status->gates.at("release"));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text(),
                StartsWith("A release was cut off while it was being applied"));
    EXPECT_THAT(refused.error().text(),
                HasSubstr("original project changed since the build snapshot; reconcile these "
                          "edits before accepting this release: keep.txt. Undo these edits to "
                          "accept this release."));
    EXPECT_EQ(*platform::ReadFile(p_->Path("keep.txt")), "my edit\n");
  });

  // A file the release changes: left as the user made it and named; its
  // original is never lost.
  ForEachKill([&](const std::string& step) {
    p_->Write("change.txt", "mine\n");
    auto fresh = OpenTestStore(p_->root());
    auto status = fresh->Status();
    ASSERT_TRUE(status.ok());
    if (step == "saved" || step == "cleared") {
      // Released before the edit: an ordinary edit of the user's.
      EXPECT_EQ(status->stage, "complete");
      ASSERT_TRUE(fresh->Locked([](State&) { return platform::OkStatus(); }).ok());
      auto want = release_;
      want["change.txt"] = "file 420 mine\n";
      EXPECT_EQ(Dump(p_->root()), want);
      return;
    }
    auto refused = fresh->Approve("release", status->gates.at("release"));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text(),
                StartsWith("A release was cut off while it was being applied"));
    EXPECT_THAT(refused.error().text(), HasSubstr("change.txt"));
    EXPECT_EQ(*platform::ReadFile(p_->Path("change.txt")), "mine\n");
    auto want = base_;
    want["change.txt"] = "file 420 mine\n";
    auto now = Dump(p_->root());
    for (const std::string& stage : Stages()) {
      // The original, moved aside before the user wrote theirs, is kept
      // and named.
      auto names = platform::ListDir(p_->Path(stage));
      ASSERT_TRUE(names.ok());
      ASSERT_EQ(names->size(), 1u);
      // Named by its place in the project and its file in the folder.
      EXPECT_THAT(refused.error().text(),
                  HasSubstr("The originals of these files are kept aside: change.txt (kept as " +
                            stage + "/" + (*names)[0] +
                            "). To accept this release, put each back at its place in the "
                            "project, or move it out of " +
                            stage + "."));
      EXPECT_EQ(*platform::ReadFile(p_->Path(stage + "/" + (*names)[0])), "old\n");
      for (auto it = now.begin(); it != now.end();) {
        it = it->first.rfind(stage, 0) == 0 ? now.erase(it) : std::next(it);
      }
    }
    EXPECT_EQ(now, want) << step;
    // The user puts the original back: the next approval applies.
    p_->Write("change.txt", "old\n");
    status = fresh->Status();
    auto approved = fresh->Approve("release", status->gates.at("release"));
    ASSERT_TRUE(approved.ok()) << approved.error().text();
    EXPECT_EQ(Dump(p_->root()), release_);
    EXPECT_TRUE(Stages().empty());
  });
}

// Kills the approval after the step named `want` (counted from the start).
int StepNumber(const std::string& want) {
  static const char* const steps[] = {"record",
                                      "stage",
                                      "staged change.txt",
                                      "staged new/dir/tool.sh",
                                      "staged notes.txt/more/part.txt",
                                      "aside delete.txt",
                                      "aside notes.txt",
                                      "aside change.txt",
                                      "placed change.txt",
                                      "placed new/dir/tool.sh",
                                      "placed notes.txt/more/part.txt",
                                      "saved",
                                      "cleared"};
  for (int i = 0; i < 13; ++i) {
    if (want == steps[i]) return i + 1;
  }
  return 0;
}

// Without the protection: a kill between the two renames of a changed file,
// with the record and the staging folder gone, leaves the file missing, and
// the release blames the user for the program's own half-apply.
TEST_F(ApplyKillTest, WithoutItsRecordAKilledApplyIsTakenForTheUsersEdits) {
  ASSERT_EQ(ApproveKilledAfter(StepNumber("aside change.txt")), "aside change.txt");
  ASSERT_TRUE(platform::RemoveAll(p_->Path(".quarnel/team/release-apply.json")).ok());
  for (const std::string& stage : Stages()) ASSERT_TRUE(platform::RemoveAll(p_->Path(stage)).ok());
  EXPECT_FALSE(platform::FileExists(p_->Path("change.txt")));
  auto fresh = OpenTestStore(p_->root());
  auto status = fresh->Status();
  EXPECT_EQ(status->apply_notice, "");
  auto refused = fresh->Approve("release", status->gates.at("release"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "original project changed since the build snapshot; reconcile these edits before "
            "accepting this release: change.txt, delete.txt, notes.txt. Undo these edits to "
            "accept this release.");
}

TEST_F(ApplyKillTest, AStagingFolderWithoutARecordGoesOnlyWhenEachFileIsKnown) {
  // What an older version left: the staging folder, but no record.
  struct Case {
    std::string killed_after;
    bool removed;      // every file equals the build's or the project's
    std::string kept;  // else the files named
  } cases[] = {
      {"staged notes.txt/more/part.txt", true, ""},
      // The originals of delete.txt and change.txt are only in the folder.
      {"aside change.txt", false, "old-0, .team-apply-*/old-1, .team-apply-*/old-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.killed_after);
    SetUp();
    ASSERT_EQ(ApproveKilledAfter(StepNumber(c.killed_after)), c.killed_after);
    ASSERT_TRUE(platform::RemoveAll(p_->Path(".quarnel/team/release-apply.json")).ok());
    ASSERT_EQ(Stages().size(), 1u);
    const std::string stage = Stages()[0];
    const auto cut = Dump(p_->root());
    auto fresh = OpenTestStore(p_->root());
    auto read = fresh->Status();
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(fresh->Locked([](State&) { return platform::OkStatus(); }).ok());
    auto status = fresh->Status();
    ASSERT_TRUE(status.ok());
    if (c.removed) {
      EXPECT_EQ(read->apply_notice, "");  // nothing to say: the folder holds nothing of anyone's
      EXPECT_TRUE(Stages().empty());
      EXPECT_EQ(Dump(p_->root()), base_);
      auto approved = fresh->Approve("release", status->gates.at("release"));
      ASSERT_TRUE(approved.ok()) << approved.error().text();
      EXPECT_EQ(Dump(p_->root()), release_);
      continue;
    }
    // Kept, untouched, and named in the gate's text and the refusal.
    EXPECT_EQ(Dump(p_->root()), cut);
    std::string kept = c.kept;
    for (size_t at; (at = kept.find(".team-apply-*")) != std::string::npos;) {
      kept.replace(at, 13, stage);
    }
    const std::string text =
        "A staging folder of an earlier release apply that was cut off is kept, because these of "
        "its files match neither the project nor the build: " +
        stage + "/" + kept + ". Move what you need out of it and remove it to accept this release.";
    EXPECT_EQ(read->apply_notice, text);
    EXPECT_EQ(status->apply_notice, text);
    auto refused = fresh->Approve("release", status->gates.at("release"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), text);
    EXPECT_EQ(Dump(p_->root()), cut);
  }
}

TEST_F(ApplyKillTest, ARecordThatReachesOutsideTheProjectTouchesNothing) {
  ASSERT_EQ(ApproveKilledAfter(StepNumber("aside change.txt")), "aside change.txt");
  const std::string record_path = p_->Path(".quarnel/team/release-apply.json");
  const std::string record = *platform::ReadFile(record_path);
  TempProject outside;
  // The release's bytes of change.txt: what an undo removes from a target.
  outside.Write("victim.txt", "new\n");
  p_->Link("out", outside.root());
  const auto cut = Dump(p_->root());
  // Rewrites the record's change of change.txt; `seal` seals the result
  // with this installation's key, as only the program itself could.
  auto tamper = [&](const std::function<void(ApplyRecord&)>& edit, bool seal) {
    if (!edit) {
      ASSERT_TRUE(platform::WriteFile(record_path, record.substr(0, record.size() / 2), 0600).ok());
      return;
    }
    auto r = DecodeApplyRecord(record);
    ASSERT_TRUE(r.ok());
    edit(*r);
    r->seal.clear();
    if (seal) {
      r->seal = TestSeal(TestApprovalKey(), store_->Root(), "release-apply", EncodeApplyRecord(*r));
    }
    ASSERT_TRUE(platform::WriteFile(record_path, EncodeApplyRecord(*r), 0600).ok());
  };
  auto change = [](ApplyRecord& r) -> ApplyChange& {
    for (ApplyChange& c : r.changes) {
      if (c.path == "change.txt") return c;
    }
    return r.changes[0];
  };
  struct Case {
    std::string name;
    std::function<void(ApplyRecord&)> edit;
    bool sealed;
    std::string why;  // in the gate's text; empty: the record is ignored
  } cases[] = {
      {"a target with ..", [&](ApplyRecord& r) { change(r).target = "../victim.txt"; }, true,
       "its change of change.txt is not one of the build"},
      {"a target through a link", [&](ApplyRecord& r) { change(r).target = "out/victim.txt"; },
       true, "its change of change.txt is not one of the build"},
      {"an absolute target", [&](ApplyRecord& r) { change(r).target = outside.Path("victim.txt"); },
       true, "its change of change.txt is not one of the build"},
      {"an aside outside the staging folder",
       [&](ApplyRecord& r) { change(r).aside = "old-0/../../x"; }, true,
       "its change of change.txt is not one of the build"},
      {"a made folder outside", [&](ApplyRecord& r) { r.made_folders.push_back("../elsewhere"); },
       true, "its folder"},
      {"a staging folder elsewhere", [&](ApplyRecord& r) { r.stage = "../" + r.stage; }, true,
       "its staging folder name is not valid"},
      // Not sealed here: planted or copied, never acted on.
      {"an unsealed record", [&](ApplyRecord& r) { change(r).target = "../victim.txt"; }, false,
       ""},
      {"a record cut short", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamper(c.edit, c.sealed);
    if (HasFatalFailure()) return;
    auto fresh = OpenTestStore(p_->root());
    ASSERT_TRUE(fresh->Locked([](State&) { return platform::OkStatus(); }).ok());
    EXPECT_EQ(Dump(p_->root()), cut);
    EXPECT_EQ(*platform::ReadFile(outside.Path("victim.txt")), "new\n");
    auto status = fresh->Status();
    ASSERT_TRUE(status.ok());
    auto refused = fresh->Approve("release", status->gates.at("release"));
    ASSERT_FALSE(refused.ok());
    if (c.why.empty()) {
      // Gone, and its staging folder kept as one without a record.
      EXPECT_FALSE(platform::FileExists(record_path));
      EXPECT_THAT(status->apply_notice,
                  StartsWith("A staging folder of an earlier release apply that was cut off is "
                             "kept"));
      EXPECT_EQ(refused.error().text(), status->apply_notice);
      continue;
    }
    EXPECT_THAT(status->apply_notice,
                StartsWith("A release was cut off while it was being applied, and it could not "
                           "be finished or undone: its record does not match the team state: " +
                           c.why));
    // With its staging folder's name unusable, the folder is also one
    // without a record, named after the failure.
    EXPECT_THAT(status->apply_notice, StartsWith(refused.error().text()));
  }
  // The staging folder replaced by a link to another folder.
  {
    ASSERT_TRUE(platform::WriteFile(record_path, record, 0600).ok());
    const std::string stage = p_->Path(DecodeApplyRecord(record)->stage);
    ASSERT_EQ(::rename(stage.c_str(), (stage + ".real").c_str()), 0);
    ASSERT_EQ(::symlink(outside.root().c_str(), stage.c_str()), 0);
    outside.Write("old-0", "someone else's\n");
    auto fresh = OpenTestStore(p_->root());
    ASSERT_TRUE(fresh->Locked([](State&) { return platform::OkStatus(); }).ok());
    EXPECT_EQ(*platform::ReadFile(outside.Path("old-0")), "someone else's\n");
    EXPECT_EQ(*platform::ReadFile(outside.Path("victim.txt")), "new\n");
    EXPECT_FALSE(platform::FileExists(p_->Path("change.txt")));
    EXPECT_THAT(fresh->Status()->apply_notice,
                HasSubstr("could not be finished or undone: its staging folder is not a folder"));
    ASSERT_EQ(::unlink(stage.c_str()), 0);
    ASSERT_EQ(::rename((stage + ".real").c_str(), stage.c_str()), 0);
  }
  // The record as the apply wrote it: undone, then applied.
  ASSERT_TRUE(platform::WriteFile(record_path, record, 0600).ok());
  auto fresh = OpenTestStore(p_->root());
  auto status = fresh->Status();
  auto approved = fresh->Approve("release", status->gates.at("release"));
  ASSERT_TRUE(approved.ok()) << approved.error().text();
  auto want = release_;
  want["out"] = "link " + outside.root();
  EXPECT_EQ(Dump(p_->root()), want);
}

// A recovery that fails half way says what it did and what it left; the
// next operation goes on from there and counts what both did.
TEST_F(ApplyKillTest, ARecoveryThatFailsHalfWaySaysWhatItDidAndTheNextOneFinishes) {
  ASSERT_EQ(ApproveKilledAfter(StepNumber("placed new/dir/tool.sh")), "placed new/dir/tool.sh");
  ASSERT_EQ(Stages().size(), 1u);
  const std::string stage = Stages()[0];
  // Every move back after the first fails.
  std::atomic<int> calls{0};
  StoreOptions o;
  o.apply_rename = [&](const char* from, const char* to) {
    if (++calls >= 2) {
      errno = EACCES;
      return -1;
    }
    return ::rename(from, to);
  };
  auto flaky = OpenTestStore(p_->root(), o);
  ASSERT_TRUE(flaky->Locked([](State&) { return platform::OkStatus(); }).ok());
  ASSERT_EQ(calls.load(), 2);
  // change.txt's original is back, the placed change.txt and tool.sh are
  // gone; delete.txt and notes.txt are still aside.
  auto want = base_;
  want.erase("delete.txt");
  want.erase("notes.txt");
  auto now = Dump(p_->root());
  for (auto it = now.begin(); it != now.end();) {
    it = it->first.rfind(stage, 0) == 0 ? now.erase(it) : std::next(it);
  }
  EXPECT_EQ(now, want);
  auto status = flaky->Status();
  ASSERT_TRUE(status.ok());
  EXPECT_THAT(status->apply_notice,
              StartsWith("A release was cut off while it was being applied, and it could not be "
                         "finished or undone: rename " +
                         p_->Path(stage) + "/old-"));
  EXPECT_THAT(status->apply_notice,
              HasSubstr(": permission denied. Before that, 2 files it had placed were removed and "
                        "1 original file was put back; the project's other files were left as "
                        "they were found; the originals not put back are: "));
  // Each by its place in the project and its file in the staging folder.
  for (const char* path : {"delete.txt", "notes.txt"}) {
    EXPECT_THAT(status->apply_notice, testing::ContainsRegex(std::string(path) + " \\(kept as " +
                                                             stage + "/old-[0-9]+\\)"));
  }
  EXPECT_THAT(status->apply_notice, Not(HasSubstr("files were left as they were found.")));
  auto refused = flaky->Approve("release", status->gates.at("release"));
  ASSERT_FALSE(refused.ok());
  // The approval's own recovery failed the same way, having done nothing
  // more: the counts are those of both attempts.
  EXPECT_EQ(refused.error().text(), flaky->Status()->apply_notice);
  EXPECT_THAT(refused.error().text(), HasSubstr("2 files it had placed were removed and 1 original "
                                                "file was put back"));

  // Without the failure the next operation undoes the rest.
  auto fresh = OpenTestStore(p_->root());
  ASSERT_TRUE(fresh->Locked([](State&) { return platform::OkStatus(); }).ok());
  EXPECT_EQ(Dump(p_->root()), base_);
  EXPECT_TRUE(Stages().empty());
  EXPECT_EQ(fresh->Status()->apply_notice,
            "A release was cut off while it was being applied and has been undone: 2 files it "
            "had placed were removed and 3 original files were put back, so the project is as it "
            "was before the release.");
  auto approved = fresh->Approve("release", fresh->Status()->gates.at("release"));
  ASSERT_TRUE(approved.ok()) << approved.error().text();
  EXPECT_EQ(Dump(p_->root()), release_);
}

// The same release, which also turns the user's folder "dir" into a file.
class ApplyKillFolderTest : public ApplyKillTest {
 protected:
  ApplyKillFolderTest() { folder_becomes_file_ = true; }
};

TEST_F(ApplyKillFolderTest, EveryKillEndsWhollyAppliedOrAsItWas) {
  ForEachKill([&](const std::string&) {
    auto fresh = OpenTestStore(p_->root());
    ASSERT_TRUE(fresh->Locked([](State&) { return platform::OkStatus(); }).ok());
    const auto after = Dump(p_->root());
    EXPECT_TRUE(after == base_ || after == release_);
    EXPECT_TRUE(Stages().empty());
    auto approved = fresh->Approve("release", fresh->Status()->gates.at("release"));
    if (after == release_) return;
    ASSERT_TRUE(approved.ok()) << approved.error().text();
    EXPECT_EQ(Dump(p_->root()), release_);
  });
}

// After the cut the user writes the file "dir" where the release had placed
// its own file, or where the folder of gone.txt stood: the recovery goes on
// past it, undoes the rest, keeps gone.txt's original aside and names dir.
TEST_F(ApplyKillFolderTest, AFileOfTheUsersWhereAnOriginalsFolderStoodIsKeptAndNamed) {
  int edited = 0;
  ForEachKill([&](const std::string& step) {
    struct stat st;
    const bool folder = ::lstat(p_->Path("dir").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (folder || step == "saved" || step == "cleared") return;  // nothing in the way
    ++edited;
    p_->Write("dir", "mine\n");
    // What stopped the recovery before: the folder of gone.txt cannot be
    // made again.
    EXPECT_THAT(platform::MakeDirs(p_->Path("dir"), 0755).error().text(),
                HasSubstr("not a directory"));
    auto fresh = OpenTestStore(p_->root());
    ASSERT_TRUE(fresh->Locked([](State&) { return platform::OkStatus(); }).ok());
    // The base, but for the user's dir; gone.txt's original alone is aside.
    auto want = base_;
    want.erase("dir/gone.txt");
    want["dir"] = "file 420 mine\n";
    auto now = Dump(p_->root());
    ASSERT_EQ(Stages().size(), 1u);
    const std::string stage = Stages()[0];
    auto names = platform::ListDir(p_->Path(stage));
    ASSERT_TRUE(names.ok());
    ASSERT_EQ(names->size(), 1u);
    const std::string original = stage + "/" + (*names)[0];
    EXPECT_EQ(*platform::ReadFile(p_->Path(original)), "gone\n");
    for (auto it = now.begin(); it != now.end();) {
      it = it->first.rfind(stage, 0) == 0 ? now.erase(it) : std::next(it);
    }
    EXPECT_EQ(now, want);

    auto status = fresh->Status();
    ASSERT_TRUE(status.ok());
    EXPECT_THAT(status->apply_notice,
                StartsWith("A release was cut off while it was being applied and has been "
                           "undone: "));
    EXPECT_THAT(status->apply_notice,
                HasSubstr(", so the project is as it was before the release except for what was "
                          "changed after the cut, which is left as it is: dir. The originals of "
                          "these files are kept aside: dir/gone.txt (kept as " +
                          original +
                          "). To accept this release, put each back at its place in the project, "
                          "or move it out of " +
                          stage + "."));
    EXPECT_THAT(status->apply_notice, Not(HasSubstr("could not")));
    if (edited == 1) std::printf("gate text: %s\n", status->apply_notice.c_str());
    auto refused = fresh->Approve("release", status->gates.at("release"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), status->apply_notice);
    EXPECT_EQ(*platform::ReadFile(p_->Path("dir")), "mine\n");

    // The user moves their file away and puts gone.txt back: the next
    // approval applies the release.
    ASSERT_EQ(::unlink(p_->Path("dir").c_str()), 0);
    ASSERT_TRUE(platform::MakeDirs(p_->Path("dir"), 0755).ok());
    ASSERT_EQ(::rename(p_->Path(original).c_str(), p_->Path("dir/gone.txt").c_str()), 0);
    auto approved = fresh->Approve("release", fresh->Status()->gates.at("release"));
    ASSERT_TRUE(approved.ok()) << approved.error().text();
    EXPECT_EQ(Dump(p_->root()), release_);
    EXPECT_TRUE(Stages().empty());
  });
  // removed dir, aside change.txt and four placed files.
  EXPECT_EQ(edited, 6);
}

TEST_F(ApplyKillTest, TemporaryFilesAKillLeftGoWithTheNextOperation) {
  const std::string team = p_->Path(".quarnel/team");
  for (const char* name : {".state-0a1b2c3d4e5f.tmp", ".release-apply-0a1b2c3d4e5f.tmp"}) {
    ASSERT_TRUE(platform::WriteFile(team + "/" + name, "{\"half", 0600).ok());
  }
  ASSERT_TRUE(platform::WriteFile(team + "/state.json.keep", "mine", 0600).ok());
  ASSERT_TRUE(store_->Status().ok());  // a read leaves them
  EXPECT_TRUE(platform::FileExists(team + "/.state-0a1b2c3d4e5f.tmp"));
  ASSERT_TRUE(store_->Locked([](State&) { return platform::OkStatus(); }).ok());
  EXPECT_FALSE(platform::FileExists(team + "/.state-0a1b2c3d4e5f.tmp"));
  EXPECT_FALSE(platform::FileExists(team + "/.release-apply-0a1b2c3d4e5f.tmp"));
  EXPECT_TRUE(platform::FileExists(team + "/state.json.keep"));
}

}  // namespace
}  // namespace devuvovidu
