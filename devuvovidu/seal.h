// Seals bind approvals, references and the build workspace record to this
// installation and this project folder, so that a team folder copied from
// elsewhere (a repository, another machine, another folder) arrives without
// approvals, references or a build workspace that git would be run in.
//
// The key is 32 random bytes in "team-approvals.key" in the program's store
// root, outside every project. A seal is the HMAC-SHA256 under that key of
// the project root, a zero byte, the entry's name, a zero byte and its
// value, in lower-case hex; entries are named "approvals/<gate>",
// "references/<name>" and "execution" (whose value is the record's compact
// JSON) in the state's `seals`.
//
// Store::Load keeps only entries whose seal verifies; the Store's sealing
// helpers (store.h) write an entry together with its seal and remove both
// together, and Store::Persist seals the execution record it writes.
//
// A run keeps its worker tree only while that lies in the kept record's
// workers folder. A dropped execution record takes the runs' links to git
// with it (workspace, branch, commit, merge mark), and a run that passed in
// the dropped workspace becomes "stale" with no attempts, so that it runs
// again in the new one. Records written before execution seals existed
// read as unsealed: their workspace is rebuilt once.
#ifndef VARNOC_DEVUVOVIDU_SEAL_H_
#define VARNOC_DEVUVOVIDU_SEAL_H_

#include <string>
#include <string_view>

#include "devuvovidu/state.h"
#include "platform/result.h"

namespace devuvovidu {

// The key file's name in the store root.
inline constexpr std::string_view kApprovalKeyFile = "team-approvals.key";
// The key's length in bytes; a key file of any other length is unreadable.
inline constexpr size_t kApprovalKeySize = 32;

// The installation's approval key, or why it could not be had.
using ApprovalKey = platform::Result<std::string>;

// Reads the key of the store root, creating it on first use: 32 random
// bytes are written to a temporary file in the store root (mode 0600,
// synced) and linked to the key file's name; when another process made the
// key first, its key is read instead. Safe between processes.
ApprovalKey LoadApprovalKey(std::string_view store_root);

// The seal of one entry.
std::string SealOf(std::string_view key, std::string_view project_root, std::string_view name,
                   std::string_view value);

// The seal names of an approval and a reference.
std::string ApprovalSealName(std::string_view gate);
std::string ReferenceSealName(std::string_view name);
// The seal name of the execution record, and the value its seal covers.
inline constexpr std::string_view kExecutionSealName = "execution";
std::string ExecutionSealValue(const ExecutionWorkspace& execution);

// The output of a passed run whose build workspace was dropped.
inline constexpr std::string_view kWorkspaceResetOutput =
    "The build workspace record was not sealed by this installation, so a new workspace is "
    "built; this task runs again.";

// Drops every approval, reference and execution record whose seal is
// missing or does not verify (all of them when the key is unavailable),
// every seal that no longer belongs to an entry, and the runs' links to
// trees that are not the kept workspace's (see above).
void KeepSealed(State& state, const ApprovalKey& key, std::string_view project_root);

// Sets the seal of the state's execution record, or removes the seal when
// there is no record or no key.
void SealExecution(State& state, const ApprovalKey& key, std::string_view project_root);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_SEAL_H_
