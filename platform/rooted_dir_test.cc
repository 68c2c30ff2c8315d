/*
 * Builds a real folder tree with links that stay inside the root and links that leave it, and runs
 * the parameterized tests on it once with each resolver. Both must confine access, but they differ
 * in the errno for links in folder parts, so some expectations branch on walk(). The tree is
 * prepared and inspected with plain paths, independently of the RootedDir under test. The closing
 * tests cover Open itself, partly in a child process where a seccomp filter refuses openat2.
 */
#include "platform/rooted_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/files.h"

namespace platform {
namespace {

// Gives 0 when the error carries no errno, which matches none of the values expected below.
int ErrnoOf(const Error& err) {
  const FileErrno* e = err.Find<FileErrno>();
  return e == nullptr ? 0 : e->value;
}

// A root folder with a neighbour outside it:
//   <tmp>/root/{a.txt, sub/b.txt, in -> sub, out -> ../outside, abs -> <tmp>/outside,
//               link.txt -> a.txt}
//   <tmp>/outside/secret.txt
class RootedDirTest : public ::testing::TestWithParam<RootedDir::Resolver> {
 protected:
  void SetUp() override {
    Result<std::string> tmp = MakeTempDir("rooted-dir-test");
    ASSERT_TRUE(tmp.ok()) << tmp.error().text();
    tmp_ = *tmp;
    root_ = tmp_ + "/root";
    outside_ = tmp_ + "/outside";
    ASSERT_TRUE(MakeDirs(root_ + "/sub", 0755).ok());
    ASSERT_TRUE(MakeDirs(outside_, 0755).ok());
    ASSERT_TRUE(WriteFile(root_ + "/a.txt", "alpha", 0644).ok());
    ASSERT_TRUE(WriteFile(root_ + "/sub/b.txt", "beta", 0644).ok());
    ASSERT_TRUE(WriteFile(outside_ + "/secret.txt", "secret", 0644).ok());
    ASSERT_EQ(::symlink("sub", (root_ + "/in").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (root_ + "/out").c_str()), 0);
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/abs").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (root_ + "/link.txt").c_str()), 0);
    Result<RootedDir> dir = RootedDir::Open(root_, GetParam());
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    dir_.emplace(std::move(*dir));
  }
  void TearDown() override { (void)RemoveAll(tmp_); }

  bool walk() const { return GetParam() == RootedDir::Resolver::kWalk; }

