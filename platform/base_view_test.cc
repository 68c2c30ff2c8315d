#include "platform/base_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/confine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace {

// /run shows nothing of the host's (here a planted file stands for the
// system bus and the container daemons' sockets), and names still resolve.
TEST(BaseViewTest, RunIsEmptyButForNameResolution) {
  if (!ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << ConfinementSupport().summary;
  }
  const std::string planted = "/run/varnoc-base-view-" + std::to_string(::getpid());
  if (!MakeDirs(planted, 0755).ok() || !WriteFile(planted + "/sock", "SECRET-RUN", 0644).ok()) {
    GTEST_SKIP() << "cannot make " << planted << " here";
  }
  Result<std::string> dir = MakeTempDir("base-view-");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(MakeDirs(*dir + "/tmp", 0700).ok());
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "cat " + planted +
                         "/sock 2>/dev/null; ls /run | grep -c varnoc-base-view; "
                         "cat /etc/resolv.conf >/dev/null && echo resolv; getent hosts localhost "
                         ">/dev/null && echo localhost; echo end"};
  spec.env = {"PATH=/usr/bin:/bin"};

  Result<ProcessOutcome> unconfined = RunProcess(Context::Background(), spec);
  Result<ProcessOutcome> confined = RunConfined(Context::Background(), spec, confine);
  (void)RemoveAll(planted);
  (void)RemoveAll(*dir);
  ASSERT_TRUE(unconfined.ok()) << unconfined.error().text();
  ASSERT_TRUE(confined.ok()) << confined.error().text();
  EXPECT_EQ(unconfined->output.rfind("SECRET-RUN", 0), 0u) << unconfined->output;
  EXPECT_EQ(confined->output, "0\nresolv\nlocalhost\nend\n");
  // Whatever of /run is shown again lies below it.
  for (const std::string& path : NameResolutionPaths()) {
    EXPECT_EQ(path.rfind("/run/", 0), 0u) << path;
  }
}

}  // namespace
}  // namespace platform
