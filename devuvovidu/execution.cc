#include "devuvovidu/execution.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "devuvovidu/file_io.h"
#include "devuvovidu/git.h"
#include "devuvovidu/git_refs.h"
#include "devuvovidu/integration_tree.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/store.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Copies the listed project files into the snapshot, reading each once: its
// hash is taken from the bytes that were copied, so the recorded base files
// always describe the baseline commit exactly.
platform::Result<SourceMap> CopySources(const std::string& root, const std::string& snapshot,
                                        const std::vector<SourceEntry>& files) {
  std::set<std::string> parents;
  for (const SourceEntry& f : files) {
    size_t slash = f.key.rfind('/');
    if (slash != std::string::npos) parents.insert(f.key.substr(0, slash));
  }
  for (const std::string& dir : parents) {
    if (platform::Status s = platform::MakeDirs(platform::JoinPath(snapshot, dir), 0755); !s.ok()) {
      return s.error();
    }
  }
  std::vector<std::string> hashes(files.size());
  platform::Status copied = forEachParallel(files.size(), [&](size_t i) -> platform::Status {
    platform::Result<std::string> source = SafePath(root, files[i].key);
    if (!source.ok()) return source.error();
    mode_t mode = 0644;
    platform::Result<std::string> bytes = ReadRegularFile(*source, &mode);
    if (!bytes.ok()) return bytes.error();
    hashes[i] = hash(*bytes);
    return WriteNewFile(platform::JoinPath(snapshot, files[i].key), *bytes, mode);
  });
  if (!copied.ok()) return copied.error();
  SourceMap out;
  for (size_t i = 0; i < files.size(); ++i) out.emplace(files[i].key, std::move(hashes[i]));
  return out;
}

}  // namespace

platform::Result<std::string> Store::prepareExecution(const platform::Context& ctx, State& state) {
  // A workspace made without the key could not be sealed: the next load
  // would drop it and every run merged into it.
  if (platform::Status s = ApprovalKeyStatus(); !s.ok()) return s.error();
  if (state.execution && !state.execution->applied_commit.empty()) state.execution.reset();
  if (state.execution) {
    // The record is sealed (Load dropped it otherwise); the folders it
    // names must still be what this program made there.
    if (platform::Status s = CheckExecution(*state.execution); !s.ok()) return s.error();
    platform::Result<std::string> tree = Path(state.execution->path);
    if (!tree.ok()) return tree.error();
    platform::Result<std::string> snapshot =
        Path(platform::DirName(state.execution->path) + "/snapshot");
    if (!snapshot.ok()) return snapshot.error();
    // The repair runs to its end after a Stop, as the merges do: cut off
    // half way it would fail the Stop with a git error and leave its own
    // leftovers.
    auto [finish, cancel] = gitFinishContext();
    platform::Status repaired = repairIntegrationTree(finish, *tree, *snapshot, *state.execution);
    cancel();
    if (!repaired.ok()) return repaired.error();
    return *tree;
  }
  // A Stop before a new workspace is made makes none.
  if (ctx.Done()) return ctx.Err();

  platform::Result<std::vector<SourceEntry>> listed = listSourceFiles(Root());
  if (!listed.ok()) return listed.error();

  // A name is taken at most once, also when two preparations read the same
  // clock tick.
  int64_t n = UnixNanos(Now());
  std::string folder;
  for (;; ++n) {
    platform::Result<std::string> execution = Path("execution");
    if (!execution.ok()) return execution.error();
    if (platform::Status s = platform::MakeDirs(*execution, 0700); !s.ok()) return s.error();
    folder = "execution/" + std::to_string(n);
    platform::Result<std::string> path = Path(folder);
    if (!path.ok()) return path.error();
    if (::mkdir(path->c_str(), 0700) == 0) break;
    if (errno != EEXIST) return platform::PathError("mkdir", *path, errno);
  }
  platform::Result<std::string> snapshot = Path(folder + "/snapshot");
  if (!snapshot.ok()) return snapshot.error();
  if (::mkdir(snapshot->c_str(), 0700) != 0) return platform::PathError("mkdir", *snapshot, errno);

  platform::Result<SourceMap> base = CopySources(Root(), *snapshot, *listed);
  if (!base.ok()) return base.error();

  if (auto r = gitCommand(ctx, *snapshot, {"init", "-b", "baseline"}); !r.ok()) return r.error();
  // The project's own attributes must not reach the snapshot's files: with
  // them git would convert line ends, expand keywords or run filters on
  // checkout, and the release would carry those bytes into files that no
  // task touched.
  const std::string info = *snapshot + "/.git/info";
  if (platform::Status s = platform::MakeDirs(info, 0700); !s.ok()) return s.error();
  if (platform::Status s =
          platform::WriteFile(info + "/attributes", std::string(kSnapshotAttributes), 0600);
      !s.ok()) {
    return s.error();
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"add", "--all", "--force"},
           {"commit", "--allow-empty", "-m", std::string(kBaselineMessage)}}) {
    if (auto r = gitCommand(ctx, *snapshot, args); !r.ok()) return r.error();
  }
  platform::Result<std::string> commit = gitCommand(ctx, *snapshot, {"rev-parse", "HEAD"});
  if (!commit.ok()) return commit.error();

  const std::string tree_name = folder + "/worktree";
  platform::Result<std::string> tree = Path(tree_name);
  if (!tree.ok()) return tree.error();
  const std::string branch = "team-" + std::to_string(UnixNanos(Now()));
  if (auto r = gitCommand(ctx, *snapshot, {"worktree", "add", "-b", branch, *tree, *commit});
      !r.ok()) {
    return r.error();
  }

  ExecutionWorkspace workspace;
  workspace.path = tree_name;
  workspace.branch = branch;
  workspace.base_commit = *commit;
  workspace.base_files = std::move(*base);
  workspace.commit = *commit;
  state.execution = std::move(workspace);
  if (platform::Status s = Persist(state); !s.ok()) return s.error();
  return *tree;
}

std::optional<platform::Json> Store::ExecutionInfo(const State& state) const {
  if (!state.execution) return std::nullopt;
  const ExecutionWorkspace& ex = *state.execution;
  platform::Json info = platform::Json::object();
  info["path"] = ex.path;
  info["branch"] = ex.branch;
  info["base_commit"] = ex.base_commit;
  if (!ex.commit.empty()) info["commit"] = ex.commit;
  if (!ex.applied_commit.empty()) info["applied_commit"] = ex.applied_commit;
  std::string root;
  if (ValidExecutionPath(ex.path)) {
    platform::Result<std::string> path = Path(ex.path);
    if (path.ok()) root = *path;
  }
  info["root"] = root;
  return info;
}

}  // namespace devuvovidu
