/*
 * Seals the approvals, the references and the execution record with an HMAC under a key file in
 * the store root. The Store's setters write an entry and its seal together; KeepSealed computes
 * the seals again, drops entries that do not match and cuts runs loose from a dropped workspace.
 * Without a key nothing verifies and nothing can be set, but removal still works.
 */
#include "devuvovidu/seal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "devuvovidu/git_refs.h"
#include "devuvovidu/store.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

using platform::Error;

// A key of the wrong size gives an error that is not "does not exist", so the caller reports it
// and does not make a new key.
platform::Result<std::string> ReadKeyFile(const std::string& path) {
  platform::Result<std::string> bytes = platform::ReadFile(path);
  if (!bytes.ok()) return bytes;
  if (bytes->size() != kApprovalKeySize) {
    return platform::Errorf("{} holds {} bytes instead of {}", path, bytes->size(),
                            kApprovalKeySize);
  }
  return bytes;
}

platform::Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the rest is tried again until nothing is left.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The bytes must reach the disk before the file gets its final name, or a crash could leave that
  // name on an incomplete key.
  if (::fsync(fd) != 0) return platform::PathError("fsync", path, errno);
  return platform::OkStatus();
}

// Constant-time comparison, so that a forged seal learns nothing from timing.
bool SameSeal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

