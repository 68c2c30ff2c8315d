#include "platform/process_bound.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

extern char** environ;

namespace platform {
namespace {

// The shell line that puts the shell into the cgroup whose cgroup.procs is
// $1, then becomes the sandbox's program; a failed write runs nothing.
constexpr std::string_view kJoinCgroup = "echo $$ >\"$1\" || exit 125; shift; exec \"$@\"";

std::atomic<int> bound_counter{0};

struct Mount {
  std::string root;   // the cgroup the mount shows
  std::string point;  // where it is mounted
};

// The mount of the cgroup v2 hierarchy (`v1_controller` empty) or of the
// v1 hierarchy holding that controller.
std::optional<Mount> CgroupMount(std::string_view v1_controller) {
  Result<std::string> info = ReadFile("/proc/self/mountinfo");
  if (!info.ok()) return std::nullopt;
  for (const std::string& line : Split(*info, "\n")) {
    std::vector<std::string> fields = Split(line, " ");
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash < 5 || dash + 3 >= fields.size()) continue;
    const std::string& type = fields[dash + 1];
    if (v1_controller.empty() ? type != "cgroup2" : type != "cgroup") continue;
    if (!v1_controller.empty()) {
      bool has = false;
      for (const std::string& option : Split(fields[dash + 3], ",")) has |= option == v1_controller;
      if (!has) continue;
    }
    return Mount{fields[3], fields[4]};
  }
  return std::nullopt;
}

// The folder of this process's cgroup in the hierarchy of `v1_controller`
// (empty: cgroup v2), or empty.
std::string OwnCgroupFolder(std::string_view v1_controller) {
  std::optional<Mount> mount = CgroupMount(v1_controller);
  if (!mount) return "";
  Result<std::string> cgroups = ReadFile("/proc/self/cgroup");
  if (!cgroups.ok()) return "";
  for (const std::string& line : Split(*cgroups, "\n")) {
    std::vector<std::string> fields = Split(line, ":");
    if (fields.size() != 3) continue;
    bool match = v1_controller.empty() ? fields[0] == "0" && fields[1].empty() : false;
    for (const std::string& c : Split(fields[1], ","))
      match |= !v1_controller.empty() && c == v1_controller;
    if (!match) continue;
    std::string path = fields[2];
    if (mount->root != "/") {
      if (!StartsWith(path, mount->root)) return "";
      path = path.substr(mount->root.size());
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    return mount->point + path;
  }
  return "";
}

// Removes the cgroups below `parent` that a program killed before it could
// remove them left (varnoc-sandbox-<pid>-<n>): only those whose program is
// gone (no process has that pid, so never this program's own), and only
// when empty (rmdir refuses a cgroup that holds a task).
void RemoveLeftovers(const std::string& parent) {
  constexpr std::string_view kPrefix = "varnoc-sandbox-";
  for (const std::string& name : ListDir(parent).value_or({})) {
    if (!StartsWith(name, kPrefix)) continue;
    std::vector<std::string> parts = Split(name.substr(kPrefix.size()), "-");
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty() ||
        parts[0].find_first_not_of("0123456789") != std::string::npos ||
        parts[1].find_first_not_of("0123456789") != std::string::npos || parts[0].size() > 9) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::atol(parts[0].c_str()));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)::rmdir((parent + "/" + name).c_str());
  }
}

// Makes a child cgroup of `parent` bounded to `max` tasks, or gives empty.
std::string MakeChild(const std::string& parent, int max) {
  if (parent.empty() || ::access((parent + "/cgroup.procs").c_str(), W_OK) != 0) return "";
  RemoveLeftovers(parent);
  const std::string child =
      fmt::format("{}/varnoc-sandbox-{}-{}", parent, ::getpid(), bound_counter.fetch_add(1));
  if (::mkdir(child.c_str(), 0755) != 0) return "";
  if (!WriteFile(child + "/pids.max", std::to_string(max), 0644).ok()) {
    ::rmdir(child.c_str());
    return "";
  }
  return child;
}

// Kills every task still inside `cgroup`.
void KillInside(const std::string& cgroup) {
  if (FileExists(cgroup + "/cgroup.kill")) {
    (void)WriteFile(cgroup + "/cgroup.kill", "1", 0644);
    return;
  }
  for (const std::string& pid : Split(ReadFile(cgroup + "/cgroup.procs").value_or(""), "\n")) {
    if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);
  }
}

// The cgroups whose tasks have ended but which the kernel does not let go
// yet (a v1 cgroup stays busy for a grace period, about 10 ms, after its
// last task): removed later, so that no command waits for them.
std::mutex pending_mu;
std::vector<std::string>* pending = new std::vector<std::string>();

// Removes what can be removed of the pending cgroups; with `wait`, tries
// for up to a second.
void SweepPending(bool wait) {
  std::lock_guard<std::mutex> lock(pending_mu);
  for (int attempt = 0; attempt < (wait ? 200 : 1) && !pending->empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::string> busy;
    for (const std::string& cgroup : *pending) {
      if (::rmdir(cgroup.c_str()) == 0 || errno == ENOENT) continue;
      KillInside(cgroup);
      busy.push_back(cgroup);
    }
    *pending = std::move(busy);
  }
}

// At exit, what is still pending is removed.
struct PendingSweeper {
  ~PendingSweeper() { SweepPending(true); }
} pending_sweeper;

