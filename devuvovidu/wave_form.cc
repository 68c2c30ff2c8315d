// The refusals of a wave: what ends it before anything is created.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "devuvovidu/git_refs.h"
#include "devuvovidu/wave.h"

namespace devuvovidu {

// Three checks read a requested wave and return the first error they find, without changing their
// inputs. The first needs just the ids and the count of workers already used, the second compares
// the ids with the ready list and their task entries, and the third validates the git names and
// paths stored by earlier attempts.
platform::Status checkWaveBudget(const std::vector<std::string>& ids, int64_t workers_used) {
  // The requested tasks are added to the count before they start, and reaching the budget exactly
  // is allowed: with a budget of 8 and 7 used, one id passes and two do not.
  if (ids.empty() || ids.size() > kWaveMaxTasks ||
      workers_used + static_cast<int64_t>(ids.size()) > kWaveWorkerBudget) {
    return platform::Error::New("parallel wave exceeds budget");
  }
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return platform::Error::New("duplicate task in parallel wave");
  }
  return platform::OkStatus();
}

platform::Status checkWaveReady(const devuvovidu::Status& status,
                                const std::vector<std::string>& ids,
                                const std::map<std::string, platform::Json>& tasks) {
  for (const std::string& id : ids) {
    if (ids.size() > 1) {
      auto task = tasks.find(id);
      if (task != tasks.end() && task->second.is_object()) {
        auto serial = task->second.find("serial");
        // Only a JSON true makes a task serial; a missing key, false or a string such as "yes"
        // does not.
        if (serial != task->second.end() && serial->is_boolean() && serial->get<bool>()) {
          return platform::Error::New("serial tasks must run alone");
        }
      }
    }
    if (std::find(status.ready.begin(), status.ready.end(), id) == status.ready.end()) {
      return platform::Errorf("task {} is not ready", id);
    }
  }
  return platform::OkStatus();
}

platform::Status checkWaveRefs(const State& state, const std::vector<std::string>& ids) {
  // An execution with an applied commit is skipped, so malformed values left in it cannot block a
  // new wave.
  if (state.execution && state.execution->applied_commit.empty()) {
    if (platform::Status s = CheckExecution(*state.execution); !s.ok()) return s;
  }
  for (const std::string& id : ids) {
    auto prev = state.runs.find(id);
    if (prev == state.runs.end()) continue;
    const Run& run = prev->second;
    // Empty fields pass, since an interrupted run may hold no commit yet.
    if (!run.commit.empty()) {
      if (platform::Status s = CheckCommit(run.commit); !s.ok()) return s;
    }
    if (!run.branch.empty()) {
      if (platform::Status s = CheckBranch(run.branch); !s.ok()) return s;
    }
    if (!run.workspace.empty()) {
      if (platform::Status s = CheckWorkerPath(run.workspace); !s.ok()) return s;
    }
  }
  return platform::OkStatus();
}

}  // namespace devuvovidu
