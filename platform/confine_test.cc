#include "platform/confine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

// The index of the first `a` followed by `b` in `args`, or -1.
int Find(const std::vector<std::string>& args, const std::string& a, const std::string& b) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == a && args[i + 1] == b) return static_cast<int>(i);
  }
  return -1;
}

TEST(ConfinedArgumentsTest, MountsInOrderThenTheCommand) {
  Result<std::string> dir = MakeTempDir("confine-args-");
  ASSERT_TRUE(dir.ok());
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
  const int file = Find(args, "/dev/null", *dir + "/root/key");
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
  EXPECT_LE(std::stoi(std::string(TrimSpace(lines[1]))), 5);
  (void)RemoveAll(*dir);
}

}  // namespace
}  // namespace platform
