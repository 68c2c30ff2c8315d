/*
 * Prepares the machine for window tests and measures the processes they start. StartTestDisplay
 * starts an X server, makes a folder and then points this process's environment at both, which has
 * to happen before GTK opens its display. The X server and the test child are run with
 * posix_spawn; the sandbox probe runs bwrap and judges by its exit code. Memory is summed over a
 * process tree read from /proc.
 */
#include "desktop/internal/shell/shell_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/files.h"
#include "platform/process.h"

extern char** environ;

namespace shell {

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry traditionally means the current folder; it is passed over here.
    if (dir.empty()) continue;
    std::string candidate = platform::JoinPath(dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

platform::Result<std::unique_ptr<XvfbDisplay>> XvfbDisplay::Start(const std::string& xvfb) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy made on descriptor 3
  // does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return platform::Error::New("xvfb: pipe failed");
  // Xvfb writes the display it chose to descriptor 3 of its own.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // With -displayfd the server picks a free display itself and writes its number and a newline
  // once it is ready. -noreset keeps it running when its last client leaves, so one test can open
  // several windows in turn.
  std::vector<std::string> args = {xvfb,           "-displayfd", "3",   "-screen", "0",
                                   "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
  // These pointers lead into the strings of `args`, which must stay unchanged until posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, xvfb.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next. Otherwise the pipe would stay open after a server that
  // dies early, and the read below would wait for the whole deadline instead of seeing the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return platform::Error::New("xvfb: cannot start " + xvfb);
  }
  std::string number;
  // One limit for the whole wait: each round polls only for the time still left, however many
  // pieces the number arrives in.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Timeout, poll failure and early exit all leave the loop without a newline. The server is then
  // killed and waited for, so no zombie remains.
  if (number.find('\n') == std::string::npos) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return platform::Error::New("xvfb: no display was reported");
  }
  // "99" and its newline become the display name ":99".
  number.erase(number.find('\n'));
  return std::unique_ptr<XvfbDisplay>(new XvfbDisplay(pid, ":" + number));
}

// Blocks until the server has exited, which also reaps it.
XvfbDisplay::~XvfbDisplay() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

bool SandboxCanStart(std::string* reason) {
  std::string unread;
  // Points at a local string when the caller wants no reason, so the code below can write without
  // a null check.
  if (reason == nullptr) reason = &unread;
  std::string bwrap = FindProgram("bwrap");
  if (bwrap.empty()) {
    *reason = "bubblewrap (bwrap) is not installed";
    return false;
  }
  platform::ProcessSpec spec;
  spec.program = bwrap;
  // Runs `true` in a sandbox like the one to be tested, so a non-zero exit speaks of the setup and
  // not of the command's work. The two -try options let bwrap go on without that namespace; the
  // other unshare options make it fail.
  spec.args = {"--ro-bind",
               "/",
               "/",
               "--proc",
               "/proc",
               "--dev",
               "/dev",
               "--unshare-user-try",
               "--unshare-pid",
               "--unshare-ipc",
               "--unshare-uts",
               "--unshare-net",
               "--unshare-cgroup-try",
               "--die-with-parent",
               "true"};
  spec.env = platform::CurrentEnvironment();
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(20));
  platform::Result<platform::ProcessOutcome> out = platform::RunProcess(ctx, spec);
  cancel();
  if (!out.ok()) {
    *reason = out.error().text();
    return false;
  }
  if (out->exit_code != 0) {
    *reason = "bwrap: " + out->output;
    while (!reason->empty() && reason->back() == '\n') reason->pop_back();
    return false;
  }
  return true;
}

namespace {

// Parent of every process, from /proc/<pid>/stat.
std::multimap<pid_t, pid_t> ChildrenTable() {
  // Keyed by parent with the child as value, so equal_range(pid) yields the children of pid.
  std::multimap<pid_t, pid_t> children;
  platform::Result<std::vector<std::string>> names = platform::ListDir("/proc");
  if (!names.ok()) return children;
  for (const std::string& name : *names) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    // A process may end between the listing and this read; it is left out.
    if (!std::getline(stat, line)) continue;
    // The program's name stands in parentheses and may itself hold spaces or ")", so the last one
    // is searched. From "42 (a) b) S 7", close + 2 skips to "S 7", giving state S and parent 7.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

int64_t Field(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Matches the key only at the start of a line. atoll skips the blanks and stops at the unit,
    // so "VmRSS:   1234 kB" gives 1234. A missing file or key gives 0.
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return 0;
}

}  // namespace

TreeMemory MemoryOfProcessTree(pid_t root) {
  // One snapshot serves the whole walk; a process started after it is not counted.
  std::multimap<pid_t, pid_t> children = ChildrenTable();
  TreeMemory total;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    std::string dir = "/proc/" + std::to_string(pid);
    total.rss_kib += Field(dir + "/status", "VmRSS:");
    // RSS counts a shared page in full for each process that maps it, while PSS divides it among
    // them, so the PSS sum is the fairer figure for a tree.
    total.pss_kib += Field(dir + "/smaps_rollup", "Pss:");
    ++total.processes;
    auto [begin, end] = children.equal_range(pid);
    for (auto it = begin; it != end; ++it) todo.push_back(it->second);
  }
  return total;
}

// Changes the environment of the whole process, so call it before other threads may read it. The
// folders are only named here, not created.
void UseTestDisplay(const std::string& display, const std::string& dir) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("XDG_CACHE_HOME", platform::JoinPath(dir, "xdg-cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", platform::JoinPath(dir, "xdg-config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", platform::JoinPath(dir, "xdg-data").c_str(), 1);
}

platform::Result<TestDisplay> StartTestDisplay(const std::string& xvfb,
                                               const std::string& dir_prefix) {
  platform::Result<std::unique_ptr<XvfbDisplay>> x = XvfbDisplay::Start(xvfb);
  if (!x.ok()) return x.error();
  platform::Result<std::string> dir = platform::MakeTempDir(dir_prefix);
  // Returning here destroys `x`, which stops the server just started.
  if (!dir.ok()) return dir.error();
  UseTestDisplay((*x)->display(), *dir);
  return TestDisplay{std::move(*x), std::move(*dir)};
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

platform::Result<pid_t> StartThisTestBinary(const std::string& test,
                                            const std::vector<std::string>& env,
                                            const std::string& log, LogOpening opening) {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return platform::Error::New("test child: this program's path is unknown");
  // readlink does not end the path with a null byte, so its length comes from n.
  const std::string self(path, static_cast<size_t>(n));
  std::vector<std::string> args = {self, "--gtest_filter=" + test,
                                   "--gtest_also_run_disabled_tests"};
  // posix_spawn wants pointers to non-const characters, hence the copies. The child inherits no
  // variable from this process, so DISPLAY and the like must be in `env`.
  std::vector<std::string> env_copy = env;
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int log_flags = O_WRONLY | O_CREAT | (opening == LogOpening::kAppend ? O_APPEND : O_TRUNC);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), log_flags, 0600);
  // Standard error duplicates the log opened just before, so the order matters. Both then share
  // one file position and do not overwrite each other's lines.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return platform::Error::New("test child: cannot start " + self);
  return pid;
}

}  // namespace shell
