#include "internal/boundary/beneath.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/boundary/test_tree.h"
#include "platform/files.h"

namespace boundary {
namespace {

int ErrnoFrom(const platform::Error& error) {
  const platform::FileErrno* e = error.Find<platform::FileErrno>();
  return e != nullptr ? e->value : 0;
}

// Bit: the O_NOFOLLOW walk in place of openat2.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ForceBeneathWalkForTesting(GetParam());
    tree_.Write("outside/secret", "the person's\n");
    tree_.Dir("outside/folder");
    tree_.Write("outside/folder/kept", "kept\n");
    tree_.Write("root/a/b/file", "inside\n");
    tree_.Link("root/a/up", tree_.At("outside"));
    tree_.Link("root/a/near", "b");
    tree_.Link("root/a/b/secret", tree_.At("outside/secret"));
    ASSERT_EQ(::mkfifo(tree_.At("root/a/fifo").c_str(), 0600), 0);
  }
  void TearDown() override { ForceBeneathWalkForTesting(false); }

  TestTree tree_;
};

TEST_P(BeneathTest, FoldersAreOpenedWithNoLinkFollowed) {
  struct Case {
    const char* rel;
    int err;  // 0: opens
  } cases[] = {
      {"", 0},
      {"a", 0},
      {"a/b", 0},
      {"./a//b/", 0},
      {"a/up", ELOOP},
      {"a/up/folder", ELOOP},
      {"a/near", ELOOP},
      {"a/b/file", ENOTDIR},
      {"a/none", ENOENT},
      {"../outside", EXDEV},
      {"a/../a", EXDEV},
      {"/tmp", EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    platform::Result<UniqueFd> fd = OpenFolderBeneath(tree_.At("root"), c.rel);
    if (c.err == 0) {
      ASSERT_TRUE(fd.ok()) << fd.error().text();
      struct stat st {};
      ASSERT_EQ(::fstat(fd->get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(ErrnoFrom(fd.error()), c.err) << fd.error().text();
    }
  }
}

TEST_P(BeneathTest, ReadsOnlyRegularFilesWithinTheirLimit) {
  platform::Result<UniqueFd> a = OpenFolderBeneath(tree_.At("root"), "a/b");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(ReadFileAt(a->get(), "file", 100).value_or("?"), "inside\n");
  struct Case {
    const char* dir;
    const char* name;
    size_t limit;
    int err;
  } cases[] = {
      {"a/b", "secret", 100, ELOOP},  // a link to the person's file
      {"a", "fifo", 100, EINVAL},     // never blocks
      {"a/b", "file", 3, EFBIG},     {"a/b", "none", 100, ENOENT},
      {"a", "b/file", 100, EXDEV},  // a name, not a path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<UniqueFd> dir = OpenFolderBeneath(tree_.At("root"), c.dir);
    ASSERT_TRUE(dir.ok());
    platform::Result<std::string> text = ReadFileAt(dir->get(), c.name, c.limit);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(ErrnoFrom(text.error()), c.err) << text.error().text();
  }
}

TEST_P(BeneathTest, WritesAndRemovalsNeverReachWhatALinkLeadsTo) {
  platform::Result<UniqueFd> b = OpenFolderBeneath(tree_.At("root"), "a/b");
  ASSERT_TRUE(b.ok());
  // A rewrite replaces the link itself.
  ASSERT_TRUE(ReplaceFileAt(b->get(), "secret", "mine\n", 0640).ok());
  EXPECT_EQ(tree_.Read("outside/secret"), "the person's\n");
  EXPECT_EQ(tree_.Read("root/a/b/secret"), "mine\n");
  struct stat st {};
  ASSERT_EQ(::lstat(tree_.At("root/a/b/secret").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(platform::ListDir(tree_.At("root/a/b")).value_or({}),
              ::testing::UnorderedElementsAre("file", "secret"));
  // A new file never takes a link's name.
  tree_.Link("root/a/b/made", tree_.At("outside/new"));
  platform::Status made = CreateFileAt(b->get(), "made", "x", 0600);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(ErrnoFrom(made.error()), EEXIST);
  EXPECT_FALSE(platform::FileExists(tree_.At("outside/new")));
  // A tree with links in it goes, and what they lead to stays.
  tree_.Link("root/a/b/deep", tree_.At("outside/folder"));
  platform::Result<UniqueFd> root = OpenFolderBeneath(tree_.At("root"), "");
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(RemoveTreeAt(root->get(), "a").ok());
  EXPECT_FALSE(platform::FileExists(tree_.At("root/a")));
  EXPECT_EQ(tree_.Read("outside/secret"), "the person's\n");
  EXPECT_EQ(tree_.Read("outside/folder/kept"), "kept\n");
  EXPECT_TRUE(RemoveTreeAt(root->get(), "a").ok());  // missing is fine
  // UnlinkAt takes no folder.
  tree_.Dir("root/d");
  EXPECT_FALSE(UnlinkAt(root->get(), "d").ok());
  EXPECT_TRUE(RemoveFolderAt(root->get(), "d").ok());
}

TEST_P(BeneathTest, AFolderSwappedForALinkAfterItWasOpenedIsStillTheOneWritten) {
  platform::Result<Parent> parent = OpenParent(tree_.At("root"), tree_.At("root/a/b/file"));
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(parent->name, "file");
  ASSERT_EQ(::rename(tree_.At("root/a/b").c_str(), tree_.At("root/a/moved").c_str()), 0);
  tree_.Link("root/a/b", tree_.At("outside"));
  ASSERT_TRUE(ReplaceFileAt(parent->dir.get(), "secret", "written\n", 0644).ok());
  EXPECT_EQ(tree_.Read("outside/secret"), "the person's\n");
  EXPECT_EQ(tree_.Read("root/a/moved/secret"), "written\n");
  // Opened anew, the path with the link in it fails.
  platform::Result<Parent> again = OpenParent(tree_.At("root"), tree_.At("root/a/b/file"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ErrnoFrom(again.error()), ELOOP);
  EXPECT_FALSE(OpenParent(tree_.At("root"), tree_.At("other/x")).ok());
  EXPECT_FALSE(OpenParent(tree_.At("root"), tree_.At("root")).ok());
}

TEST(BeneathBasesTest, TheDeepestBaseHoldsAPath) {
  EXPECT_EQ(RelativeBelow("/r/a/b", "/r"), "a/b");
  EXPECT_EQ(RelativeBelow("/r", "/r"), "");
  EXPECT_EQ(RelativeBelow("/rr/a", "/r"), "");
  EXPECT_EQ(RelativeBelow("/a", "/"), "a");
  EXPECT_EQ(BaseOf({"/r", "/r/.git", "/x"}, "/r/.git/config"), "/r/.git");
  EXPECT_EQ(BaseOf({"/r", "/r/.git"}, "/r/lib/.git/config"), "/r");
  EXPECT_EQ(BaseOf({"/r"}, "/elsewhere"), "");
}

TEST(GitConfigCopyTest, GitChangesAPrivateCopyThatGoesWithIt) {
  std::string folder;
  {
    platform::Result<GitConfigCopy> copy =
        GitConfigCopy::New("[core]\n\tfsmonitor = x\n\tbare = false\n");
    ASSERT_TRUE(copy.ok()) << copy.error().text();
    folder = platform::DirName(copy->path());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(std::system(
                  ("git config --file '" + copy->path() + "' --unset-all core.fsmonitor").c_str()),
              0);
    EXPECT_EQ(copy->Read().value_or("?"), "[core]\n\tbare = false\n");
  }
  EXPECT_FALSE(platform::FileExists(folder));
}

TEST_P(BeneathTest, LinksAreReadMadeAndMovedAsideInTheFolderOpened) {
  platform::Result<UniqueFd> a = OpenFolderBeneath(tree_.At("root"), "a");
  ASSERT_TRUE(a.ok());
  const int dir = a->get();
  struct Case {
    const char* name;
    int err;  // of ReadLinkAt; 0: reads `holds`
    const char* holds;
  } reads[] = {
      {"near", 0, "b"},
      {"b", EINVAL, ""},
      {"b/secret", EXDEV, ""},
      {"none", ENOENT, ""},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.name);
    platform::Result<std::string> text = ReadLinkAt(dir, c.name);
    if (c.err == 0) {
      EXPECT_EQ(text.value_or("?"), c.holds);
    } else {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(ErrnoFrom(text.error()), c.err) << text.error().text();
    }
  }
  // A taken name is never replaced: neither by a link nor by a rename.
  platform::Status taken = MakeLinkAt(dir, "near", "elsewhere");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(ErrnoFrom(taken.error()), EEXIST);
  ASSERT_TRUE(MakeLinkAt(dir, "made", "b/file").ok());
  EXPECT_EQ(ReadLinkAt(dir, "made").value_or("?"), "b/file");
  platform::Status onto = MoveAsideAt(dir, "made", "near");
  ASSERT_FALSE(onto.ok());
  EXPECT_EQ(ErrnoFrom(onto.error()), EEXIST);
  EXPECT_EQ(ReadLinkAt(dir, "near").value_or("?"), "b");
  // The folder itself moves aside, not what a link in its place leads to.
  ASSERT_TRUE(MoveAsideAt(dir, "up", "up.aside").ok());
  EXPECT_EQ(ReadLinkAt(dir, "up.aside").value_or("?"), tree_.At("outside"));
  EXPECT_TRUE(platform::IsDirectory(tree_.At("outside/folder")));
  EXPECT_FALSE(MoveAsideAt(dir, "b", "../b").ok());
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Walk" : "Openat2";
                         });

}  // namespace
}  // namespace boundary
