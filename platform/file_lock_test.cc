/*
 * Tests that a lock excludes a second holder within one process, follows its FileLock through
 * moves, and reports open failures apart from a lock that is taken. Each test works in its own
 * temporary folder.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"

namespace platform {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("file-lock-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    path_ = JoinPath(dir_, "x.lock");
  }
  // The cast drops the status: a failed cleanup does not fail the test.
  void TearDown() override { (void)RemoveAll(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(FileLockTest, SecondHolderInTheSameProcessFailsAtOnce) {
  auto first = TryLockFile(path_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Locking a byte does not write it, so the lock file stays empty.
  EXPECT_EQ(st.st_size, 0);

  auto second = TryLockFile(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrLockHeld()));
  EXPECT_EQ(second.error().text(), "the lock is held");

  first->Release();
  EXPECT_FALSE(first->held());
  auto third = TryLockFile(path_);
  EXPECT_TRUE(third.ok());
  EXPECT_TRUE(FileExists(path_));  // never removed
}

TEST_F(FileLockTest, MovedLockStaysHeldUntilDestroyed) {
  {
    FileLock outer;
    {
      auto lock = TryLockFile(path_);
      ASSERT_TRUE(lock.ok());
      // After the move `lock` holds nothing, so its destruction at the end of this block must not
      // unlock the file.
      outer = std::move(*lock);
    }
    EXPECT_TRUE(outer.held());
    // The failed attempt closes its own descriptor, which must leave the lock of `outer` in place.
    EXPECT_FALSE(TryLockFile(path_).ok());
  }
  EXPECT_TRUE(TryLockFile(path_).ok());
}

TEST_F(FileLockTest, OpenFailuresAreReportedAsTheyAre) {
  auto missing = TryLockFile(JoinPath(dir_, "no/such/x.lock"));
  ASSERT_FALSE(missing.ok());
  // Only the last element can be created; the missing folders above it are an error, not made.
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().text(),
            "open " + JoinPath(dir_, "no/such/x.lock") + ": no such file or directory");

  // A symbolic link in the lock's place is not followed.
  std::string target = JoinPath(dir_, "target");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  auto linked = TryLockFile(path_);
  ASSERT_FALSE(linked.ok());
  EXPECT_FALSE(linked.error().Is(ErrLockHeld()));
  // The link dangles, so following it would have created the target. Its absence shows that the
  // open stopped at the link.
  EXPECT_FALSE(FileExists(target));
}

}  // namespace
}  // namespace platform
