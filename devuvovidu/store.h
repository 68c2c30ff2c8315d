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
//   auto key = devuvovidu::LoadApprovalKey(store_root);   // once per process
//   auto store = devuvovidu::NewStore(folder, key);       // Result<shared_ptr<Store>>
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
//   "unsupported or invalid team state"
//   "invalid artifact path"
//   "artifact <id> changed outside the workflow; save a new revision"
//   "team approval key unavailable: <cause>"
// and those of Save, Attach, Reference and SetExecutionMode below.
#ifndef VARNOC_DEVUVOVIDU_STORE_H_
#define VARNOC_DEVUVOVIDU_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "devuvovidu/seal.h"
#include "devuvovidu/state.h"
#include "devuvovidu/status.h"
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

struct StoreOptions {
  // The lease's clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // The lease toucher's interval.
  std::chrono::milliseconds touch_every = kLeaseTouchEvery;
};

class Store {
 public:
  Store(std::string root, ApprovalKey key, StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The project folder, absolute with links resolved.
  const std::string& Root() const { return root_; }

  // The absolute path of `name` below the team folder, confined to Root()
  // by SafePath; "" gives the team folder itself. "/" inside `name` is fine.
  platform::Result<std::string> Path(std::string_view name) const;

  // The stored state; a fresh flexible state when there is no file yet
  // (nothing is created). Approvals and references whose seal does not
  // verify under this Store's key are left out (seal.h).
  platform::Result<State> Load() const;

  // Writes the whole state through ".state-*.tmp" renamed over state.json.
  // Does not create the team folder (Locked does).
  platform::Status Persist(const State& state) const;

  // Runs `operation` on a freshly loaded state while this value's mutex and
  // the lease are held. Runs left "running" or "checking" are shown as
  // "interrupted" (in the loaded copy only). Never writes the state: the
  // operation persists what it changes. Returns the operation's error, or
  // the store's own. The operation must not call Locked of this Store.
  platform::Status Locked(const std::function<platform::Status(State&)>& operation);

  // The content of an artifact revision, after its path and hash checks.
  platform::Result<platform::Json> Content(const Artifact& artifact) const;

  // The status read (status.h). With a state (callers inside Locked) it is
  // computed on that state as given and never fails. With none it loads the
  // state and shows unfinished runs as interrupted unless the lease folder is
  // younger than 120 s; only obtaining the state can fail. Writes nothing.
  platform::Result<devuvovidu::Status> Status(const State* state = nullptr) const;

  // Checks and stores a new artifact revision under the lease and answers the
  // status read of the new state. Refusals, the state left untouched:
  //   "artifact exceeds 200 KB; split contracts"
  //   "beta supports 128 artifacts per project"   (research reports and
  //                                                 evidence do not count)
  //   "split release into at most 64 tasks"
  //   the contract's errors (flexible.h in flexible mode, contract.h else)
  // Saving anything but a release, evidence or research report marks every
  // run "stale".
  platform::Result<devuvovidu::Status> Save(std::string_view kind, std::string_view id,
                                            platform::Json content);

  // Records `folder` (relative ones below Root()) as the next design
  // reference "reference-<n>" with its seal. "reference must be another
  // directory" for a file or Root() itself; "team approval key unavailable:
  // <cause>" without a key, writing nothing.
  platform::Result<devuvovidu::Status> Attach(std::string_view folder);

  // Reads one file (wrapped in "<reference-data>" lines) or lists one
  // folder of an attached reference (one name a line, folders with "/",
  // leaving out links, metadata and credential names, at most 500).
  // Refusals:
  //   "reference is not attached by the user"
  //   "credentials and Git metadata are not design references"
  //   "reference file exceeds 200 KB"
  platform::Result<std::string> Reference(std::string_view name, std::string_view path) const;

  // Switches the execution mode ("flexible" or "scoped", else "choose
  // flexible or scoped execution"). A real switch removes the spec and
  // release approvals, marks every run "stale" and raises the revision; the
  // same mode changes nothing. Answers the status read.
  platform::Result<devuvovidu::Status> SetExecutionMode(std::string_view mode);

  // Sealing helpers for operations inside Locked: each writes or removes an
  // entry together with its seal. The setters fail with "team approval key
  // unavailable: <cause>" and change nothing when there is no key.
  platform::Status ApprovalKeyStatus() const;
  platform::Status SetApproval(State& state, std::string_view gate, std::string_view hash) const;
  void RemoveApproval(State& state, std::string_view gate) const;
  platform::Status SetReference(State& state, std::string_view name, std::string_view folder) const;
  void RemoveReference(State& state, std::string_view name) const;

 private:
  std::chrono::system_clock::time_point Now() const;
  platform::Status TakeLease(const std::string& lease);
  platform::Status TakeOverStaleLease(const std::string& lease);

  std::string root_;
  ApprovalKey key_;
  StoreOptions options_;
  std::mutex mu_;
};

// The team store of `folder`: its absolute form with links resolved, which
// must exist. The resolution failure is returned as it is. `key` is the
// installation's approval key (LoadApprovalKey); without one the Store
// works, but no approval or reference counts and none can be recorded.
platform::Result<std::shared_ptr<Store>> NewStore(std::string_view folder, ApprovalKey key,
                                                  StoreOptions options = {});

// Shows every "running" or "checking" run of the state as interrupted.
void MarkInterrupted(State& state);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_STORE_H_