  std::string tmp_, root_, outside_;
  std::optional<RootedDir> dir_;
};

TEST_P(RootedDirTest, UsesTheResolverAsked) {
  if (walk()) {
    EXPECT_FALSE(dir_->uses_openat2());
  } else {
    // This kernel offers openat2; a refusal would have picked the walk.
    EXPECT_TRUE(dir_->uses_openat2());
  }
}

TEST_P(RootedDirTest, ReadsAndStatsInside) {
  Result<std::string> a = dir_->ReadFile("a.txt");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(*a, "alpha");
  Result<std::string> b = dir_->ReadFile("./sub//b.txt");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(*b, "beta");
  Result<struct stat> st = dir_->Lstat("sub");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  Result<struct stat> root = dir_->Lstat("");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(S_ISDIR(root->st_mode));
  Result<struct stat> missing = dir_->Lstat("sub/none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // Here the folder lookup fails, while above the folder opened and only the last name was
  // missing; both must read as "not found".
  Result<struct stat> missing_dir = dir_->Lstat("none/none.txt");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_TRUE(IsNotExist(missing_dir.error()));
}

TEST_P(RootedDirTest, NeverLeavesTheRoot) {
  struct Case {
    std::string path;
    int openat2_errno;
    int walk_errno;
  };
  // Links get their errno from the resolver, so the columns differ. Absolute paths, ".." and NUL
  // bytes are refused while the path is split, hence EXDEV in both. The length 8 counts "a.txt",
  // the NUL and "/x"; without it the string would end at the NUL and name the valid a.txt.
  const Case cases[] = {
      {"out/secret.txt", EXDEV, ELOOP},         {"abs/secret.txt", EXDEV, ELOOP},
      {"../outside/secret.txt", EXDEV, EXDEV},  {"sub/../../outside/secret.txt", EXDEV, EXDEV},
      {outside_ + "/secret.txt", EXDEV, EXDEV}, {std::string("a.txt\0/x", 8), EXDEV, EXDEV},
  };
  for (const Case& c : cases) {
    int want = walk() ? c.walk_errno : c.openat2_errno;
    Result<std::string> read = dir_->ReadFile(c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(ErrnoOf(read.error()), want) << c.path << ": " << read.error().text();
    Result<struct stat> st = dir_->Lstat(c.path);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(ErrnoOf(st.error()), want) << c.path;
    Result<UniqueFd> made = dir_->CreateFile(DirName(c.path) + "/new.txt", 0644);
    EXPECT_FALSE(made.ok()) << c.path;
    EXPECT_FALSE(dir_->MakeDirs(DirName(c.path) + "/newdir", 0755).ok()) << c.path;
  }
  // Checked through plain paths, so a write that escaped would be noticed even if the call had
  // reported a failure.
  EXPECT_FALSE(FileExists(outside_ + "/new.txt"));
  EXPECT_FALSE(FileExists(outside_ + "/newdir"));
  Result<std::string> secret = ReadFile(outside_ + "/secret.txt");
  EXPECT_EQ(secret.value_or(""), "secret");
}

TEST_P(RootedDirTest, LinksThatStayInsideWorkOnlyWithOpenat2) {
  Result<std::string> b = dir_->ReadFile("in/b.txt");
  if (walk()) {
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(ErrnoOf(b.error()), ELOOP);
  } else {
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(*b, "beta");
  }
}

TEST_P(RootedDirTest, NeverFollowsTheLastLink) {
  // The link is the last element, which is opened or examined relative to the root's descriptor by
  // the same calls under both resolvers, so nothing here depends on walk().
  Result<struct stat> st = dir_->Lstat("link.txt");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  Result<std::string> read = dir_->ReadFile("link.txt");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(ErrnoOf(read.error()), ELOOP);
  // A link to a file outside cannot be created through either.
  ASSERT_EQ(::symlink((outside_ + "/target.txt").c_str(), (root_ + "/dangling").c_str()), 0);
  // The target must not exist: an open that followed the link would then create it outside,
  // whereas an existing target could give EEXIST either way.
  Result<UniqueFd> made = dir_->CreateFile("dangling", 0644);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(ErrnoOf(made.error()), EEXIST);
  EXPECT_FALSE(FileExists(outside_ + "/target.txt"));
  // Removing a link removes the link, not its target.
  ASSERT_TRUE(dir_->Remove("link.txt").ok());
  EXPECT_TRUE(FileExists(root_ + "/a.txt"));
}

TEST_P(RootedDirTest, CreatesWritesRenamesAndRemoves) {
  // Under this mask mkdir turns 0755 into 0700, which still lets the owner create the file inside,
  // while CreateFile must restore the full 0755. The mask is process-wide, so it is put back
  // before any assertion can leave the test.
  mode_t old_mask = ::umask(077);
  Status dirs = dir_->MakeDirs("x/y/z", 0755);
  Result<UniqueFd> fd = dir_->CreateFile("x/y/z/.tmp", 0755);
  ::umask(old_mask);
  ASSERT_TRUE(dirs.ok()) << dirs.error().text();
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  EXPECT_TRUE(IsDirectory(root_ + "/x/y/z"));
  EXPECT_EQ(::write(fd->get(), "hello", 5), 5);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(fd->Reset().ok());
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/x/y/z/.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // exact bits despite the umask

  Result<UniqueFd> again = dir_->CreateFile("x/y/z/.tmp", 0644);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsExist(again.error()));

  ASSERT_TRUE(dir_->Rename("x/y/z/.tmp", "x/y/z/final.txt").ok());
  EXPECT_EQ(ReadFile(root_ + "/x/y/z/final.txt").value_or(""), "hello");
  EXPECT_TRUE(dir_->MakeDirs("x/y", 0755).ok());  // existing folders are fine
  ASSERT_TRUE(dir_->Remove("x/y/z/final.txt").ok());
  EXPECT_FALSE(FileExists(root_ + "/x/y/z/final.txt"));
  Status gone = dir_->Remove("x/y/z/final.txt");
  EXPECT_TRUE(IsNotExist(gone.error()));
}

TEST_P(RootedDirTest, MakeDirsRefusesAFileInTheWay) {
  // The prefix "a.txt" already fails with ENOTDIR, which does not count as missing, so the call
  // returns before it tries to create anything.
  Status s = dir_->MakeDirs("a.txt/deeper", 0755);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(ErrnoOf(s.error()), ENOTDIR);
}

TEST_P(RootedDirTest, LocatesThroughInnerLinks) {
  EXPECT_EQ(dir_->Locate("sub/new/deeper").value_or("?"), "sub/new/deeper");
  // The fallback "?" keeps a failure apart from the empty string, which is the right answer for
  // the root.
  EXPECT_EQ(dir_->Locate("").value_or("?"), "");
  if (!walk()) {
    // The existing part is reported by its real name, "sub" for the link "in"; the missing "new"
    // is kept as written.
    EXPECT_EQ(dir_->Locate("in/new").value_or("?"), "sub/new");
  }
  // The link is refused with EXDEV or ELOOP, neither of which lets Locate go on to a shorter
  // prefix.
  EXPECT_FALSE(dir_->Locate("out/new").ok());
}

TEST_P(RootedDirTest, ClosedRootRefusesEverything) {
  dir_->Close();
  EXPECT_FALSE(dir_->is_open());
  Result<std::string> read = dir_->ReadFile("a.txt");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(ErrnoOf(read.error()), EBADF);
  dir_->Close();  // twice is fine
}

INSTANTIATE_TEST_SUITE_P(Resolvers, RootedDirTest,
                         ::testing::Values(RootedDir::Resolver::kAuto, RootedDir::Resolver::kWalk),
                         [](const ::testing::TestParamInfo<RootedDir::Resolver>& info) {
                           return info.param == RootedDir::Resolver::kWalk ? "Walk" : "Openat2";
                         });

// Runs `body` in a child process in which openat2 fails with `err`, as it
// does under a container's seccomp filter or on an old kernel; the child's
// exit code is the answer (0 for success).
int InChildWithoutOpenat2(int err, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Loads the system call number and compares it with openat2. On a match the jump offset is 0
    // and the next statement returns the errno; otherwise offset 1 skips it and the call is
    // allowed. The mask keeps the errno within the 16 data bits of the return value.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & 0xffff)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                              filter};
    // An unprivileged process may install a filter only after giving up new privileges. A filter
    // cannot be removed again, hence the child. The codes 90 and 91 stay apart from those of the
    // body.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(90);
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) ::_exit(91);
    ::_exit(body());
  }
  int status = 0;
  // A failed fork or a child killed by a signal gives -1, which no exit status can equal.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(RootedDirOpenTest, FallsBackToTheWalkWhereOpenat2IsRefused) {
  Result<std::string> tmp = MakeTempDir("rooted-dir-refused");
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(MakeDirs(*tmp + "/root/sub", 0755).ok());
  ASSERT_TRUE(MakeDirs(*tmp + "/outside", 0755).ok());
  ASSERT_TRUE(WriteFile(*tmp + "/root/sub/f.txt", "inside", 0644).ok());
  ASSERT_EQ(::symlink("../outside", (*tmp + "/root/out").c_str()), 0);
  for (int err : {ENOSYS, EPERM}) {
    // Assertions that fail in the child would not reach the parent's results, so each check has
    // its own exit code, and that code shows which one failed.
    int code = InChildWithoutOpenat2(err, [&]() -> int {
      Result<RootedDir> dir = RootedDir::Open(*tmp + "/root");
      if (!dir.ok()) return 1;
      if (dir->uses_openat2()) return 2;
      if (dir->ReadFile("sub/f.txt").value_or("") != "inside") return 3;
      Result<UniqueFd> out = dir->CreateFile("out/new.txt", 0644);
      // ELOOP shows that the walk refused the link; openat2 would have answered EXDEV.
      if (out.ok() || ErrnoOf(out.error()) != ELOOP) return 4;
      return 0;
    });
    EXPECT_EQ(code, 0) << "openat2 refused with " << ErrnoText(err);
  }
  // The child worked on the same file system, so the parent can see whether anything was created
  // outside.
  EXPECT_FALSE(FileExists(*tmp + "/outside/new.txt"));
  (void)RemoveAll(*tmp);
}

TEST(RootedDirOpenTest, MissingFolderFails) {
  // Fails at the first open of the folder, before openat2 is probed.
  Result<RootedDir> dir = RootedDir::Open("/nonexistent-rooted-dir-test/x");
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(IsNotExist(dir.error()));
}

}  // namespace
}  // namespace platform
