/*
 * Checks the boundary at two levels: the first test reads the bwrap arguments as strings and
 * starts nothing, while the others run real shell commands inside and judge by what they print or
 * what comes through a named pipe. Where ConfinementAvailable says no, the parts that need a
 * working boundary are skipped. The switches flipped here belong to the whole process, so each is
 * set back once its case is done.
 */
#include "platform/confine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/pipe_testing.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "platform/visible_dir_testing.h"

namespace platform {
namespace {

// The index of the first `a` followed by `b` in `args`, or -1.
int Find(const std::vector<std::string>& args, const std::string& a, const std::string& b) {
  // Adding 1 on the left keeps an empty list from wrapping around, as size() - 1 would. The answer
  // is the index of `a`, so with a bind's flag and source found at i, its destination is at i + 2.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == a && args[i + 1] == b) return static_cast<int>(i);
  }
  return -1;
}

TEST(ConfinedArgumentsTest, MountsInOrderThenTheCommand) {
  Result<std::string> dir = MakeTempDir("confine-args-");
  ASSERT_TRUE(dir.ok());
  // These have to exist on disk: a hidden path becomes a tmpfs or a /dev/null bind according to
  // what is found there, and a missing one would yield no mount at all.
  ASSERT_TRUE(MakeDirs(*dir + "/root/secrets", 0700).ok());
  ASSERT_TRUE(WriteFile(*dir + "/root/key", "k", 0600).ok());
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  confine.mounts = {{ConfineMount::Kind::kWritable, *dir + "/root"},
                    {ConfineMount::Kind::kReadOnly, *dir + "/root/secrets"},
                    {ConfineMount::Kind::kHidden, *dir + "/root/secrets"},
                    {ConfineMount::Kind::kHidden, *dir + "/root/key"}};
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "true"};
  spec.dir = *dir + "/root";
  std::vector<std::string> args = ConfinedArguments(spec, confine);

  EXPECT_EQ(Find(args, "--ro-bind", "/"), 0);
  const int tmp = Find(args, "--bind", confine.tmp);
  const int root = Find(args, "--bind", *dir + "/root");
  const int ro = Find(args, "--ro-bind", *dir + "/root/secrets");
  const int folder = Find(args, "--tmpfs", *dir + "/root/secrets");
  // Looks for source and destination, as the flag before them is the same --ro-bind as elsewhere.
  // The index is one past the flag, which does not disturb the ordering checks.
  const int file = Find(args, "/dev/null", *dir + "/root/key");
  // Find gives -1 for a missing pair. With tmp above 0 and each index below the next, none of the
  // later ones can be -1 either.
  ASSERT_GT(tmp, 0);
  EXPECT_EQ(args[tmp + 2], "/tmp");
  EXPECT_LT(tmp, root);
  EXPECT_LT(root, ro);
  EXPECT_LT(ro, folder);
  EXPECT_LT(folder, file);
  for (const char* flag : {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--disable-userns",
                           "--die-with-parent", "--new-session"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), flag), args.end()) << flag;
  }
  EXPECT_GT(Find(args, "--cap-drop", "ALL"), 0);
  EXPECT_GT(Find(args, "--chdir", spec.dir), 0);
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--", "/bin/sh", "-c", "true"}));

  // Sources held by a descriptor are named by the number bwrap gets.
  confine.mounts[0].source_fd =
      std::make_shared<const UniqueFd>(::open((*dir + "/root").c_str(), O_PATH | O_CLOEXEC));
  confine.mounts[1].source_fd = std::make_shared<const UniqueFd>(
      ::open((*dir + "/root/secrets").c_str(), O_PATH | O_CLOEXEC));
  EXPECT_EQ(ConfineMountFds(confine), (std::vector<int>{confine.mounts[0].source_fd->get(),
                                                        confine.mounts[1].source_fd->get()}));
  // With 7 in place of the default 3, the first mount must be named 7 and the second 8, whatever
  // numbers the descriptors have in this process. The two hidden mounts hold none and use up no
  // number.
  args = ConfinedArguments(spec, confine, 7);
  EXPECT_GT(Find(args, "--bind-fd", "7"), 0);
  EXPECT_EQ(args[Find(args, "--bind-fd", "7") + 2], *dir + "/root");
  EXPECT_GT(Find(args, "--ro-bind-fd", "8"), 0);
  EXPECT_LT(Find(args, "--bind-fd", "7"), Find(args, "--ro-bind-fd", "8"));
  (void)RemoveAll(*dir);
}

