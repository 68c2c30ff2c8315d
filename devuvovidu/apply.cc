// The release apply: copies the verified build into the project folder.
//
// The apply is staged so that the project ends either wholly applied or as
// it was: after the drift checks every new file is first written beside its
// target; then each target, in sorted order, is moved aside and the new file
// renamed in (a deleted file is only moved aside). Any failure moves every
// touched path back and removes the staged files and the folders made for
// them; the moved-aside files are removed only once everything succeeded.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "devuvovidu/execution.h"
#include "devuvovidu/file_io.h"
#include "devuvovidu/git_refs.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/store.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

const platform::Error& ErrChangedAfterQA() {
  static const platform::Error* e = new platform::Error(platform::Error::New(
      "build workspace changed after QA; run independent verification again before accepting"));
  return *e;
}

constexpr std::string_view kMissing = "missing";

// One changed path and what the apply did to it so far.
struct Change {
  std::string key;
  std::string target;    // the confined absolute path in the project
  bool deleted = false;  // the work tree no longer has it
  std::string staged;    // the new file written beside the target
  std::string aside;     // where the old target was moved
  bool placed = false;   // the staged file was renamed over the target
};

Change NewChange(const std::string& key, bool deleted) {
  Change c;
  c.key = key;
  c.deleted = deleted;
  return c;
}

// The project file's fingerprint: its hash, or "missing" when nothing is
// there.
platform::Result<std::string> ProjectFingerprint(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string(kMissing);
    return platform::PathError("lstat", path, errno);
  }
  platform::Result<std::string> bytes = ReadRegularFile(path);
  if (!bytes.ok()) return bytes.error();
  return hash(*bytes);
}

// A base file that the work-tree listing lacks is deleted only when nothing
// is at its path in the work tree. A link on the way, or anything at the
// path itself (a link, a folder, a special file), means the listing skipped
// it, and deleting the project's file would be a guess.
platform::Status CheckDeleted(const std::string& tree, const std::string& key) {
  std::string path = tree;
  size_t start = 0;
  while (start <= key.size()) {
    size_t slash = key.find('/', start);
    if (slash == std::string::npos) slash = key.size();
    path += "/" + key.substr(start, slash - start);
    const bool last = slash == key.size();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return platform::OkStatus();
      return platform::PathError("lstat", path, errno);
    }
    if (S_ISLNK(st.st_mode) || last) {
      return platform::Errorf(
          "build workspace holds a link at {}; review the worker branch before accepting this "
          "release",
          key.substr(0, slash));
    }
    if (!S_ISDIR(st.st_mode)) return platform::OkStatus();  // nothing can be below a file
    start = slash + 1;
  }
  return platform::OkStatus();
}

// Creates the missing folders above `target` (mode 0755), recording each
// one made, outermost first.
platform::Status MakeParents(const std::string& target, std::vector<std::string>& made) {
  std::vector<std::string> missing;
  std::string dir = platform::DirName(target);
  for (;;) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) break;
    if (errno != ENOENT) return platform::PathError("lstat", dir, errno);
    missing.push_back(dir);
    std::string up = platform::DirName(dir);
    if (up == dir) break;
    dir = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0) return platform::PathError("mkdir", *it, errno);
    made.push_back(*it);
  }
  return platform::OkStatus();
}

}  // namespace

