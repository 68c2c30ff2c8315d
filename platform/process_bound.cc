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

// The shell line that puts the shell into the $1 cgroups whose cgroup.procs
// files follow, then becomes the sandbox's program; a failed write runs
// nothing.
constexpr std::string_view kJoinCgroups =
    "n=$1; shift; while [ \"$n\" -gt 0 ]; do echo $$ >\"$1\" || exit 125; shift; n=$((n-1)); "
    "done; exec \"$@\"";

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

constexpr std::string_view kChildPrefix = "varnoc-sandbox-";

// Whether `name` is a cgroup of a program that is gone
// (varnoc-sandbox-<pid>-<n>, and no process has that pid, so never this
// program's own).
bool LeftoverName(const std::string& name) {
  if (!StartsWith(name, kChildPrefix)) return false;
  std::vector<std::string> parts = Split(name.substr(kChildPrefix.size()), "-");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty() ||
      parts[0].find_first_not_of("0123456789") != std::string::npos ||
      parts[1].find_first_not_of("0123456789") != std::string::npos || parts[0].size() > 9) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::atol(parts[0].c_str()));
  return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The tasks (thread group ids) listed in `cgroup`'s cgroup.procs.
std::vector<pid_t> TasksOf(const std::string& cgroup) {
  std::vector<pid_t> tasks;
  for (const std::string& pid : Split(ReadFile(cgroup + "/cgroup.procs").value_or(""), "\n")) {
    const pid_t n = static_cast<pid_t>(std::atol(pid.c_str()));
    if (n > 0) tasks.push_back(n);
  }
  return tasks;
}

bool Empty(const std::string& cgroup) {
  return std::string(TrimSpace(ReadFile(cgroup + "/cgroup.procs").value_or(""))).empty();
}