TEST(RunConfinedTest, RunsInANamespaceOfItsOwnOrNotAtAll) {
  Result<std::string> dir = MakeTempDir("confine-run-");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(MakeDirs(*dir + "/tmp", 0700).ok());
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo $$; ps -e -o pid= | wc -l"};
  spec.env = {"PATH=/usr/bin:/bin"};

  ForceConfinementOff(true);
  Result<ProcessOutcome> refused = RunConfined(Context::Background(), spec, confine);
  // Set back at once, because the availability check below must answer for the machine and not for
  // the switch.
  ForceConfinementOff(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("commands cannot be confined on this system: ", 0), 0u);

  if (!ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << ConfinementSupport().summary;
  }
  Result<ProcessOutcome> ran = RunConfined(Context::Background(), spec, confine);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 0) << ran->output;
  // The shell is the second process of its own pid namespace, beside
  // bwrap's init; ps sees those two, itself and wc.
  std::vector<std::string> lines = Split(std::string(TrimSpace(ran->output)), "\n");
  ASSERT_EQ(lines.size(), 2u) << ran->output;
  EXPECT_EQ(lines[0], "2");
  // One more than the four processes named above is allowed; a view of the host's processes would
  // normally give far more.
  EXPECT_LE(std::stoi(std::string(TrimSpace(lines[1]))), 5);
  (void)RemoveAll(*dir);
}

// A desktop session's runtime folder lies below /run/user: the command runs,
// and sees neither folder's files.
TEST(RunConfinedTest, ARuntimeFolderBelowRunUserIsHiddenWithIt) {
  if (!ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << ConfinementSupport().summary;
  }
  // Noted before MakeDirs may create /run/user, since the cleanup removes that folder whole only
  // if it was not there before.
  const bool had_run_user = IsDirectory("/run/user");
  const std::string runtime = "/run/user/" + std::to_string(::getpid());
  if (!MakeDirs(runtime, 0700).ok()) GTEST_SKIP() << "cannot make " << runtime << " here";
  ASSERT_TRUE(WriteFile(runtime + "/bus", "socket", 0600).ok());
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may change or free the string getenv returned; later `old` is only
  // compared with null.
  const std::string kept = old != nullptr ? old : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  Result<std::string> dir = MakeTempDir("confine-runtime-");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(MakeDirs(*dir + "/tmp", 0700).ok());
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // Errors are dropped, so anything visible would print ahead of `end`. The final echo proves that
  // the shell ran and makes the exit status 0 even when ls and cat fail.
  spec.args = {"-c", "ls -A /run/user 2>/dev/null; cat " + runtime + "/bus 2>/dev/null; echo end"};
  spec.env = {"PATH=/usr/bin:/bin"};
  Result<ProcessOutcome> ran = RunConfined(Context::Background(), spec, confine);
  // The environment and the folders are put right before the assertions, as a failing ASSERT
  // leaves the test at once.
  if (old != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  (void)RemoveAll(had_run_user ? runtime : std::string("/run/user"));
  (void)RemoveAll(*dir);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 0) << ran->output;
  EXPECT_EQ(TrimSpace(ran->output), "end");
}