platform::Status Store::ApplyExecution(State& state) {
  if (!state.execution) return platform::OkStatus();
  ExecutionWorkspace& ex = *state.execution;
  if (platform::Status s = CheckExecution(ex); !s.ok()) return s;
  platform::Result<std::string> tree = Path(ex.path);
  if (!tree.ok()) return tree.error();
  platform::Result<SourceMap> built = sourceFiles(*tree);
  if (!built.ok()) return built.error();
  if (ex.verified_files.empty() || *built != ex.verified_files) return ErrChangedAfterQA();
  if (!ex.applied_commit.empty() && ex.applied_commit == ex.commit) return platform::OkStatus();
  platform::Result<SourceMap> project = sourceFiles(Root());
  if (!project.ok()) return project.error();
  if (*project != ex.base_files) {
    return platform::Error::New(
        "original project changed since the build snapshot; reconcile these edits before "
        "accepting this release");
  }

  // The changed paths, in sorted order.
  std::vector<Change> changes;
  {
    auto b = ex.base_files.begin();
    auto w = built->begin();
    while (b != ex.base_files.end() || w != built->end()) {
      if (w == built->end() || (b != ex.base_files.end() && b->first < w->first)) {
        changes.push_back(NewChange(b->first, true));
        ++b;
      } else if (b == ex.base_files.end() || w->first < b->first) {
        changes.push_back(NewChange(w->first, false));
        ++w;
      } else {
        if (b->second != w->second) changes.push_back(NewChange(w->first, false));
        ++b;
        ++w;
      }
    }
  }

  // Drift checks, before anything is written.
  for (Change& c : changes) {
    if (c.deleted) {
      if (platform::Status s = CheckDeleted(*tree, c.key); !s.ok()) return s;
    }
    platform::Result<std::string> target = SafeWorkerPath(Root(), c.key);
    if (!target.ok()) return target.error();
    c.target = *target;
    platform::Result<std::string> now = ProjectFingerprint(c.target);
    if (!now.ok()) return now.error();
    auto base = ex.base_files.find(c.key);
    const std::string expected = base == ex.base_files.end() ? std::string(kMissing) : base->second;
    if (*now != expected) {
      return platform::Errorf(
          "original project changed at {}; review and reconcile it before accepting this release",
          c.key);
    }
  }

  const std::string stamp = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count());
  auto rename = [this](const std::string& from, const std::string& to) -> platform::Status {
    errno = 0;
    int rc = options_.apply_rename ? options_.apply_rename(from.c_str(), to.c_str())
                                   : ::rename(from.c_str(), to.c_str());
    if (rc != 0) return platform::PathError("rename", from, errno != 0 ? errno : EIO);
    return platform::OkStatus();
  };
  std::vector<std::string> made_dirs;
  auto undo = [&] {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (it->placed) ::unlink(it->target.c_str());
      if (!it->aside.empty()) ::rename(it->aside.c_str(), it->target.c_str());
      if (!it->staged.empty() && !it->placed) ::unlink(it->staged.c_str());
    }
    for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) ::rmdir(it->c_str());
  };

  // Stage every new file beside its target.
  for (Change& c : changes) {
    if (c.deleted) continue;
    const std::string source = platform::JoinPath(*tree, c.key);
    mode_t mode = 0644;
    platform::Result<std::string> bytes = ReadRegularFile(source, &mode);
    platform::Status s = bytes.ok() ? platform::OkStatus() : platform::Status(bytes.error());
    if (s.ok() && hash(*bytes) != built->at(c.key)) s = ErrChangedAfterQA();
    if (s.ok()) s = MakeParents(c.target, made_dirs);
    if (s.ok()) {
      std::string staged = c.target + ".team-apply-" + stamp;
      s = WriteNewFile(staged, *bytes, mode);
      if (s.ok()) c.staged = std::move(staged);
    }
    if (!s.ok()) {
      undo();
      return s;
    }
  }

  // Move each old target aside and the new file in.
  for (Change& c : changes) {
    struct stat st;
    platform::Status s;
    if (::lstat(c.target.c_str(), &st) == 0) {
      std::string aside = c.target + ".team-aside-" + stamp;
      s = rename(c.target, aside);
      if (s.ok()) c.aside = std::move(aside);
    } else if (errno != ENOENT) {
      s = platform::PathError("lstat", c.target, errno);
    }
    if (s.ok() && !c.deleted) {
      s = rename(c.staged, c.target);
      if (s.ok()) c.placed = true;
    }
    if (!s.ok()) {
      undo();
      return s;
    }
  }

  for (const Change& c : changes) {
    if (!c.aside.empty()) ::unlink(c.aside.c_str());
  }
  ex.applied_commit = ex.commit;
  return platform::OkStatus();
}

}  // namespace devuvovidu
