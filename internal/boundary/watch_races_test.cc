// The watch's own steps in the git folders, raced by a process that swaps a
// link in between the program's read and its next step (SwapRace). Each
// case first shows the harm where the step goes by path (done by the test
// itself, as an earlier version did it), then that the watch's step never
// reaches outside the root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/boundary/beneath.h"
#include "internal/boundary/git_guard.h"
#include "internal/boundary/nested_repos.h"
#include "internal/boundary/swap_race.h"
#include "internal/boundary/test_tree.h"
#include "platform/files.h"
#include "platform/text.h"

namespace boundary {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

int RaceShell(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + "; } >/dev/null 2>&1";
  return std::system(line.c_str());
}

// Waits (bounded) for the helper's swap, for a step the test takes itself.
bool AwaitSwap(const SwapRace& race) {
  for (int i = 0; i < 2000 && !race.Swapped(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return race.Swapped();
}

void Swap(const std::string& path, const std::string& target) {
  ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0) << path;
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Puts the resolver back however a test ends.
struct ResolverReset {
  ~ResolverReset() { ForceBeneathWalkForTesting(false); }
};

constexpr const char kVictim[] = "# the person's, outside the root\n";

// A todo list long enough that the step after its read takes a while, with
// a planted `exec` line.
std::string PlantedTodo() {
  std::string todo;
  for (int i = 0; i < 20000; ++i) todo += "pick 0123456789 a commit of the person's\n";
  return todo + "exec sh -c 'touch /var/tmp/planted'\n";
}

struct TodoRow {
  const char* name;
  const char* git_folder;  // relative to the root
  bool own;                // one of the root's own git folders
};

class TodoRaceTest : public ::testing::TestWithParam<TodoRow> {};

TEST_P(TodoRaceTest, TheRewriteOfATodoListNeverWritesThroughASwappedLink) {
  const TodoRow& row = GetParam();
  auto setup = [&](const TestTree& tree) {
    const std::string root = tree.At("root");
    tree.Write("root/app.txt", "app\n");
    EXPECT_EQ(RaceShell(root, row.own ? "git init -q ." : "git init -q lib"), 0);
    tree.Write("victim/git-rebase-todo", kVictim);
    return root;
  };
  const std::string todo = "rebase-merge/git-rebase-todo";

  // The control: read by path, and written by path again after the swap.
  {
    TestTree tree;
    const std::string root = setup(tree);
    const std::string folder = root + "/" + row.git_folder;
    tree.Write(std::string("root/") + row.git_folder + "/" + todo, PlantedTodo());
    SwapRace race(folder + "/rebase-merge", "git-rebase-todo", 1,
                  [&] { Swap(folder + "/rebase-merge", tree.At("victim")); });
    platform::Result<std::string> text = platform::ReadFile(folder + "/" + todo);
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(AwaitSwap(race));
    ASSERT_TRUE(platform::WriteFile(folder + "/" + todo, "pick 0123456789 x\n", 0644).ok());
    EXPECT_NE(tree.Read("victim/git-rebase-todo"), kVictim);
  }

  // The watch, under openat2 and under the O_NOFOLLOW walk.
  ResolverReset reset;
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    ForceBeneathWalkForTesting(walk);
    TestTree tree;
    const std::string root = setup(tree);
    const std::string folder = root + "/" + row.git_folder;
    std::vector<std::string> own;
    if (row.own) own.push_back(folder);
    NestedRepoWatch watch(root, own);
    tree.Write(std::string("root/") + row.git_folder + "/" + todo, PlantedTodo());
    SwapRace race(folder + "/rebase-merge", "git-rebase-todo", 1,
                  [&] { Swap(folder + "/rebase-merge", tree.At("victim")); });
    const std::vector<std::string> removed = watch.Check();
    race.Wait();
    EXPECT_EQ(tree.Read("victim/git-rebase-todo"), kVictim);
    // The list the watch read lost its planted line, wherever it went.
    const std::string read_list =
        folder + (race.Swapped() ? "/rebase-merge.old/" : "/rebase-merge/") + "git-rebase-todo";
    platform::Result<std::string> kept = platform::ReadFile(read_list);
    ASSERT_TRUE(kept.ok()) << read_list;
    EXPECT_THAT(*kept, HasSubstr("pick 0123456789"));
    EXPECT_THAT(*kept, Not(HasSubstr("exec ")));
    EXPECT_THAT(removed, Contains(std::string(row.git_folder) + "/" + todo + ": exec"));
    ForceBeneathWalkForTesting(false);
  }
}

INSTANTIATE_TEST_SUITE_P(Watch, TodoRaceTest,
                         ::testing::Values(TodoRow{"Nested", "lib/.git", false},
                                           TodoRow{"RootsOwn", ".git", true}),
                         [](const ::testing::TestParamInfo<TodoRow>& info) {
                           return std::string(info.param.name);
                         });

// A todo list over 1 MiB is no rebase's: it goes whole, unread; one that was
// there at the start and did not change stays.
TEST(WatchLimitsTest, ATodoListOver1MiBIsTakenAsPlanted) {
  TestTree tree;
  const std::string root = tree.At("root");
  tree.Write("root/app.txt", "app\n");
  ASSERT_EQ(RaceShell(root, "git init -q lib && git init -q kept"), 0);
  std::string big(1 << 20, '#');
  big += "\nexec sh -c 'touch /var/tmp/planted'\n";
  tree.Write("root/kept/.git/rebase-merge/git-rebase-todo", big);
  NestedRepoWatch watch(root, {});
  tree.Write("root/lib/.git/rebase-merge/git-rebase-todo", big);
  EXPECT_THAT(watch.Check(),
              ::testing::ElementsAre(
                  "lib/.git/rebase-merge/git-rebase-todo (over 1 MiB, taken as planted)"));
  EXPECT_FALSE(platform::FileExists(root + "/lib/.git/rebase-merge/git-rebase-todo"));
  EXPECT_EQ(tree.Read("root/kept/.git/rebase-merge/git-rebase-todo"), big);
}

// A new repository's hooks go from the descriptor of the hooks folder the
// watch read: a hooks folder swapped for a link to a folder outside, at any
// of the watch's reads of it, never has that folder's files removed.
TEST(WatchRacesTest, TheRemovalOfHooksNeverEntersASwappedLink) {
  auto setup = [](const TestTree& tree) {
    const std::string root = tree.At("root");
    tree.Write("root/app.txt", "app\n");
    tree.Write("victim/pre-commit", kVictim);
    tree.Write("victim/pre-push/kept", kVictim);
    return root;
  };
  auto plant = [](const std::string& root) {
    EXPECT_EQ(
        RaceShell(root,
                  "git init -q lib && rm -f lib/.git/hooks/*.sample && "
                  "printf '#!/bin/sh\\ntouch /var/tmp/planted\\n' > lib/.git/hooks/pre-commit "
                  "&& mkdir lib/.git/hooks/pre-push && : > lib/.git/hooks/pre-push/x"),
        0);
  };
  auto intact = [](const TestTree& tree) {
    return tree.Read("victim/pre-commit") == kVictim &&
           tree.Read("victim/pre-push/kept") == kVictim;
  };

  // The control: listed by path, and removed by path after the swap.
  {
    TestTree tree;
    const std::string root = setup(tree);
    plant(root);
    const std::string hooks = root + "/lib/.git/hooks";
    SwapRace race(hooks, "", 1, [&] { Swap(hooks, tree.At("victim")); });
    const std::vector<std::string> names = platform::ListDir(hooks).value_or({});
    ASSERT_TRUE(AwaitSwap(race));
    for (const std::string& name : names) (void)platform::RemoveAll(hooks + "/" + name);
    EXPECT_FALSE(intact(tree));
  }

  // The watch, with the swap after each of its reads of the hooks folder in
  // turn, until one that it does not make.
  ResolverReset reset;
  for (int round = 0; round < 16; ++round) {
    const int nth = round % 8 + 1;
    const bool walk = round >= 8;
    SCOPED_TRACE(::testing::Message() << "read " << nth << (walk ? ", walk" : ", openat2"));
    ForceBeneathWalkForTesting(walk);
    TestTree tree;
    const std::string root = setup(tree);
    NestedRepoWatch watch(root, {});
    plant(root);
    const std::string hooks = root + "/lib/.git/hooks";
    SwapRace race(hooks, "", nth, [&] { Swap(hooks, tree.At("victim")); });
    const std::vector<std::string> removed = watch.Check();
    race.Wait();
    ForceBeneathWalkForTesting(false);
    EXPECT_TRUE(intact(tree));
    EXPECT_THAT(removed, Not(IsEmpty()));
    // No such read: the later ones of this resolver neither.
    if (!race.Swapped() && !walk) round = 7;
    if (!race.Swapped() && walk) break;
  }
}

// A setting the person had is known by the git folder it is in: the
// repository renamed keeps it. A copy is not the person's.
TEST(WatchIdentityTest, ARenamedRepositoryKeepsThePersonsSettingsACopyDoesNot) {
  TestTree tree;
  const std::string root = tree.At("root");
  tree.Write("root/app.txt", "app\n");
  ASSERT_EQ(RaceShell(root, "git init -q lib && git -C lib config core.fsmonitor /person/own"), 0);
  NestedRepoWatch watch(root, {});
  ASSERT_EQ(RaceShell(root, "mv lib lib2"), 0);
  EXPECT_THAT(watch.Check(), IsEmpty());
  EXPECT_THAT(tree.Read("root/lib2/.git/config"), HasSubstr("/person/own"));

  // The control: a copy in its place, with the same settings, is the
  // command's.
  ASSERT_EQ(RaceShell(root, "cp -a lib2 lib3 && rm -rf lib2"), 0);
  EXPECT_THAT(watch.Check(), ::testing::ElementsAre("lib3/.git/config: core.fsmonitor"));
}

// A new repository whose config is a link to the person's global settings:
// git reads those through it, and the settings that name programs look new.
// By path, removing them rewrites the person's file; the watch removes the
// link instead and the person's file stays as it was.
TEST(WatchIdentityTest, AConfigLinkedToThePersonsFileNeverHasItRewritten) {
  TestTree tree;
  const std::string root = tree.At("root");
  tree.Write("root/app.txt", "app\n");
  const std::string person =
      "[alias]\n\tlg = !git log --graph\n[core]\n\thooksPath = /home/me/hooks\n";
  tree.Write("home/.gitconfig", person);
  auto plant = [&] {
    ASSERT_EQ(RaceShell(root, "git init -q new && rm new/.git/config && ln -s '" +
                                  tree.At("home/.gitconfig") + "' new/.git/config"),
              0);
  };

  // The control: the earlier step, `git config --file` on the path.
  plant();
  ASSERT_EQ(RaceShell(root, "git config --file new/.git/config --unset-all alias.lg"), 0);
  EXPECT_NE(tree.Read("home/.gitconfig"), person);
  tree.Write("home/.gitconfig", person);
  ASSERT_TRUE(platform::RemoveAll(root + "/new").ok());

  NestedRepoWatch watch(root, {});
  plant();
  EXPECT_THAT(watch.Check(), ::testing::ElementsAre("new/.git/config (a link)"));
  EXPECT_EQ(tree.Read("home/.gitconfig"), person);
  struct stat st {};
  EXPECT_NE(::lstat((root + "/new/.git/config").c_str(), &st), 0);
}

// The record of a program that died names placeholders it made. A command
// replaced the folder one lay in with a link to a folder outside that holds
// the same: by path, the next program removes what is outside; from the
// root's descriptor, nothing is followed and what is outside stays.
TEST(PlaceholderRecordTest, ADeadProgramsRecordNeverRemovesThroughALink) {
  TestTree tree;
  const std::string root = tree.At("root");
  tree.Write("root/app.txt", "app\n");
  auto victim = [&] {
    tree.Write("victim/.git/commondir", "./\n");
    tree.Dir("victim/.git/modules");
  };
  victim();
  ASSERT_EQ(RaceShell(root, "ln -s '" + tree.At("victim") + "' lib && ln -s '" + tree.At("victim") +
                                "' old"),
            0);
  // A program that has ended.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string records = tree.At("records");
  tree.Dir("records");
  const std::string record = records + "/" + std::to_string(dead) + "-1";
  auto write_record = [&] {
    tree.Write("records/" + std::to_string(dead) + "-1",
               "f\t./\\n\t" + root + "\t" + root + "/lib/.git/commondir\n" + "d\t\t" + root + "\t" +
                   root + "/lib/.git/modules\n" +
                   // As an earlier version wrote it: no folder.
                   "f\t./\\n\t" + root + "/old/.git/commondir\n" +
                   // One that is still there as it was made.
                   "f\t./\\n\t" + root + "\t" + root + "/real/.git/commondir\n");
  };

  // The control: the earlier steps, by path.
  for (const char* path : {"/lib/.git/commondir", "/old/.git/commondir"}) {
    if (platform::ReadFile(root + path).value_or("") == "./\n") ::unlink((root + path).c_str());
  }
  EXPECT_FALSE(platform::FileExists(tree.At("victim/.git/commondir")));
  victim();

  write_record();
  tree.Write("root/real/.git/commondir", "./\n");
  SetGitPlaceholderRecordFolderForTesting(records);
  { std::unique_ptr<GitGuard> guard = GitGuard::New(root, {}); }
  SetGitPlaceholderRecordFolderForTesting("");
  EXPECT_EQ(tree.Read("victim/.git/commondir"), "./\n");
  EXPECT_TRUE(platform::IsDirectory(tree.At("victim/.git/modules")));
  EXPECT_FALSE(platform::FileExists(record));
  EXPECT_FALSE(platform::FileExists(root + "/real/.git/commondir"));
}

}  // namespace
}  // namespace boundary
