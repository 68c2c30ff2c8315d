#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    auto dir = MakeTempDir("varnoc-files-");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    dir_ = *dir;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    EXPECT_TRUE(RemoveAll(dir_).ok());
    ::umask(old_umask_);
  }
  std::string Path(std::string_view name) const { return JoinPath(dir_, name); }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, ReadWriteAndNotExist) {
  const std::string p = Path("a.txt");
  auto missing = ReadFile(p);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().text(), "open " + p + ": no such file or directory");

  ASSERT_TRUE(WriteFile(p, std::string("x\0y", 3), 0600).ok());
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(*ReadFile(p), std::string("x\0y", 3));
  ASSERT_TRUE(WriteFile(p, "short", 0644).ok());  // truncates, keeps the mode
  EXPECT_EQ(*ReadFile(p), "short");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_TRUE(IsNotExist(WriteFile(Path("no/such/dir/f"), "", 0600).error()));
}

TEST_F(FilesTest, AppendSyncCreatesWithModeAndAppends) {
  const std::string p = Path("log.jsonl");
  ASSERT_TRUE(AppendSync(p, "one\n", 0600).ok());
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_TRUE(AppendSync(p, "two\n", 0644).ok());
  ASSERT_TRUE(AppendSync(p, "", 0600).ok());
  EXPECT_EQ(*ReadFile(p), "one\ntwo\n");
  EXPECT_EQ(ModeOf(p), 0600u);

  auto bad = AppendSync(Path("missing/log"), "x", 0600);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsNotExist(bad.error()));
}

TEST_F(FilesTest, WriteFileAtomicReplacesAndSetsMode) {
  const std::string p = Path("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "first", 0600).ok());
  EXPECT_EQ(*ReadFile(p), "first");
  EXPECT_EQ(ModeOf(p), 0600u);
  // The mode is set exactly, also when the umask would remove bits and when
  // the old file had another mode.
  ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0644).ok());
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(ModeOf(p), 0644u);
  // No temporary file is left behind.
  EXPECT_THAT(*ListDir(dir_), ElementsAre("state.json"));
}

TEST_F(FilesTest, WriteFileAtomicKeepsTargetOnFailure) {
  const std::string p = Path("keep.json");
  ASSERT_TRUE(WriteFileAtomic(p, "original", 0600).ok());

  // The target is a folder: the rename fails and the temporary file goes.
  const std::string folder = Path("sub");
  ASSERT_TRUE(MakeDirs(JoinPath(folder, "inner"), 0700).ok());
  auto over_dir = WriteFileAtomic(folder, "data", 0600);
  ASSERT_FALSE(over_dir.ok());
  EXPECT_THAT(over_dir.error().text(), HasSubstr("rename"));
  EXPECT_TRUE(IsDirectory(folder));
  EXPECT_THAT(*ListDir(dir_), ElementsAre("keep.json", "sub"));

  // A write that fails half way (the file size limit, which binds root too):
  // the target keeps its content and no temporary file stays.
  {
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto too_big = WriteFileAtomic(p, "much longer than four bytes", 0600);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(too_big.ok());
    EXPECT_THAT(too_big.error().text(), HasSubstr("write"));
    EXPECT_EQ(*ReadFile(p), "original");
    EXPECT_THAT(*ListDir(dir_), ElementsAre("keep.json", "sub"));
  }

  // A folder that cannot be written: the temporary file cannot be made.
  if (::geteuid() != 0) {  // root ignores folder modes
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    auto denied = WriteFileAtomic(p, "new", 0600);
    ::chmod(dir_.c_str(), 0700);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(*ReadFile(p), "original");
  }
  EXPECT_EQ(*ReadFile(p), "original");
  EXPECT_THAT(*ListDir(dir_), ElementsAre("keep.json", "sub"));
}

