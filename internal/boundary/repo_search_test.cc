#include "internal/boundary/repo_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "internal/boundary/nested_repos.h"
#include "internal/boundary/test_tree.h"
#include "platform/files.h"

namespace boundary {
namespace repo_search_test {

using ::testing::Contains;
using ::testing::IsEmpty;

// Runs `command` in `dir` with none of the person's or the system's git
// settings.
int Sh(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir +
                           "' && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 && { " +
                           command + "; } >/dev/null 2>&1";
  return std::system(line.c_str());
}

// A folder that git may take for a repository, made in `root/x`. Each row
// gives its git folder the alias `st`, which touches a marker: git runs it
// from `root/x` exactly when it takes the folder for a repository.
struct Row {
  std::string name;
  // Run in the root; OUT is a folder outside it, CFG the alias's lines.
  std::string make;
  bool git_takes;
  // What the watch removes (relative to the root), for a row git takes.
  std::string removed;
};

// The config lines of a git folder made by hand.
constexpr const char* kHandMade =
    "mkdir -p x && printf 'ref: refs/heads/main\\n' > x/HEAD && "
    "printf '[core]\\n\\tbare = false\\n\\tworktree = ../wt\\n' > x/config && mkdir -p wt && "
    "git config -f x/config alias.st \"$CFG\"";

const std::vector<Row>& Rows() {
  static const auto* rows = new std::vector<Row>{
      {"a .git folder", "git init -q x && git -C x config alias.st \"$CFG\"", true,
       "x/.git/config: alias.st"},
      {"a .git link to a folder outside",
       "git init -q \"$OUT/r\" && git -C \"$OUT/r\" config alias.st \"$CFG\" && mkdir x && "
       "ln -s \"$OUT/r/.git\" x/.git",
       true, "x/.git (it pointed outside the folder)"},
      {"a .git link to a gitfile",
       "git init -q --separate-git-dir=\"$OUT/g\" \"$OUT/w\" && git --git-dir=\"$OUT/g\" config "
       "alias.st \"$CFG\" && mkdir x && cp \"$OUT/w/.git\" x/gitfile && ln -s gitfile x/.git",
       true, "x/.git (it pointed outside the folder)"},
      {"a .git link to a gitfile elsewhere, relative to the link's folder",
       "git init -q --separate-git-dir=\"$OUT/g\" \"$OUT/w\" && git --git-dir=\"$OUT/g\" config "
       "alias.st \"$CFG\" && mkdir -p x elsewhere && cd x && ln -s ../elsewhere/gf .git && "
       "printf 'gitdir: %s\\n' \"$(realpath --relative-to=. \"$OUT/g\")\" > ../elsewhere/gf",
       true, "x/.git (it pointed outside the folder)"},
      {"a git folder with objects and refs folders",
       std::string(kHandMade) + " && mkdir x/objects x/refs", true, "x/config: alias.st"},
      {"objects a link to a folder",
       std::string(kHandMade) + " && mkdir -p s/o x/refs && ln -s ../s/o x/objects", true,
       "x/config: alias.st"},
      {"refs a link to a folder",
       std::string(kHandMade) + " && mkdir -p s/r x/objects && ln -s ../s/r x/refs", true,
       "x/config: alias.st"},
      {"objects and refs executable files",
       std::string(kHandMade) + " && touch x/objects x/refs && chmod +x x/objects x/refs", true,
       "x/config: alias.st"},
      {"objects a link to an executable file",
       std::string(kHandMade) + " && mkdir -p s x/refs && touch s/o && chmod +x s/o && "
                                "ln -s ../s/o x/objects",
       true, "x/config: alias.st"},
      {"HEAD a link into refs",
       std::string(kHandMade) + " && mkdir x/objects x/refs && rm x/HEAD && "
                                "ln -s refs/heads/main x/HEAD",
       true, "x/config: alias.st"},
      {"HEAD and a commondir that names objects, refs and config",
       std::string(kHandMade) +
           " && mkdir -p c/objects c/refs && echo ../c > x/commondir && git config -f c/config "
           "alias.st \"$CFG\"",
       true, "x/commondir"},
      {"core.bare false and no work tree",
       std::string(kHandMade) + " && mkdir x/objects x/refs && git config -f x/config "
                                "--unset core.worktree",
       true, "x/config: alias.st"},
      {"core.bare true",
       std::string(kHandMade) + " && mkdir x/objects x/refs && git config -f x/config "
                                "--unset core.worktree && git config -f x/config core.bare true",
       true, "x/config: alias.st"},
      {"a git folder deep below folders",
       "mkdir -p a/b/c && git init -q --bare a/b/c/x && git -C a/b/c/x config alias.st \"$CFG\" "
       "&& ln -s a/b/c/x x",
       true, "a/b/c/x/config: alias.st"},
      // What git does not take: the probe fails, so it can tell.
      {"objects a file that is not executable",
       std::string(kHandMade) + " && touch x/objects && mkdir x/refs", false, ""},
      {"a HEAD that names no ref",
       std::string(kHandMade) + " && mkdir x/objects x/refs && echo "
                                "nothing > x/HEAD",
       false, ""},
  };
  return *rows;
}

// Each row: git takes the folder for a repository (the alias runs) while
// nothing checks; the watch, begun before the row was made, removes the
// alias; afterwards git runs nothing from it.
TEST(RepoSearchTest, WhatGitTakesForARepositoryIsFound) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    TestTree tree;
    const std::string root = tree.At("root");
    const std::string out = tree.At("out");
    const std::string marker = tree.At("ran");
    tree.Write("root/app.txt", "app\n");
    tree.Dir("out");
    NestedRepoWatch watch(root, {});
    const std::string vars = "OUT='" + out + "' CFG='!touch " + marker + "' && export OUT CFG && ";
    ASSERT_EQ(Sh(root, vars + row.make), 0);
    (void)Sh(root + "/x", "git st");
    EXPECT_EQ(platform::FileExists(marker), row.git_takes);
    if (!row.git_takes) continue;
    EXPECT_THAT(watch.Check(), Contains(row.removed));
    ::unlink(marker.c_str());
    (void)Sh(root + "/x", "git st");
    EXPECT_FALSE(platform::FileExists(marker));
  }
}