// A named pipe on the read-only file system outside every writable folder
// cannot be opened for writing in a sandbox, with the Landlock scopes and
// with the seccomp filter; a pipe in a writable folder and the same pipe
// written unconfined (the controls) carry the write. /tmp, /dev/shm, the
// devices and a folder that shows empty stay writable.
TEST(SandboxWritesTest, APipeOutsideTheWritableFoldersCannotBeWritten) {
  if (!ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << ConfinementSupport().summary;
  }
  // ABI 2 brought the right to move files between folders (REFER), which the rename below depends
  // on.
  if (ConfinementSupport().landlock_abi < 2) GTEST_SKIP() << "no Landlock ABI 2 on this kernel";
  Result<std::string> dir = MakeVisibleTestDir("confine-pipe-");
  ASSERT_TRUE(dir.ok());
  for (const char* sub : {"/tmp", "/work", "/outside", "/empty"}) {
    ASSERT_TRUE(MakeDirs(*dir + sub, 0700).ok());
  }
  const std::string outside = *dir + "/outside/fifo";
  const std::string inside = *dir + "/work/fifo";
  ASSERT_EQ(::mkfifo(outside.c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo(inside.c_str(), 0666), 0);
  auto spec_for = [&](const std::string& fifo) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    // The semicolon lets the rest go on when the pipe is refused; the && chain after it covers the
    // other places. The file is written as /dev/shm/x and read as /tmp/x, which works only while
    // both are the same private folder. In the sandbox a full pass prints `shm` and `e`.
    spec.args = {"-c", "echo SECRET-PIPE > " + fifo +
                           "; echo x > /dev/null && "
                           "echo shm > /dev/shm/x && cat /tmp/x && echo e > " +
                           *dir +
                           "/empty/x && "
                           "cat " +
                           *dir + "/empty/x"};
    spec.env = {"PATH=/usr/bin:/bin"};
    return spec;
  };
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  // The outer pipe's folder is bound read-only, and opening a pipe for writing gets past such a
  // bind, so a refusal has to come from the Landlock rule.
  confine.mounts = {{ConfineMount::Kind::kReadOnly, *dir + "/outside"},
                    {ConfineMount::Kind::kWritable, *dir + "/work"},
                    {ConfineMount::Kind::kHidden, *dir + "/empty"}};
  // The control: unconfined, the pipe carries the write.
  EXPECT_EQ(
      ThroughPipe(outside, [&] { (void)RunProcess(Context::Background(), spec_for(outside)); }),
      "SECRET-PIPE\n");
  for (bool filter : {false, true}) {
    ForceSocketFilter(filter);
    Result<std::unique_ptr<Sandbox>> box = Sandbox::Start(confine, {});
    ASSERT_TRUE(box.ok()) << box.error().text();
    std::string output;
    auto run = [&](const std::string& fifo) {
      Result<ProcessOutcome> ran = (*box)->Run(Context::Background(), spec_for(fifo));
      output = ran.ok() ? ran->output : ran.error().text();
    };
    EXPECT_EQ(ThroughPipe(inside, [&] { run(inside); }), "SECRET-PIPE\n")
        << "filter " << filter << ": " << output;
    EXPECT_EQ(output, "shm\ne\n");
    // Files still move between the folders of a writable one (git renames
    // its refs and logs so): a rule for files that does not grant REFER
    // refuses every such move.
    Result<ProcessOutcome> moved = (*box)->Run(Context::Background(), [&] {
      ProcessSpec spec;
      spec.program = "/bin/sh";
      const std::string w = *dir + "/work";
      // os.rename makes the bare system call, whereas mv can fall back to copying and hide a
      // refusal. The file goes from a/f to b/f, is linked back as a/g and read there, so `m` comes
      // out only if both the move and the link between folders work.
      spec.args = {"-c", "cd " + w + " && mkdir -p a b && echo m > a/f && " +
                             "python3 -c 'import os; os.rename(\"a/f\", \"b/f\")' && " +
                             "ln b/f a/g && cat a/g && rm -r a b"};
      spec.env = {"PATH=/usr/bin:/bin"};
      return spec;
    }());
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    EXPECT_EQ(moved->output, "m\n") << "filter " << filter;
    // A terminal of its own (script, expect, a test runner's pty), the
    // standard streams by name and a process's own files in /proc still
    // work.
    Result<ProcessOutcome> devices = (*box)->Run(Context::Background(), [&] {
      ProcessSpec spec;
      spec.program = "/bin/sh";
      // The pseudo-terminal is used twice: `pty` written through the open descriptor comes back as
      // 3 bytes, then the terminal is opened again by its name and `x` comes back as 1.
      spec.args = {"-c",
                   "echo out > /dev/stdout && echo err > /dev/stderr && "
                   "echo 1000 > /proc/self/oom_score_adj && "
                   "python3 -c 'import os, pty; m, s = pty.openpty(); os.write(s, b\"pty\"); "
                   "print(os.read(m, 3).decode()); "
                   "t = os.open(os.ttyname(s), os.O_WRONLY); os.write(t, b\"x\"); "
                   "print(os.read(m, 1).decode())'"};
      spec.env = {"PATH=/usr/bin:/bin"};
      return spec;
    }());
    ASSERT_TRUE(devices.ok()) << devices.error().text();
    EXPECT_EQ(devices->output, "out\nerr\npty\nx\n") << "filter " << filter;
    // Nothing may arrive, yet the rest of the command must have run: the output holds the refusal
    // as well as the two lines the other places give.
    EXPECT_EQ(ThroughPipe(outside, [&] { run(outside); }), "") << "filter " << filter;
    EXPECT_THAT(output, ::testing::HasSubstr("Permission denied")) << output;
    EXPECT_THAT(output, ::testing::HasSubstr("shm\ne\n")) << output;
  }
  // The switch outlives this test, so it goes back to what detection found.
  ForceSocketFilter(false);
  (void)RemoveAll(*dir);
}

}  // namespace
}  // namespace platform