TEST_F(FilesTest, WriteFileAtomicNamesTheTemporaryFileByPattern) {
  // The rename over a folder fails, and its error names the temporary file.
  const std::string folder = Path("target");
  ASSERT_TRUE(MakeDirs(JoinPath(folder, "inner"), 0700).ok());
  struct Case {
    std::string_view pattern;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {"", ".target.tmp-", ""},
      {".state-*.tmp", ".state-", ".tmp"},
      {".schedule-", ".schedule-", ""},
  };
  for (const Case& c : cases) {
    auto failed = WriteFileAtomic(folder, "data", 0600, c.pattern);
    ASSERT_FALSE(failed.ok()) << c.pattern;
    const std::string& text = failed.error().text();
    const std::string head = "rename " + JoinPath(dir_, c.prefix);
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    std::string rest = text.substr(head.size());
    rest = rest.substr(0, rest.find(':'));
    ASSERT_GE(rest.size(), c.suffix.size()) << text;
    EXPECT_EQ(rest.substr(rest.size() - c.suffix.size()), c.suffix) << text;
    std::string random = rest.substr(0, rest.size() - c.suffix.size());
    EXPECT_EQ(random.size(), 12u) << text;
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_THAT(*ListDir(dir_), ElementsAre("target"));  // nothing left behind
  }
  // A pattern writes the target as the default does.
  const std::string p = Path("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "{}\n", 0600, ".state-*.tmp").ok());
  EXPECT_EQ(*ReadFile(p), "{}\n");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_THAT(*ListDir(dir_), ElementsAre("state.json", "target"));
}

TEST_F(FilesTest, MakeDirsCreatesParentsWithMode) {
  const std::string deep = Path("a/b/c");
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());
  EXPECT_TRUE(IsDirectory(deep));
  EXPECT_EQ(ModeOf(Path("a")), 0700u);
  EXPECT_EQ(ModeOf(Path("a/b")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  ASSERT_TRUE(MakeDirs(deep, 0700).ok());  // existing is fine
  ASSERT_TRUE(MakeDirs(Path("a/b/d/"), 0755).ok());
  EXPECT_EQ(ModeOf(Path("a/b/d")), 0755u);

  ASSERT_TRUE(WriteFile(Path("file"), "", 0600).ok());
  auto under_file = MakeDirs(Path("file/x"), 0700);
  EXPECT_FALSE(under_file.ok());
  EXPECT_FALSE(MakeDirs(Path("file"), 0700).ok());
}

TEST_F(FilesTest, ListExistsRemove) {
  ASSERT_TRUE(WriteFile(Path("b"), "", 0600).ok());
  ASSERT_TRUE(WriteFile(Path("B"), "", 0600).ok());
  ASSERT_TRUE(MakeDirs(Path("a/x"), 0700).ok());
  EXPECT_THAT(*ListDir(dir_), ElementsAre("B", "a", "b"));  // by bytes
  EXPECT_TRUE(FileExists(Path("b")));
  EXPECT_FALSE(IsDirectory(Path("b")));
  EXPECT_TRUE(IsDirectory(Path("a")));
  ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
  EXPECT_TRUE(FileExists(Path("dangling")));  // the link itself exists
  EXPECT_TRUE(IsNotExist(ListDir(Path("none")).error()));

  ASSERT_TRUE(RemoveAll(Path("a")).ok());
  ASSERT_TRUE(RemoveAll(Path("a")).ok());  // missing is fine
  EXPECT_FALSE(FileExists(Path("a")));
}

// A process that may not be dumped (so only a process with the right to
// trace it may read its mappings), alive until the object goes.
class UndumpableProcess {
 public:
  UndumpableProcess() {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      char c = ::prctl(PR_SET_DUMPABLE, 0) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(hold[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    hold_ = hold[1];
  }
  ~UndumpableProcess() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

// Lists `folder` after giving up the right to trace other processes (by
// entering a user namespace of its own) and ends the process: status 0 with
// the error's text on stderr when the listing failed, 1 when it gave names.
[[noreturn]] void ListWithoutTheRightToTrace(const std::string& folder) {
  if (::unshare(CLONE_NEWUSER) != 0) {
    std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
    std::_Exit(2);
  }
  Result<std::vector<std::string>> listed = ListDir(folder);
  if (listed.ok()) {
    std::fprintf(stderr, "listed %zu names\n", listed->size());
    std::_Exit(1);
  }
  std::fprintf(stderr, "%s\n", listed.error().text().c_str());
  std::_Exit(0);
}

// A folder that opens but whose reading the kernel refuses: the mappings
// folder of a process that may not be dumped, read without the right to
// trace it. Its open succeeds (root owns it) and the first readdir fails
// with EACCES; the listing reports that instead of an empty folder.
TEST(ListDirTest, AReadThatFailsIsAnError) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the /proc entries of a process that may not be dumped belong to root, so "
                    "another user cannot even open them";
  }
  UndumpableProcess target;
  ASSERT_TRUE(target.ok());
  const std::string folder = "/proc/" + std::to_string(target.pid()) + "/map_files";
  // With the right to trace it, the folder has names.
  Result<std::vector<std::string>> traced = ListDir(folder);
  ASSERT_TRUE(traced.ok()) << traced.error().text();
  EXPECT_FALSE(traced->empty());
  // A child of its own, which is single-threaded, as entering a user
  // namespace requires; it runs this test again up to here, with a target
  // of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ListWithoutTheRightToTrace(folder), ::testing::ExitedWithCode(0),
              "^read /proc/[0-9]+/map_files: permission denied");
}

TEST(PathTest, JoinDirBase) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(DirName("/x/y/z"), "/x/y");
  EXPECT_EQ(DirName("/x"), "/");
  EXPECT_EQ(DirName("x"), ".");
  EXPECT_EQ(BaseName("/x/y/z"), "z");
  EXPECT_EQ(BaseName("/x/y/"), "y");
  EXPECT_EQ(BaseName("z"), "z");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

TEST(TempDirTest, ReadsTmpdirElseTmp) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(TempDir(), "/var/tmp/x");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDir(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempDir(), "/tmp");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
TEST(IsAtomicWriteTempTest, TheDefaultTemporaryNameOnly) {
  const struct {
    const char* path;
    bool temp;
  } cases[] = {
      {".a.txt.tmp-0123456789ab", true},
      {"src/.a.txt.tmp-0123456789ab", true},
      {"a.txt.tmp-0123456789ab", false},    // no leading dot
      {".a.txt.tmp-0123456789AB", false},   // upper-case digits
      {".a.txt.tmp-0123456789a", false},    // too few digits
      {".a.txt.tmp_0123456789ab", false},   // another mark
      {".tmp-0123456789ab", false},         // no name of its own
      {"src/.a.txt.tmp-0123456789ab/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAtomicWriteTemp(c.path), c.temp) << c.path;
}

}  // namespace platform