// The tasks (processes and their threads) of the real user of this process.
long UserTasks() {
  const uid_t uid = ::getuid();
  long count = 0;
  for (const std::string& name : ListDir("/proc").value_or({})) {
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    Result<std::string> status = ReadFile("/proc/" + name + "/status");
    if (!status.ok()) continue;
    bool mine = false;
    long threads = 1;
    for (const std::string& line : Split(*status, "\n")) {
      if (StartsWith(line, "Uid:")) {
        mine = std::atol(std::string(TrimSpace(line.substr(4))).c_str()) == static_cast<long>(uid);
      } else if (StartsWith(line, "Threads:")) {
        threads = std::atol(std::string(TrimSpace(line.substr(8))).c_str());
      }
    }
    if (mine) count += threads;
  }
  return count;
}

// A placeholder process in a new transient scope of the user manager with
// at most `max` tasks, and the scope's cgroup folder; or -1.
pid_t StartUserScope(int max, std::string* cgroup) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return -1;
  if (!FileExists(std::string(runtime) + "/systemd/private") ||
      !FileExists(std::string(runtime) + "/bus")) {
    return -1;
  }
  const std::string systemd_run = FindOnPath("systemd-run", CurrentEnvironment());
  if (systemd_run.empty()) return -1;
  const std::string tasks = fmt::format("TasksMax={}", max);
  std::vector<std::string> args = {systemd_run,    "--user", "--scope",    "--quiet",
                                   "--collect",    "-p",     tasks,        "-p",
                                   "Delegate=yes", "--",     "/bin/sleep", "infinity"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, systemd_run.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  // systemd-run becomes the placeholder once the scope holds it.
  const std::string root = OwnCgroupFolder("");
  const std::string mount = CgroupMount("") ? CgroupMount("")->point : "";
  for (int attempt = 0; attempt < 200 && !mount.empty(); ++attempt) {
    std::string line = ReadFile(fmt::format("/proc/{}/cgroup", pid)).value_or("");
    size_t at = line.find("0::");
    if (at != std::string::npos) {
      std::string path(TrimSpace(line.substr(at + 3)));
      std::string folder = mount + path;
      if (EndsWith(path, ".scope") && folder != root &&
          ReadFile(fmt::format("/proc/{}/comm", pid)).value_or("") == "sleep\n") {
        *cgroup = folder;
        return pid;
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

std::unique_ptr<ProcessBound> ProcessBound::New(int max) {
  SweepPending(false);
  std::unique_ptr<ProcessBound> bound(new ProcessBound());
  // 1. A child cgroup of the program's own.
  std::string v2 = OwnCgroupFolder("");
  bool v2_hands_pids = false;
  for (const std::string& c :
       Split(std::string(TrimSpace(ReadFile(v2 + "/cgroup.subtree_control").value_or(""))), " ")) {
    v2_hands_pids |= c == "pids";
  }
  for (const std::string& parent : {v2_hands_pids ? v2 : std::string(), OwnCgroupFolder("pids")}) {
    std::string child = MakeChild(parent, max);
    if (child.empty()) continue;
    bound->kind_ = Kind::kCgroup;
    bound->cgroup_ = child;
    bound->made_cgroup_ = true;
    bound->summary_ = fmt::format("a pids cgroup ({}) of at most {} tasks", child, max);
    return bound;
  }
  // 2. A scope of the user manager.
  std::string scope;
  if (pid_t holder = StartUserScope(max, &scope); holder > 0) {
    bound->kind_ = Kind::kUserScope;
    bound->cgroup_ = scope;
    bound->holder_ = holder;
    bound->summary_ =
        fmt::format("a scope of the user manager ({}) of at most {} tasks", scope, max);
    return bound;
  }
  // 3. The user's process limit.
  if (::getuid() != 0) {
    const std::string prlimit = FindOnPath("prlimit", CurrentEnvironment());
    if (!prlimit.empty()) {
      bound->kind_ = Kind::kRlimit;
      bound->rlimit_ = UserTasks() + max;
      bound->summary_ =
          fmt::format("RLIMIT_NPROC of {} (the user's tasks and {} more)", bound->rlimit_, max);
      return bound;
    }
  }
  bound->summary_ =
      ::getuid() == 0
          ? "no pids cgroup can be made here and no user manager runs, and RLIMIT_NPROC binds "
            "nothing for root"
          : "no pids cgroup can be made here, no user manager runs, and no prlimit program";
  return bound;
}

ProcessBound::~ProcessBound() {
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
  if (!made_cgroup_) return;
  if (::rmdir(cgroup_.c_str()) == 0 || errno == ENOENT) return;
  KillInside(cgroup_);
  std::lock_guard<std::mutex> lock(pending_mu);
  pending->push_back(cgroup_);
}

bool ProcessBound::Freeze(bool frozen) const {
  if (cgroup_.empty()) return false;
  const std::string control = cgroup_ + "/cgroup.freeze";
  if (!FileExists(control) || !WriteFile(control, frozen ? "1" : "0", 0644).ok()) return false;
  if (!frozen) return true;
  for (int attempt = 0; attempt < 400; ++attempt) {
    for (const std::string& line : Split(ReadFile(cgroup_ + "/cgroup.events").value_or(""), "\n")) {
      if (line == "frozen 1") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)WriteFile(control, "0", 0644);
  return false;
}

ProcessSpec ProcessBound::Wrap(ProcessSpec spec) const {
  std::vector<std::string> args;
  switch (kind_) {
    case Kind::kNone:
      return spec;
    case Kind::kCgroup:
    case Kind::kUserScope:
      args = {"-c", std::string(kJoinCgroup), "varnoc-bound", cgroup_ + "/cgroup.procs",
              spec.program};
      spec.program = "/bin/sh";
      break;
    case Kind::kRlimit:
      args = {fmt::format("--nproc={}", rlimit_), "--", spec.program};
      spec.program = FindOnPath("prlimit", CurrentEnvironment());
      break;
  }
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.args = std::move(args);
  return spec;
}

}  // namespace platform
