#include "platform/system_open.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/files.h"

namespace platform {
namespace {

TEST(SystemOpenTest, PassesTheAddressAsOneArgumentAndReapsTheOpener) {
  auto dir = MakeTempDir("system-open-test-");
  ASSERT_TRUE(dir.ok());
  std::string opener = JoinPath(*dir, "opener");
  std::string out = JoinPath(*dir, "out");
  // Records its arguments one per line and its pid, then lingers a little.
  ASSERT_TRUE(WriteFile(opener,
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out +
                            ".tmp\necho $$ > " + out + ".pid\nmv " + out + ".tmp " + out +
                            "\nsleep 1\n",
                        0755)
                  .ok());
  const std::string address = "https://panel.example/a?x=1&y=%20^z;echo pwned|cat $(id) `id`";
  auto start = Clock::now();
  Status s = SystemOpen(address, opener);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));  // did not wait for it

  std::string got;
  for (int i = 0; i < 3000 && !FileExists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  got = ReadFile(out).value_or("");
  EXPECT_EQ(got, address + "\n");
  std::string pid = ReadFile(out + ".pid").value_or("");
  ASSERT_FALSE(pid.empty());
  // Reaped: the process disappears entirely instead of staying a zombie.
  std::string proc = "/proc/" + std::to_string(std::stoi(pid));
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !FileExists(proc);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  (void)RemoveAll(*dir);
}

TEST(SystemOpenTest, OpenerThatCannotStart) {
  Status s = SystemOpen("https://x.example/", "/no/such/opener");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "start /no/such/opener: no such file or directory");
}

}  // namespace
}  // namespace platform
