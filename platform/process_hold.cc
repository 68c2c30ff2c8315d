#include "platform/process_hold.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "platform/files.h"

namespace platform {
namespace {

struct Task {
  pid_t parent = 0;
  char state = '?';
};

// Every process of /proc with its parent and state.
std::map<pid_t, Task> Tasks() {
  std::map<pid_t, Task> tasks;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return tasks;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    Result<std::string> stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    if (!stat.ok()) continue;
    // "pid (name) state ppid ...": the name may hold anything.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    Task task;
    task.state = (*stat)[close + 2];
    task.parent = static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
    tasks[pid] = task;
  }
  ::closedir(d);
  return tasks;
}

bool Held(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// Whether SIGSTOP is pending for `pid`, for the process or one of its
// threads (the masks of /proc/PID/status, in hexadecimal).
bool StopPending(pid_t pid) {
  Result<std::string> status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return false;
  const unsigned long long stop_bit = 1ull << (SIGSTOP - 1);
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    const size_t at = status->find(field);
    if (at == std::string::npos) continue;
    const unsigned long long mask =
        std::strtoull(status->c_str() + at + std::strlen(field), nullptr, 16);
    if ((mask & stop_bit) != 0) return true;
  }
  return false;
}

bool HeldState(pid_t pid, char state) {
  return Held(state) || (state == 'D' && StopPending(pid));
}

}  // namespace

bool HeldBySignal(pid_t pid) {
  Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  return HeldState(pid, (*stat)[close + 2]);
}

std::vector<pid_t> StopDescendants(pid_t ancestor, int agreeing_looks) {
  std::vector<pid_t> stopped;
  std::vector<pid_t> last_still;  // the processes of the last look that found all stopped
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::map<pid_t, Task> tasks = Tasks();
    std::multimap<pid_t, pid_t> children;
    for (const auto& [pid, task] : tasks) children.emplace(task.parent, pid);
    std::vector<pid_t> pending = {ancestor};
    std::vector<pid_t> seen;
    bool still = true;
    while (!pending.empty()) {
      const pid_t parent = pending.back();
      pending.pop_back();
      auto [from, to] = children.equal_range(parent);
      for (auto it = from; it != to; ++it) {
        const pid_t pid = it->second;
        pending.push_back(pid);
        seen.push_back(pid);
        const char state = tasks.at(pid).state;
        if (Held(state)) continue;
        // One in the kernel with its stop pending stops on its way out; it
        // may wait there for a stopped child (a vfork's) and never get out.
        if (std::find(stopped.begin(), stopped.end(), pid) != stopped.end() &&
            HeldState(pid, state)) {
          continue;
        }
        still = false;
        if (std::find(stopped.begin(), stopped.end(), pid) == stopped.end()) {
          if (::kill(pid, SIGSTOP) == 0) stopped.push_back(pid);
        }
      }
    }
    std::sort(seen.begin(), seen.end());
    if (still && (agreeing_looks < 2 || seen == last_still)) break;
    last_still = still ? seen : std::vector<pid_t>{};
    if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return stopped;
}

void ContinueProcesses(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGCONT);
}

}  // namespace platform
