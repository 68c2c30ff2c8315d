#include "platform/key_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/confine.h"
#include "platform/files.h"
#include "platform/keyring_testing.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace {

// A key of the program's session keyring: a command run unconfined finds
// and reads it; confined, with the Landlock scopes and with the socket
// filter, the keyring calls are refused.
TEST(KeyFilterTest, AConfinedCommandCannotReadTheSessionKeyring) {
  if (!ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << ConfinementSupport().summary;
  }
  const std::string name = "varnoc-key-filter-" + std::to_string(::getpid());
  const long id = PlantSessionKey(name, "SECRET-KEYRING-PAYLOAD");
  if (id < 0) GTEST_SKIP() << "the session keyring cannot be used here: " << ErrnoText(errno);
  Result<std::string> dir = MakeTempDir("key-filter-");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(MakeDirs(*dir + "/tmp", 0700).ok());
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", ReadSessionKeyCommand(name)};
  spec.env = {"PATH=/usr/bin:/bin"};

  Result<ProcessOutcome> unconfined = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(unconfined.ok()) << unconfined.error().text();
  EXPECT_EQ(TrimSpace(unconfined->output), "read SECRET-KEYRING-PAYLOAD");

  for (bool filter : {false, true}) {
    ForceSocketFilter(filter);
    Result<ProcessOutcome> confined = RunConfined(Context::Background(), spec, confine);
    ForceSocketFilter(false);
    ASSERT_TRUE(confined.ok()) << confined.error().text();
    EXPECT_EQ(TrimSpace(confined->output), "refused 1") << "socket filter " << filter;
  }
  RemoveSessionKey(id);
  (void)RemoveAll(*dir);
}

}  // namespace
}  // namespace platform