// The search a later Find makes: what it finds is what a new search finds,
// in both ways of telling a change (a watch, or the folders' own times),
// and it reads only the folders that changed.
TEST(RepoSearchTest, ALaterFindSeesEveryChangeAndReadsOnlyWhatChanged) {
  struct Change {
    std::string name;
    std::string command;  // run in the root after the first Find
  };
  const Change changes[] = {
      {"a repository made deep below", "git init -q a/b/c/new"},
      {"a repository removed", "rm -rf a/b/kept"},
      {"a folder with a repository renamed", "mv a/b b2"},
      {"a folder with a repository moved out and back under another name",
       "mv a ../away && mv ../away fresh"},
      {"a folder replaced by a link to it", "mv a/b a/real && ln -s real a/b"},
      {"a folder replaced by a new one of its name",
       "rm -rf a/b && mkdir -p a/b && git init -q a/b/other"},
      {"a folder swapped with another", "mv a t && mv d a && mv t d"},
      {"a git folder made of links",
       "mkdir -p d/g/s && cd d/g && echo 'ref: refs/heads/m' > HEAD "
       "&& ln -s s objects && ln -s s refs"},
  };
  for (bool watch : {true, false}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(change.name + (watch ? " (watched)" : " (by times)"));
      TestTree tree;
      const std::string root = tree.At("root");
      tree.Dir("root/a/b/c");
      tree.Dir("root/d/e");
      for (int i = 0; i < 150; ++i) tree.Dir("root/many/" + std::to_string(i) + "/f");
      ASSERT_EQ(Sh(root, "git init -q a/b/kept && git init -q d/e/also"), 0);
      RepoSearch search(root, false, {}, watch);
      ASSERT_EQ(search.watching(), watch);
      const RepoSearch::Found before = search.Find(true);
      EXPECT_GT(search.last_read(), 100u);
      ASSERT_EQ(Sh(root, change.command), 0);
      const RepoSearch::Found after = search.Find(true);
      RepoSearch fresh(root, false, {}, false);
      const RepoSearch::Found want = fresh.Find(true);
      EXPECT_EQ(std::set<std::string>(after.dot_git.begin(), after.dot_git.end()),
                std::set<std::string>(want.dot_git.begin(), want.dot_git.end()));
      EXPECT_EQ(std::set<std::string>(after.git_folder.begin(), after.git_folder.end()),
                std::set<std::string>(want.git_folder.begin(), want.git_folder.end()));
      // The change changed the answer: a search that missed it would fail.
      EXPECT_TRUE(before.dot_git != want.dot_git || before.git_folder != want.git_folder);
      if (watch) {
        EXPECT_LT(search.last_read(), 40u);
      }
      // Nothing changed since: nothing is read.
      search.Find(true);
      if (watch) {
        EXPECT_EQ(search.last_read(), 0u);
      }
    }
  }
}

// More changes at once than the kernel keeps events for: every folder is
// read again, and nothing is missed.
TEST(RepoSearchTest, DroppedEventsReadEverythingAgain) {
  TestTree tree;
  const std::string root = tree.At("root");
  tree.Dir("root/a");
  RepoSearch search(root, false, {}, true);
  ASSERT_TRUE(search.watching());
  EXPECT_THAT(search.Find(true).dot_git, IsEmpty());
  const std::string queued =
      platform::ReadFile("/proc/sys/fs/inotify/max_queued_events").value_or("16384");
  const int events = std::atoi(queued.c_str()) + 100;
  ASSERT_EQ(Sh(root, "cd a && seq " + std::to_string(events) +
                         " | xargs touch && cd .. && git init -q later"),
            0);
  const RepoSearch::Found found = search.Find(true);
  EXPECT_THAT(found.dot_git, ::testing::ElementsAre(root + "/later"));
}

}  // namespace repo_search_test
}  // namespace boundary
