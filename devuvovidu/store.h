// Store: the team store of one project folder. Everything lives in the team
// folder below the project folder:
//
//   <Root>/.quarnel/team/
//     state.json          the team state (state.h), replaced by rename
//     .state-*.tmp        a state write in progress (one a kill left is
//                         removed by the next Locked)
//     release-apply.json  a release apply in progress (apply_record.h)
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
//   "team lease was taken over by another operation; nothing was saved"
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/apply_record.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/state.h"
#include "devuvovidu/status.h"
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
  // The rename of the release apply's moves and of its recovery's moves
  // back; ::rename when empty. Tests make it fail.
  std::function<int(const char* from, const char* to)> apply_rename;
  // Called after each step of the release apply that changes the disk:
  // "record", "stage", "staged <path>", "aside <path>", "removed <folder>",
  // "placed <path>" and "cleared". Fault tests end the process there.
  std::function<void(std::string_view step)> apply_step;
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
  // (nothing is created). Approvals, references and an execution record
  // whose seal does not verify under this Store's key are left out, with
  // the runs' links to a dropped workspace (seal.h).
  platform::Result<State> Load() const;

  // Writes the whole state through ".state-*.tmp" (written and synced)
  // renamed over state.json, with the execution record sealed under this
  // Store's key (seal.h). Does not create the team folder (Locked does).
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
  // "interrupted" (in the loaded copy only). Before the operation, what a
  // killed operation left is dealt with: temporary state files are removed,
  // and a cut-off release apply is finished (the state is then persisted
  // with the applied commit and the release approval) or undone
  // (apply_record.h); a failure there does not stop the operation, the
  // release approval reports it. Otherwise never writes the state: the
  // operation persists what it changes. Returns the operation's error, or
  // the store's own. The operation must not call Locked of this Store.
  platform::Status Locked(const std::function<platform::Status(State&)>& operation);

  // The content of an artifact revision, after its path and hash checks.
  platform::Result<platform::Json> Content(const Artifact& artifact) const;

  // The build workspace (execution.h tells its layout and rules). Called
  // inside Locked with the loaded state.

  // The absolute path of the integration work tree: the state's workspace
  // when it is usable (checked and repaired by repairIntegrationTree,
  // integration_tree.h), else a new snapshot of the project (the state is
  // persisted then). A released workspace is dropped first. Fails with
  // "team approval key unavailable: <cause>" without a key.
  platform::Result<std::string> prepareExecution(const platform::Context& ctx, State& state);

  // Copies the verified build into the project folder and sets the
  // workspace's applied commit (in memory; the caller persists, then calls
  // DropApplyRecord). Refuses, writing nothing, when either side drifted or
  // a cut-off apply is still unresolved; a failure while writing puts every
  // touched project file back. Before the staging folder is made the apply
  // leaves its record in the team folder (apply_record.h), naming
  // `approving`, the release gate hash being approved, when given. A file
  // that became a folder, or a folder that became a file, is applied too; a
  // project folder holding anything the snapshot did not take is not
  // replaced (refused, with its path).
  platform::Status ApplyExecution(State& state, std::string_view approving = {});

  // Removes the release apply's record; called once the state that records
  // the applied commit is persisted.
  platform::Status DropApplyRecord() const;

  // What the release gate says of a cut-off release apply, or of a staging
  // folder left without a record: empty when there is none. Reads only.
  std::string ApplyNotice(const State& state) const;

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
  //   "team approval key unavailable: <cause>"
  //   the contract's errors (flexible.h in flexible mode, contract.h else)
  // Saving anything but a release, evidence or research report marks every
  // run "stale". The revision file is created once and never rewritten; a
  // file already at its name (a save cut off before its state was written)
  // is left alone and the revision rises to the next free name.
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
  // same mode changes nothing. Answers the status read. Refused with "team
  // approval key unavailable: <cause>" without a key, writing nothing.
  platform::Result<devuvovidu::Status> SetExecutionMode(std::string_view mode);

  // The user's approval of `gate` ("design", "spec" or "release") at the
  // gate hash the client showed, under one hold of the lease; answers the
  // status read of the persisted state. Refusals, the state unchanged:
  //   "team approval key unavailable: <cause>"
  //   "approval is stale; review the current revision first"  (unknown gate
  //       or a hash that is not current)
  //   "brief and design are required"
  //   "resolve brief open questions before design approval"
  //   "resolve readiness errors and approve design first: <errors joined by "; ">"
  //   "release requires approved spec and release artifact"
  //   "release requires passing tasks"
  //   a brief's or task's Content failure, a scoped input's FileHash failure,
  //   a flexible release's ApplyExecution failure, Persist's failure.
  // The spec gate replaces `files` (scoped mode: the fingerprint of every
  // read and write path of every task) and either resets the runs that did
  // not pass (the same hash again: review and retry) or drops every run (a
  // new plan). The flexible release gate applies the build to the project.
  platform::Result<devuvovidu::Status> Approve(std::string_view gate, std::string_view expected);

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

  // The release apply's record (apply_recovery.cc); none when absent, or
  // when it does not decode or its seal does not verify (then `untrusted`,
  // when given, is set).
  platform::Result<std::optional<ApplyRecord>> ReadApplyRecord(bool* untrusted = nullptr) const;
  platform::Status WriteApplyRecord(const ApplyRecord& record) const;
  // Under the lease: removes the temporary files a killed write left in the
  // team folder, then finishes or undoes a cut-off apply.
  void RemoveLeftoverTemps() const;
  void RecoverApply(State& state);
  // The files of staging folders without a record (other than `recorded`)
  // that match neither the project nor the build; with `remove`, folders
  // whose every file matches are removed.
  std::vector<std::string> StagingLeftovers(const State& state, std::string_view recorded,
                                            bool remove) const;
  // The apply's refusal while a cut-off apply is unresolved; `undone` gets
  // the note of one that was undone.
  platform::Status CheckNoCutOffApply(const State& state, std::string* undone) const;

  std::string root_;
  ApprovalKey key_;
  StoreOptions options_;
  std::mutex mu_;
  mutable std::mutex token_mu_;
  std::string hold_token_;  // the live hold's token, empty outside Locked
  // In this hold: the release gate hash whose approval was recorded by
  // finishing a cut-off apply.
  std::string recovered_release_;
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
