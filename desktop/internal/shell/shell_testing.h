// Test fixtures of the window: a private X server and the facts a window
// test needs about the machine.
//
//   std::string xvfb = FindProgram("Xvfb");
//   if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
//   platform::Result<std::unique_ptr<XvfbDisplay>> x = XvfbDisplay::Start(xvfb);
//   setenv("DISPLAY", (*x)->display().c_str(), 1);
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_SHELL_TESTING_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_SHELL_TESTING_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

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

// Whether WebKit's web-process sandbox (bubblewrap with its own user, PID,
// IPC and network namespaces) can start here; the reason when it cannot.
bool SandboxCanStart(std::string* reason);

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