ApprovalKey LoadApprovalKey(std::string_view store_root) {
  const std::string path = platform::JoinPath(store_root, kApprovalKeyFile);
  platform::Result<std::string> existing = ReadKeyFile(path);
  // Only a missing file leads to a new key. Replacing one that cannot be read would make every
  // existing seal fail.
  if (existing.ok() || !platform::IsNotExist(existing.error())) return existing;

  // The temporary file lies in the same folder because link() cannot cross file systems.
  const std::string temp = platform::JoinPath(
      store_root, ".team-approvals-" + platform::HexEncode(platform::RandomBytes(8)) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return platform::PathError("open", temp, errno);
  const std::string key = platform::RandomBytes(kApprovalKeySize);
  platform::Status written = WriteAll(fd, temp, key);
  // An earlier write error is kept; the close error counts only if there was none.
  if (::close(fd) != 0 && written.ok()) written = platform::PathError("close", temp, errno);
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written.error();
  }
  // link() never replaces an existing name: of two processes making the key
  // at once, exactly one wins and the other reads the winner's key.
  int linked = ::link(temp.c_str(), path.c_str());
  // Saved at once, since the unlink below may change errno.
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) return ReadKeyFile(path);
    return platform::PathError("link", path, link_errno);
  }
  // Syncing the folder makes the new name last through a crash. It is done where possible: a
  // failure here does not withdraw the key.
  int dir = ::open(std::string(store_root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return key;
}

// The zero bytes keep the parts apart: without them root "/a" with name "bc" and root "/ab" with
// name "c" would be sealed alike. The root ties a seal to its project.
std::string SealOf(std::string_view key, std::string_view project_root, std::string_view name,
                   std::string_view value) {
  std::string data;
  data.reserve(project_root.size() + name.size() + value.size() + 2);
  data.append(project_root);
  data.push_back('\0');
  data.append(name);
  data.push_back('\0');
  data.append(value);
  return platform::HmacSha256Hex(key, data);
}

// The prefixes keep a gate and a reference of the same name from sharing a seal.
std::string ApprovalSealName(std::string_view gate) { return "approvals/" + std::string(gate); }
std::string ReferenceSealName(std::string_view name) { return "references/" + std::string(name); }

// The seal covers the record as WriteExecution writes it, so it has to be renewed after a change
// to what is written.
std::string ExecutionSealValue(const ExecutionWorkspace& execution) {
  platform::JsonWriter w;
  WriteExecution(w, execution);
  return w.Take();
}

namespace {

// "execution/<n>/workers/" of the record's integration tree
// "execution/<n>/worktree".
std::string WorkersFolder(const ExecutionWorkspace& execution) {
  return platform::DirName(execution.path) + "/workers/";
}

bool InWorkers(const Run& run, const std::string& workers) {
  return ValidWorkerPath(run.workspace) && run.workspace.starts_with(workers);
}

// After the execution record was kept (`kept`) or dropped (`dropped`): a
// run keeps its tree only while it lies in the kept workspace; with a
// dropped record every run loses its links to git, and what passed in the
// dropped workspace loses its pass.
void KeepRunsOf(State& state, const std::optional<ExecutionWorkspace>& kept,
                const std::optional<ExecutionWorkspace>& dropped) {
  // An empty prefix would match every path, so kept and dropped are tested before these are used.
  const std::string kept_workers = kept ? WorkersFolder(*kept) : std::string();
  const std::string dropped_workers = dropped ? WorkersFolder(*dropped) : std::string();
  for (auto& [id, run] : state.runs) {
    if (kept && InWorkers(run, kept_workers)) continue;
    if (!dropped) {
      run.workspace.clear();  // a tree of no kept workspace: git never runs there
      continue;
    }
    // Has to be asked before the workspace and merged are cleared below. A passed run that was
    // neither merged nor made in the dropped workspace keeps its pass.
    if (run.status == "passed" && (run.merged || InWorkers(run, dropped_workers))) {
      run.status = "stale";
      run.attempts = 0;
      run.output = std::string(kWorkspaceResetOutput);
    }
    run.workspace.clear();
    run.branch.clear();
    run.commit.clear();
    run.merged = false;
  }
}

}  // namespace

// With no record or no key the old seal is erased, so none stays behind for a record it does not
// belong to.
void SealExecution(State& state, const ApprovalKey& key, std::string_view project_root) {
  const std::string name(kExecutionSealName);
  if (!state.execution || !key.ok()) {
    state.seals.erase(name);
    return;
  }
  state.seals[name] = SealOf(*key, project_root, name, ExecutionSealValue(*state.execution));
}

void KeepSealed(State& state, const ApprovalKey& key, std::string_view project_root) {
  auto verified = [&](const std::string& name, const std::string& value) {
    if (!key.ok()) return false;
    auto it = state.seals.find(name);
    return it != state.seals.end() && SameSeal(it->second, SealOf(*key, project_root, name, value));
  };
  std::map<std::string, std::string> kept;
  std::optional<ExecutionWorkspace> dropped;
  if (state.execution) {
    const std::string name(kExecutionSealName);
    if (verified(name, ExecutionSealValue(*state.execution))) {
      kept[name] = state.seals[name];
    } else {
      // A moved-from optional still counts as filled, so the reset is needed for KeepRunsOf to see
      // that no record was kept.
      dropped = std::move(state.execution);
      state.execution.reset();
    }
  }
  KeepRunsOf(state, state.execution, dropped);
  for (auto it = state.approvals.begin(); it != state.approvals.end();) {
    std::string name = ApprovalSealName(it->first);
    if (verified(name, it->second)) {
      kept[name] = state.seals[name];
      ++it;
    } else {
      // erase returns the next entry, so the iterator advances only on the other branch.
      it = state.approvals.erase(it);
    }
  }
  for (auto it = state.references.begin(); it != state.references.end();) {
    std::string name = ReferenceSealName(it->first);
    if (verified(name, it->second)) {
      kept[name] = state.seals[name];
      ++it;
    } else {
      it = state.references.erase(it);
    }
  }
  // Replaces the whole map, which also removes seals whose entry no longer exists.
  state.seals = std::move(kept);
}

// ---- the Store's sealing helpers ----

platform::Status Store::ApprovalKeyStatus() const {
  if (key_.ok()) return platform::OkStatus();
  return platform::Wrapf(key_.error(), "team approval key unavailable");
}

platform::Status Store::SetApproval(State& state, std::string_view gate,
                                    std::string_view hash) const {
  // Asked first, so that a missing key leaves both the approval and its seal untouched.
  if (platform::Status s = ApprovalKeyStatus(); !s.ok()) return s;
  std::string name = ApprovalSealName(gate);
  state.approvals[std::string(gate)] = std::string(hash);
  // The prefixed name goes into the HMAC as well as the map, exactly as KeepSealed computes it.
  state.seals[name] = SealOf(*key_, root_, name, hash);
  return platform::OkStatus();
}

// Needs no key, so an approval can be withdrawn even when none can be given.
void Store::RemoveApproval(State& state, std::string_view gate) const {
  state.approvals.erase(std::string(gate));
  state.seals.erase(ApprovalSealName(gate));
}

platform::Status Store::SetReference(State& state, std::string_view name,
                                     std::string_view folder) const {
  if (platform::Status s = ApprovalKeyStatus(); !s.ok()) return s;
  std::string seal_name = ReferenceSealName(name);
  state.references[std::string(name)] = std::string(folder);
  // Overwrites the seal together with the folder, since the old seal would not fit the new value.
  state.seals[seal_name] = SealOf(*key_, root_, seal_name, folder);
  return platform::OkStatus();
}

void Store::RemoveReference(State& state, std::string_view name) const {
  state.references.erase(std::string(name));
  state.seals.erase(ReferenceSealName(name));
}

}  // namespace devuvovidu