// Waits up to `ms` for `cgroup`'s freezer to say that every task is frozen
// (v2's cgroup.events "frozen 1", v1's freezer.state "FROZEN").
bool WaitFrozen(const std::string& cgroup, bool v2, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (v2) {
      for (const std::string& line :
           Split(ReadFile(cgroup + "/cgroup.events").value_or(""), "\n")) {
        if (line == "frozen 1") return true;
      }
    } else if (TrimSpace(ReadFile(cgroup + "/freezer.state").value_or("")) == "FROZEN") {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Freezes (or thaws) `cgroup` through its own freezer; with `wait_ms`,
// waits that long at most for every task to be frozen. False when it has
// no freezer or did not freeze in time (it is then thawed again).
bool FreezeCgroup(const std::string& cgroup, bool frozen, int wait_ms) {
  const bool v2 = FileExists(cgroup + "/cgroup.freeze");
  const std::string control = cgroup + (v2 ? "/cgroup.freeze" : "/freezer.state");
  if (!v2 && !FileExists(control)) return false;
  const std::string value = v2 ? (frozen ? "1" : "0") : (frozen ? "FROZEN" : "THAWED");
  if (!WriteFile(control, value, 0644).ok()) return false;
  if (!frozen) return true;
  if (WaitFrozen(cgroup, v2, wait_ms)) return true;
  (void)WriteFile(control, v2 ? "0" : "THAWED", 0644);
  return false;
}

// Kills every task still inside `cgroup`: at once through cgroup.kill
// where there is one, else each task of cgroup.procs, with the cgroup's
// own freezer holding them meanwhile (so none starts another after the
// look), then thawed so that the kills take (a v1 freezer keeps a killed
// task until it is thawed).
void KillInside(const std::string& cgroup) {
  if (FileExists(cgroup + "/cgroup.kill") && WriteFile(cgroup + "/cgroup.kill", "1", 0644).ok()) {
    return;
  }
  const bool frozen = FreezeCgroup(cgroup, true, 1000);
  for (pid_t pid : TasksOf(cgroup)) ::kill(pid, SIGKILL);
  if (frozen) (void)FreezeCgroup(cgroup, false, 0);
  // Without a freezer a task may have started another meanwhile.
  for (int round = 0; round < 20 && !frozen && !Empty(cgroup); ++round) {
    for (pid_t pid : TasksOf(cgroup)) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Ends what the cgroups below `parents` that a killed program left
// (varnoc-sandbox-<pid>-<n>) still hold, and removes them: a task of a
// sandbox may outlive its program (bubblewrap's parent-death signal is set
// only once bubblewrap runs), holding the program's output pipe. The
// freezers' first, so that nothing there starts anything while the others
// are ended. What the kernel does not let go yet is removed later.
void EndLeftovers(const std::vector<std::string>& parents);

// Makes a child cgroup of `parent` for this program's next sandbox, or
// gives empty; `file` must then be there (pids.max, cgroup.freeze,
// freezer.state), and `value` is written to it when not empty.
std::string MakeChild(const std::string& parent, const std::string& file,
                      const std::string& value) {
  if (parent.empty() || ::access((parent + "/cgroup.procs").c_str(), W_OK) != 0) return "";
  const std::string child =
      fmt::format("{}/{}{}-{}", parent, kChildPrefix, ::getpid(), bound_counter.fetch_add(1));
  if (::mkdir(child.c_str(), 0755) != 0) return "";
  if (!FileExists(child + "/" + file) ||
      (!value.empty() && !WriteFile(child + "/" + file, value, 0644).ok())) {
    ::rmdir(child.c_str());
    return "";
  }
  return child;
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

std::atomic<bool> sweep_ends_tasks{true};

void EndLeftovers(const std::vector<std::string>& parents) {
  if (!sweep_ends_tasks.load()) {
    // As the sweep was: the empty ones go, the others stay.
    for (const std::string& parent : parents) {
      for (const std::string& name : ListDir(parent).value_or({})) {
        if (LeftoverName(name)) (void)::rmdir((parent + "/" + name).c_str());
      }
    }
    return;
  }
  std::vector<std::string> found;
  // The v1 freezers first (their tasks are the others' too).
  std::vector<std::string> ordered;
  for (const std::string& parent : parents) {
    if (!parent.empty() && FileExists(parent + "/freezer.state")) ordered.push_back(parent);
  }
  for (const std::string& parent : parents) {
    if (!parent.empty() && !FileExists(parent + "/freezer.state")) ordered.push_back(parent);
  }
  for (const std::string& parent : ordered) {
    for (const std::string& name : ListDir(parent).value_or({})) {
      if (!LeftoverName(name)) continue;
      const std::string cgroup = parent + "/" + name;
      if (!Empty(cgroup)) KillInside(cgroup);
      found.push_back(cgroup);
    }
  }
  if (found.empty()) return;
  // Killed tasks leave their cgroups within moments.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool all = true;
    for (const std::string& cgroup : found) all = all && Empty(cgroup);
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(pending_mu);
  for (const std::string& cgroup : found) {
    if (::rmdir(cgroup.c_str()) != 0 && errno != ENOENT) pending->push_back(cgroup);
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

void SetSweepEndsTasksForTesting(bool ends) { sweep_ends_tasks.store(ends); }

std::unique_ptr<ProcessBound> ProcessBound::New(int max) {
  SweepPending(false);
  const std::string v2 = OwnCgroupFolder("");
  const std::string v1_pids = OwnCgroupFolder("pids");
  const std::string v1_freezer = OwnCgroupFolder("freezer");
  EndLeftovers({v1_freezer, v2, v1_pids});
  std::unique_ptr<ProcessBound> bound = Bounded(max, v2, v1_pids);
  bound->AddFreezer(v2, v1_freezer);
  return bound;
}

std::unique_ptr<ProcessBound> ProcessBound::Bounded(int max, const std::string& v2,
                                                    const std::string& v1_pids) {
  std::unique_ptr<ProcessBound> bound(new ProcessBound());
  // 1. A child cgroup of the program's own.
  bool v2_hands_pids = false;
  for (const std::string& c :
       Split(std::string(TrimSpace(ReadFile(v2 + "/cgroup.subtree_control").value_or(""))), " ")) {
    v2_hands_pids |= c == "pids";
  }
  for (const std::string& parent : {v2_hands_pids ? v2 : std::string(), v1_pids}) {
    std::string child = MakeChild(parent, "pids.max", std::to_string(max));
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

void ProcessBound::AddFreezer(const std::string& v2, const std::string& v1_freezer) {
  // The bound's own cgroup where it is a v2 one (it freezes in any non-root
  // cgroup), else a v2 cgroup of its own, else a v1 freezer cgroup.
  if (!cgroup_.empty() && FileExists(cgroup_ + "/cgroup.freeze")) {
    freezer_ = cgroup_;
  } else if (std::string child = MakeChild(v2, "cgroup.freeze", ""); !child.empty()) {
    freezer_ = child;
    made_freezer_ = true;
  } else if (std::string old = MakeChild(v1_freezer, "freezer.state", ""); !old.empty()) {
    freezer_ = old;
    made_freezer_ = true;
  }
  freezer_summary_ = freezer_.empty()
                         ? "no freezer cgroup can be made here (neither cgroup v2 nor v1's freezer)"
                         : fmt::format("a freezer cgroup ({})", freezer_);
}

ProcessBound::~ProcessBound() {
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
  // The freezer's tasks are ended first: a v1 freezer keeps a killed task
  // until it is thawed.
  std::vector<std::string> made;
  if (made_freezer_) made.push_back(freezer_);
  if (made_cgroup_) made.push_back(cgroup_);
  for (const std::string& cgroup : made) {
    if (::rmdir(cgroup.c_str()) == 0 || errno == ENOENT) continue;
    KillInside(cgroup);
    std::lock_guard<std::mutex> lock(pending_mu);
    pending->push_back(cgroup);
  }
}

bool ProcessBound::Freeze(bool frozen, std::chrono::milliseconds wait) const {
  if (freezer_.empty()) return false;
  return FreezeCgroup(freezer_, frozen, static_cast<int>(wait.count()));
}

void ProcessBound::Kill() const {
  if (!freezer_.empty()) KillInside(freezer_);
  if (!cgroup_.empty() && cgroup_ != freezer_) KillInside(cgroup_);
}

ProcessSpec ProcessBound::Wrap(ProcessSpec spec) const {
  if (kind_ == Kind::kRlimit) {
    std::vector<std::string> args = {fmt::format("--nproc={}", rlimit_), "--", spec.program};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    spec.args = std::move(args);
    spec.program = FindOnPath("prlimit", CurrentEnvironment());
  }
  std::vector<std::string> joined;
  if (!cgroup_.empty()) joined.push_back(cgroup_ + "/cgroup.procs");
  if (!freezer_.empty() && freezer_ != cgroup_) joined.push_back(freezer_ + "/cgroup.procs");
  if (joined.empty()) return spec;
  std::vector<std::string> args = {"-c", std::string(kJoinCgroups), "varnoc-bound",
                                   std::to_string(joined.size())};
  args.insert(args.end(), joined.begin(), joined.end());
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.args = std::move(args);
  spec.program = "/bin/sh";
  return spec;
}

}  // namespace platform
