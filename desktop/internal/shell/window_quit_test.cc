// Quitting the real window (under a private Xvfb) while a page request is
// being served. The window runs in a child process (this test binary again,
// running WindowQuit.DISABLED_Child, which only this test runs), whose page
// asks at once for a request that its handler holds; the window is closed
// while it is held, and the child then returns from Run and ends with
// exit(0), running its exit handlers as a program that returns from main
// does.
//
// The held handler, once let go, reads a static object of the child, and it
// is let go by its context ending or, at the latest, by the exit handlers:
// a gate, a static made before that object and so destroyed after it,
// opens in its destructor. So a handler whose thread outlives Run always
// reads the object after it was destroyed, and the child crashes (the
// control: a handler that ignores its context, with a short limit for Run's
// wait). Ended and joined by Run, the handler reads it alive and the child
// exits with status 0, each time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/shell/gtk_shell.h"
#include "desktop/internal/shell/shell_testing.h"
#include "platform/context.h"
#include "platform/files.h"

extern char** environ;

namespace shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- the child ----------------------------------------------------------

// Opens while the exit handlers run. When a thread waits at it then, it
// holds them until that thread has gone on to read the static state, and a
// moment more, so that the read happens while the process's static state
// goes, however busy the machine is.
class ExitGate {
 public:
  ~ExitGate() {
    std::unique_lock<std::mutex> hold(mu_);
    open_ = true;
    cv_.notify_all();
    if (waiting_ == 0 && !passed_) return;
    cv_.wait_for(hold, seconds(60), [this] { return passed_; });
    hold.unlock();
    std::this_thread::sleep_for(seconds(3));
  }
  // Until `ctx` ends or the gate opens.
  void Wait(const platform::Context& ctx) {
    std::unique_lock<std::mutex> hold(mu_);
    ++waiting_;
    while (!open_ && !ctx.Done()) cv_.wait_for(hold, milliseconds(5));
    --waiting_;
    if (open_) {
      passed_ = true;
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
  bool passed_ = false;
};

ExitGate& Gate() {
  static ExitGate gate;
  return gate;
}

// The static state the held handler reads; destroyed before the gate opens.
std::unique_ptr<std::string>& HeldAnswer() {
  static auto answer = std::make_unique<std::string>("the held request's answer");
  return answer;
}

constexpr char kQuitPage[] = R"HTML(<!doctype html>
<title>quit</title><p>A request is held.</p>
<script>fetch('/held').then((r) => r.text()).catch(() => {});</script>)HTML";

TEST(WindowQuit, DISABLED_Child) {
  const std::string mode = EnvironmentValue("VARNOC_QUIT_MODE");
  if (mode.empty()) GTEST_SKIP() << "run by WindowQuit.QuitsCleanlyWhileARequestIsHeld";
  const bool ends = mode == "ends";
  Gate();
  HeldAnswer();  // made after the gate: destroyed before it opens

  WindowOptions options;
  options.title = "Quit";
  options.width = 400;
  options.height = 300;
  options.scheme = "quittest";
  options.start_url = "quittest://app/";
  options.data_dir = platform::JoinPath(EnvironmentValue("VARNOC_QUIT_DIR"), "webview");
  options.sandbox = false;
  if (!ends) options.requests_end_within = milliseconds(300);

  std::atomic<bool> held{false};
  platform::HttpHandler page = [&held, ends](platform::ResponseWriter& w,
                                             platform::ServerRequest& r) {
    if (r.path == "/held") {
      held = true;
      Gate().Wait(ends ? r.context : platform::Context::Background());
      w.headers().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      (void)w.Write(*HeldAnswer());
      std::printf("the held request was answered\n");
      std::fflush(stdout);
      return;
    }
    w.headers().Set("Content-Type", "text/html");
    w.WriteHeader(200);
    (void)w.Write(kQuitPage);
  };
  GtkShell window;
  std::thread driver;
  platform::Status ran = window.Run(options, page, [&](std::shared_ptr<ShellContext>) {
    driver = std::thread([&] {
      const auto deadline = platform::Clock::now() + seconds(90);
      while (!held && platform::Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      std::printf(held ? "closing with the request held\n" : "the request never came\n");
      std::fflush(stdout);
      window.Close();
    });
  });
  if (driver.joinable()) driver.join();
  std::printf("Run returned: %s\n", ran.ok() ? "ok" : ran.error().text().c_str());
  std::fflush(stdout);
  std::exit(ran.ok() && held ? 0 : 3);
}

// ---- the test -----------------------------------------------------------

// Runs the child in `mode`; its wait status (-1 when it did not end in
// time) and its output.
int RunChild(const std::string& mode, const std::string& dir, std::string* output) {
  const std::string log = platform::JoinPath(dir, "child-" + mode + ".log");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) continue;
    env.push_back(entry);
  }
  // The child is about its exit, not its leaks: GTK's are reported there.
  env.push_back("ASAN_OPTIONS=" + EnvironmentValue("ASAN_OPTIONS") + ":detect_leaks=0");
  env.push_back("VARNOC_QUIT_MODE=" + mode);
  env.push_back("VARNOC_QUIT_DIR=" + dir);
  platform::Result<pid_t> started =
      StartThisTestBinary("WindowQuit.DISABLED_Child", env, log, LogOpening::kTruncate);
  if (!started.ok()) return -1;
  const pid_t pid = *started;
  const auto deadline = platform::Clock::now() + seconds(180);
  int status = -1;
  for (;;) {
    int s = 0;
    pid_t done = ::waitpid(pid, &s, WNOHANG);
    if (done == pid) {
      status = s;
      break;
    }
    if (done < 0) break;
    if (platform::Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &s, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  platform::Result<std::string> text = platform::ReadFile(log);
  *output = text.ok() ? *text : "";
  return status;
}

std::string Described(int status) {
  if (status == -1) return "did not end in time";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("ended by ") + strsignal(WTERMSIG(status));
  return "ended oddly";
}

TEST(WindowQuit, QuitsCleanlyWhileARequestIsHeld) {
  std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the window cannot be tested here";
  platform::Result<TestDisplay> screen = StartTestDisplay(xvfb, "window-quit-");
  ASSERT_TRUE(screen.ok()) << screen.error().text();
  const std::string dir = screen->dir;

  // The control: the handler's thread outlives Run, and the child crashes.
  std::string output;
  int status = RunChild("ignores", dir, &output);
  std::printf("control (the handler ignores its context): %s\n", Described(status).c_str());
  ASSERT_NE(output.find("closing with the request held"), std::string::npos) << output;
  EXPECT_NE(output.find("page request(s) still served"), std::string::npos) << output;
  // A crash, or a sanitizer's report of the same fault, which exits with 1.
  EXPECT_TRUE(status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << Described(status) << "\n" << output;

  // The window ends the held request and joins its thread, every time.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    status = RunChild("ends", dir, &output);
    std::printf("round %d (the handler ends with its context): %s\n", round,
                Described(status).c_str());
    ASSERT_NE(output.find("closing with the request held"), std::string::npos) << output;
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << Described(status) << "\n"
        << output;
    // Answered before Run returned, never after.
    const size_t answered = output.find("the held request was answered");
    const size_t returned = output.find("Run returned: ok");
    EXPECT_NE(answered, std::string::npos) << output;
    EXPECT_NE(returned, std::string::npos) << output;
    EXPECT_LT(answered, returned) << output;
  }
  (void)platform::RemoveAll(dir);
}

}  // namespace
}  // namespace shell
