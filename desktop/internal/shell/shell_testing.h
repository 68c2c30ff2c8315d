// Test fixtures of the window: a private X server and the facts a window
// test needs about the machine.
//
//   std::string xvfb = FindProgram("Xvfb");
//   if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
//   platform::Result<TestDisplay> screen = StartTestDisplay(xvfb, "window-name-");
//   ASSERT_TRUE(screen.ok()) << screen.error().text();
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_SHELL_TESTING_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_SHELL_TESTING_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace shell {

// The path of `name` on $PATH, or "".
std::string FindProgram(const std::string& name);

// An Xvfb server on a free display, ended when this is destroyed.
class XvfbDisplay {
 public:
  static platform::Result<std::unique_ptr<XvfbDisplay>> Start(const std::string& xvfb);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N"
  const std::string& display() const { return display_; }

 private:
  XvfbDisplay(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// Points this process's window at `display` (":N") with nothing of the
// user's desktop: no Wayland, in-memory settings, no accessibility bus, and
// the cache, configuration and data folders below `dir`.
void UseTestDisplay(const std::string& display, const std::string& dir);

// A private X server and a new temporary folder for one window test, with
// this process's window pointed at both (UseTestDisplay). The folder is the
// test's to remove.
struct TestDisplay {
  std::unique_ptr<XvfbDisplay> x;
  std::string dir;
};

// Starts `xvfb` and makes the folder, its name `dir_prefix` and a unique
// ending. Fails with XvfbDisplay::Start's or MakeTempDir's error.
platform::Result<TestDisplay> StartTestDisplay(const std::string& xvfb,
                                               const std::string& dir_prefix);

// The value of the environment variable `name`, or "" when it is not set.
std::string EnvironmentValue(const char* name);

// How a child's log file is opened: made anew, or appended to.
enum class LogOpening { kTruncate, kAppend };

// Starts this test binary again to run only the test `test` ("Suite.Name";
// a disabled test runs too), with `env` as its whole environment, standard
// input from /dev/null, and standard output and error to the file `log`
// (mode 0600 when made). The child's pid; the caller waits for it. Fails
// with "test child: this program's path is unknown" or "test child: cannot
// start PATH".
platform::Result<pid_t> StartThisTestBinary(const std::string& test,
                                            const std::vector<std::string>& env,
                                            const std::string& log, LogOpening opening);

// Whether WebKit's web-process sandbox (bubblewrap with its own user, PID,
// IPC and network namespaces) can start here; the reason, when it cannot,
// in `reason` unless that is null.
bool SandboxCanStart(std::string* reason = nullptr);

// The resident memory of this process and of all its descendants, in
// kibibytes, with the number of processes counted.
struct TreeMemory {
  int64_t rss_kib = 0;
  int64_t pss_kib = 0;
  int processes = 0;
};
TreeMemory MemoryOfProcessTree(pid_t root);

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_SHELL_TESTING_H_
