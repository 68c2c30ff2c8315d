// Store: the team store of one project folder. Everything lives in the team
// folder below the project folder:
//
//   <Root>/.quarnel/team/
//     state.json          the team state (state.h), replaced by rename
//     .state-*.tmp        a state write in progress
//     .lock/              the lease: exists while a team operation runs
//     .lock.recovery/     the takeover marker of a stale lease
//     artifacts/<kind>-<id>-<revision>.json   one artifact revision each
//
// Use:
//   auto store = devuvovidu::NewStore(folder);            // Result<shared_ptr<Store>>
//   auto state = (*store)->Load();                        // reads, takes no lease
//   platform::Status s = (*store)->Locked([&](State& st) {
//     ...change st...; return (*store)->Persist(st);
//   });
//
// Threads: Locked calls of one Store value wait for each other on its
// mutex; between Store values (other requests, turns, processes) the lease
// decides and the second operation fails at once. Load, Content and Path
// take no lock. A Store is shared by the tasks of one turn, hence the
// shared_ptr.
//
// Error texts a caller can see:
//   "another team operation is active; retry when it finishes"
//   "another operation is recovering the lease: <cause>"
//   "another operation recovered the lease"
//   "team lease was taken over by another operation; nothing was saved"
//   "unsupported or invalid team state"
//   "invalid artifact path"
//   "artifact <id> changed outside the workflow; save a new revision"
#ifndef VARNOC_DEVUVOVIDU_STORE_H_
#define VARNOC_DEVUVOVIDU_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "devuvovidu/state.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

// A lease (or takeover marker) at least this old belongs to an operation
// that is gone.
inline constexpr std::chrono::seconds kLeaseStaleAfter{120};
// How often a live operation renews its lease.
inline constexpr std::chrono::seconds kLeaseTouchEvery{10};

// The text given to runs found "running" or "checking" by a later operation.
inline constexpr std::string_view kInterruptedOutput =
    "Previous execution was interrupted; inspect changes before retrying.";

const platform::Error& ErrTeamBusy();
// Persist inside a hold whose lease another operation took over.
const platform::Error& ErrLeaseTakenOver();

// The file in the lease folder ".lock" that names the hold owning it.
inline constexpr std::string_view kHolderFile = "holder";

struct StoreOptions {
  // The lease's clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // The lease toucher's interval.
  std::chrono::milliseconds touch_every = kLeaseTouchEvery;
  // The rename of the release apply's moves; ::rename when empty. Tests
  // make it fail.
  std::function<int(const char* from, const char* to)> apply_rename;
};

class Store {
 public:
  Store(std::string root, StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The project folder, absolute with links resolved.
  const std::string& Root() const { return root_; }

  // The absolute path of `name` below the team folder, confined to Root()
  // by SafePath; "" gives the team folder itself. "/" inside `name` is fine.
  platform::Result<std::string> Path(std::string_view name) const;

  // The stored state; a fresh flexible state when there is no file yet
  // (nothing is created).
  platform::Result<State> Load() const;

  // Writes the whole state through ".state-*.tmp" (written and synced)
  // renamed over state.json. Does not create the team folder (Locked does).
  // Inside Locked it first checks HoldsLease() and writes nothing when the
  // lease was taken over.
  platform::Status Persist(const State& state) const;

  // Inside Locked: whether the lease folder still names this hold's token,
  // else ErrLeaseTakenOver(). Outside Locked there is no hold to check and
  // the answer is success.
  platform::Status HoldsLease() const;

  // Runs `operation` on a freshly loaded state while this value's mutex and
  // the lease are held. Taking the lease writes a random holder token to
  // ".lock/holder"; the lease is renewed and, at the end, removed only while
  // that file still names it. Runs left "running" or "checking" are shown as
  // "interrupted" (in the loaded copy only). Never writes the state: the
  // operation persists what it changes. Returns the operation's error, or
  // the store's own. The operation must not call Locked of this Store.
  platform::Status Locked(const std::function<platform::Status(State&)>& operation);

  // The content of an artifact revision, after its path and hash checks.
  platform::Result<platform::Json> Content(const Artifact& artifact) const;

  // The build workspace (execution.h tells its layout and rules). Called
  // inside Locked with the loaded state.

  // The absolute path of the integration work tree: the state's workspace
  // when it is usable, else a new snapshot of the project (the state is
  // persisted then). A released workspace is dropped first.
  platform::Result<std::string> prepareExecution(const platform::Context& ctx, State& state);

  // Copies the verified build into the project folder and sets the
  // workspace's applied commit (in memory; the caller persists). Refuses,
  // writing nothing, when either side drifted; a failure while writing
  // puts every touched project file back.
  platform::Status ApplyExecution(State& state);

  // The workspace record for the team tool's status, without its file maps
  // and with "root", the work tree's absolute path; none without a workspace.
  std::optional<platform::Json> ExecutionInfo(const State& state) const;

  // Evidence of the team folder (check_logs.h).

  // Writes the full output of a verification command to
  // "checks/<name>-<attempt>-<number>.log" (a new file; an existing name is
  // an error) and gives its Check.
  platform::Result<Check> recordCheck(std::string_view name, int64_t attempt, int64_t number,
                                      std::string_view command, std::string_view output,
                                      bool passed) const;

  // Writes the run record to "runs/<task id>-<run id>.json" after setting
  // its archive member to that file (a new file; an existing one is an
  // error).
  platform::Status archiveRun(std::string_view task_id, Run& run) const;

  // The fingerprint of a scoped task's input path relative to Root()
  // (file_hash.h): "missing", a file's hash or a folder's listing hash.
  platform::Result<std::string> FileHash(std::string_view path) const;

 private:
  std::chrono::system_clock::time_point Now() const;
  platform::Status TakeLease(const std::string& lease);
  platform::Status TakeOverStaleLease(const std::string& lease);

  std::string root_;
  StoreOptions options_;
  std::mutex mu_;
  mutable std::mutex token_mu_;
  std::string hold_token_;  // the live hold's token, empty outside Locked
};

// The team store of `folder`: its absolute form with links resolved, which
// must exist. The resolution failure is returned as it is.
platform::Result<std::shared_ptr<Store>> NewStore(std::string_view folder,
                                                  StoreOptions options = {});

// Shows every "running" or "checking" run of the state as interrupted.
void MarkInterrupted(State& state);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_STORE_H_
