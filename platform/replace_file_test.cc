/*
 * Runs WriteFileAtomic on real files in a fresh temporary folder and checks one success and three
 * failures: at creating the temporary file, at writing it and at renaming it over the target.
 * Failures are told apart by the step in the ReplaceFailure detail. Each test ends by listing the
 * folder, where a leftover temporary file would show up as an extra name.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "platform/files.h"

namespace platform {
namespace {

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("replace-file-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    path_ = JoinPath(dir_, "config.json");
  }
  void TearDown() override { (void)RemoveAll(dir_); }

  // A listing that fails gives no names, which cannot equal the one name the tests expect.
  std::vector<std::string> Names() { return ListDir(dir_).value_or({}); }

  std::string dir_;
  std::string path_;
};

TEST_F(ReplaceFileTest, ReplacesWholeWithTheMode) {
  ASSERT_TRUE(WriteFile(path_, "old", 0644).ok());
  Status s = WriteFileAtomic(path_, "new contents\n", 0600, ".config-*.tmp");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(ReadFile(path_).value_or(""), "new contents\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The old file had 0644, so 0600 here must come from the call.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});
}

TEST_F(ReplaceFileTest, EachFailureNamesItsStepAndLeavesTheTarget) {
  // The temporary file cannot be created in a missing folder.
  std::string missing = JoinPath(dir_, "no/config.json");
  Status s = WriteFileAtomic(missing, "x", 0600, ".config-*.tmp");
  ASSERT_FALSE(s.ok());
  ASSERT_NE(s.error().Find<ReplaceFailure>(), nullptr);
  EXPECT_EQ(s.error().Find<ReplaceFailure>()->step, ReplaceStep::kCreate);
  EXPECT_TRUE(IsNotExist(s.error()));
  EXPECT_EQ(s.error().text().rfind("open " + dir_ + "/no/.config-", 0), 0u) << s.error().text();

  // A folder in the target's place cannot be replaced by a file.
  ASSERT_TRUE(MakeDirs(JoinPath(path_, "inside"), 0700).ok());
  // Creating and writing the temporary file succeed here; the rename is the first step to meet the
  // folder.
  s = WriteFileAtomic(path_, "x", 0600, ".config-*.tmp");
  ASSERT_FALSE(s.ok());
  ASSERT_NE(s.error().Find<ReplaceFailure>(), nullptr);
  EXPECT_EQ(s.error().Find<ReplaceFailure>()->step, ReplaceStep::kInstall);
  EXPECT_EQ(s.error().text().rfind("rename " + dir_ + "/.config-", 0), 0u) << s.error().text();
  EXPECT_TRUE(IsDirectory(path_));
  EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});
}

TEST_F(ReplaceFileTest, WriteFailureLeavesTheTarget) {
  ASSERT_TRUE(WriteFile(path_, "old", 0600).ok());
  // A file size limit makes the write fail even for root.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ kills the process by default; ignored, it lets write return an error.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit drops, so it can be raised again without privileges.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers the whole process, so it is lifted before any assertion can leave the test.
  Status s = WriteFileAtomic(path_, "much more than four bytes", 0600, ".config-*.tmp");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(s.ok());
  ASSERT_NE(s.error().Find<ReplaceFailure>(), nullptr);
  EXPECT_EQ(s.error().Find<ReplaceFailure>()->step, ReplaceStep::kWrite);
  EXPECT_EQ(ReadFile(path_).value_or(""), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace platform
