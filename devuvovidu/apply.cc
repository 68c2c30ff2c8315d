// The release apply: copies the verified build into the project folder.
//
// The apply is staged so that the project ends either wholly applied or as
// it was: after the drift checks every new file is first written into a
// staging folder in the project (".team-apply-<time>", on the project's
// file system); then every deleted file is moved aside into it, the folders
// that a new file replaces (left empty by those deletions) are removed, and
// each remaining target, in sorted order, is moved aside and its new file
// renamed in, its folders made as needed. So a file may become a folder and
// a folder a file. Any failure moves every touched path back, makes the
// removed folders again and removes the folders made; the staging folder,
// with the moved-aside files, goes only once everything succeeded.
//
// A kill cannot run that undo, so before the staging folder is made the
// apply writes its record into the team folder (apply_record.h): the next
// operation under the lease finishes or undoes what it finds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "devuvovidu/apply_record.h"
#include "devuvovidu/execution.h"
#include "devuvovidu/file_io.h"
#include "devuvovidu/fingerprints.h"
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

// At most this many of the paths the user edited are named.
constexpr size_t kNamedEdits = 10;

// The refusal of a release whose project folder no longer matches the
// build's snapshot: the paths that differ (added, removed or edited since),
// sorted, at most kNamedEdits of them, and what to do.
platform::Error ProjectChangedError(const SourceMap& base, const SourceMap& now) {
  const std::vector<std::string> differing = changedRecoveryFiles(base, now);
  std::string text =
      "original project changed since the build snapshot; reconcile these edits before "
      "accepting this release: ";
  for (size_t i = 0; i < differing.size() && i < kNamedEdits; ++i) {
    if (i > 0) text += ", ";
    text += differing[i];
  }
  if (differing.size() > kNamedEdits) {
    text += " and " + std::to_string(differing.size() - kNamedEdits) + " more";
  }
  text += ". Undo these edits to accept this release.";
  return platform::Error::New(std::move(text));
}

// One changed path and what the apply did to it so far.
struct Change {
  std::string key;
  std::string target;    // the confined absolute path in the project
  bool deleted = false;  // the work tree no longer has it
  // A project folder where the new file goes: its folders, innermost first
  // and the target last, which the deletions leave empty.
  std::vector<std::string> replaced_dirs;
  std::string staged;    // the new file written into the staging folder
  std::string aside;     // where the old target was moved
  bool placed = false;   // the staged file was renamed over the target
};

// A folder the apply removed, with its permission bits.
struct RemovedDir {
  std::string path;
  mode_t mode = 0755;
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

// True when some listed file lies below `key`.
bool HoldsListedFiles(const SourceMap& listing, const std::string& key) {
  auto it = listing.lower_bound(key + "/");
  return it != listing.end() && it->first.compare(0, key.size() + 1, key + "/") == 0;
}

// A base file that the work-tree listing lacks is deleted only when nothing
// is at its path in the work tree, or a folder of listed files is (the file
// became a folder). A link on the way, or anything else at the path itself,
// means the listing skipped it, and deleting the project's file would be a
// guess.
platform::Status CheckDeleted(const std::string& tree, const SourceMap& built,
                              const std::string& key) {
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
    if (S_ISLNK(st.st_mode)) {
      return platform::Errorf(
          "build workspace holds a link at {}; review the worker branch before accepting this "
          "release",
          key.substr(0, slash));
    }
    if (last) {
      if (S_ISDIR(st.st_mode) && HoldsListedFiles(built, key)) return platform::OkStatus();
      return platform::Errorf(
          "build workspace holds {} at {} in place of the file, without source files in it; "
          "review the worker branch before accepting this release",
          S_ISDIR(st.st_mode) ? "a folder" : "a file it does not list", key);
    }
    if (!S_ISDIR(st.st_mode)) return platform::OkStatus();  // nothing can be below a file
    start = slash + 1;
  }
  return platform::OkStatus();
}

// The folders below `dir` (the project folder at `key`), innermost first,
// when it holds nothing but folders and files the apply deletes; an error
// naming what else it holds otherwise.
platform::Status CollectReplacedDirs(const std::string& dir, const std::string& key,
                                     const std::set<std::string>& deleted,
                                     std::vector<std::string>& dirs) {
  platform::Result<std::vector<std::string>> names = platform::ListDir(dir);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    const std::string child = key + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return platform::PathError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      if (platform::Status s = CollectReplacedDirs(path, child, deleted, dirs); !s.ok()) return s;
      dirs.push_back(path);
    } else if (!S_ISREG(st.st_mode) || deleted.count(child) == 0) {
      return platform::Errorf(
          "original project holds {} outside the build snapshot, in the folder {} that this "
          "release replaces with a file; move it away before accepting this release",
          child, key);
    }
  }
  return platform::OkStatus();
}

// A new file's folders in the project: each one on the way is a folder, is
// missing, or is a file that the apply deletes (a file that became a
// folder).
platform::Status CheckParents(const std::string& root, const std::string& key,
                              const std::set<std::string>& deleted) {
  for (size_t slash = key.find('/'); slash != std::string::npos;
       slash = key.find('/', slash + 1)) {
    const std::string part = key.substr(0, slash);
    const std::string path = root + "/" + part;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return platform::OkStatus();
      return platform::PathError("lstat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISREG(st.st_mode) && deleted.count(part) != 0) return platform::OkStatus();
    return platform::Errorf(
        "original project holds {} outside the build snapshot where this release needs the "
        "folder of {}; move it away before accepting this release",
        part, key);
  }
  return platform::OkStatus();
}

// The confined project path of a new file. When a file on its way is one
// the apply deletes (a file that became a folder), that file is confined
// and the rest of the path follows it, since nothing can be below a file.
platform::Result<std::string> ConfineNew(const std::string& root, const std::string& key,
                                         const std::set<std::string>& deleted) {
  for (size_t slash = key.find('/'); slash != std::string::npos;
       slash = key.find('/', slash + 1)) {
    const std::string part = key.substr(0, slash);
    if (deleted.count(part) == 0) continue;
    struct stat st;
    if (::lstat((root + "/" + part).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    platform::Result<std::string> confined = SafeWorkerPath(root, part);
    if (!confined.ok()) return confined.error();
    return *confined + key.substr(slash);
  }
  return SafeWorkerPath(root, key);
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

// Syncs a staged file, so that a power cut after its rename cannot leave
// the target empty.
platform::Status SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return platform::PathError("open", path, errno);
  platform::Status s;
  if (::fsync(fd) != 0) s = platform::PathError("sync", path, errno);
  ::close(fd);
  return s;
}

}  // namespace

platform::Status Store::ApplyExecution(State& state, std::string_view approving) {
  if (!state.execution) return platform::OkStatus();
  ExecutionWorkspace& ex = *state.execution;
  if (platform::Status s = CheckExecution(ex); !s.ok()) return s;
  platform::Result<std::string> tree = Path(ex.path);
  if (!tree.ok()) return tree.error();
  platform::Result<SourceMap> built = sourceFiles(*tree);
  if (!built.ok()) return built.error();
  if (ex.verified_files.empty() || *built != ex.verified_files) return ErrChangedAfterQA();
  if (!ex.applied_commit.empty() && ex.applied_commit == ex.commit) return platform::OkStatus();
  // A cut-off apply that the recovery could not resolve stops here; the note
  // of one it undid goes before a refusal.
  std::string undone;
  if (platform::Status s = CheckNoCutOffApply(state, &undone); !s.ok()) return s;
  auto noted = [&](platform::Error e) {
    if (undone.empty()) return e;
    return platform::Error::New(undone + " " + e.text());
  };
  platform::Result<SourceMap> project = sourceFiles(Root());
  if (!project.ok()) return project.error();
  // The staging folder a record names is the program's, not the user's.
  if (platform::Result<std::optional<ApplyRecord>> record = ReadApplyRecord();
      record.ok() && record->has_value() && IsStagingName((*record)->stage)) {
    const std::string prefix = (*record)->stage + "/";
    for (auto it = project->lower_bound(prefix);
         it != project->end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      it = project->erase(it);
    }
  }
  if (*project != ex.base_files) return noted(ProjectChangedError(ex.base_files, *project));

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

  std::set<std::string> deleted;
  for (const Change& c : changes) {
    if (c.deleted) deleted.insert(c.key);
  }

  // Drift checks, before anything is written.
  for (Change& c : changes) {
    if (c.deleted) {
      if (platform::Status s = CheckDeleted(*tree, *built, c.key); !s.ok()) return s;
    }
    platform::Result<std::string> target =
        c.deleted ? SafeWorkerPath(Root(), c.key) : ConfineNew(Root(), c.key, deleted);
    if (!target.ok()) return target.error();
    c.target = *target;
    // A project folder where the new file goes was a folder of base files.
    struct stat st;
    const bool replaces_folder =
        !c.deleted && ::lstat(c.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    platform::Result<std::string> now =
        replaces_folder ? std::string(kMissing) : ProjectFingerprint(c.target);
    if (!now.ok()) return now.error();
    auto base = ex.base_files.find(c.key);
    const std::string expected = base == ex.base_files.end() ? std::string(kMissing) : base->second;
    if (*now != expected) {
      return noted(platform::Errorf(
          "original project changed at {}; review and reconcile it before accepting this release",
          c.key));
    }
    if (replaces_folder) {
      // The deletions must leave it empty.
      if (platform::Status s = CollectReplacedDirs(c.target, c.key, deleted, c.replaced_dirs);
          !s.ok()) {
        return noted(s.error());
      }
      c.replaced_dirs.push_back(c.target);
    } else if (!c.deleted) {
      if (platform::Status s = CheckParents(Root(), c.key, deleted); !s.ok()) {
        return noted(s.error());
      }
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
  const std::string stage_name = std::string(kStagingPrefix) + stamp;
  const std::string stage = platform::JoinPath(Root(), stage_name);
  auto step = [this](const std::string& what) {
    if (options_.apply_step) options_.apply_step(what);
  };

  // The record, synced with its folder, before the project is touched.
  {
    ApplyRecord record;
    record.stage = stage_name;
    record.commit = ex.commit;
    record.approving = std::string(approving);
    std::set<std::string> made;
    std::vector<ApplyChange> listed = ChangedPaths(ex.base_files, *built);
    if (listed.size() != changes.size()) return platform::Error::New("release changes disagree");
    for (size_t i = 0; i < changes.size(); ++i) {
      const Change& c = changes[i];
      ApplyChange& r = listed[i];
      r.target = c.target.substr(Root().size() + 1);
      if (r.kind != kChangeAdd) r.aside = "old-" + std::to_string(i);
      if (!c.deleted) r.staged = "new-" + std::to_string(i);
      for (const std::string& dir : c.replaced_dirs) {
        struct stat st;
        record.removed_folders.push_back(
            {dir.substr(Root().size() + 1),
             ::lstat(dir.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t{0755}});
      }
      if (c.deleted) continue;
      // The folders it needs that are missing, or are files the apply
      // deletes.
      for (std::string dir = platform::DirName(c.target);
           dir.size() > Root().size() && dir.compare(0, Root().size(), Root()) == 0;
           dir = platform::DirName(dir)) {
        struct stat st;
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
        made.insert(dir.substr(Root().size() + 1));
      }
    }
    record.changes = std::move(listed);
    record.made_folders.assign(made.begin(), made.end());
    if (platform::Status s = WriteApplyRecord(record); !s.ok()) return s;
    step("record");
  }
  if (::mkdir(stage.c_str(), 0700) != 0) {
    platform::Status s = platform::PathError("mkdir", stage, errno);
    (void)DropApplyRecord();
    return s;
  }
  step("stage");
  std::vector<std::string> made_dirs;
  std::vector<RemovedDir> removed_dirs;
  // Puts everything back. Only when every original is back do the staging
  // folder and the record go; else the next operation's recovery takes
  // them up.
  auto undo = [&] {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (it->placed) ::unlink(it->target.c_str());
    }
    for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) ::rmdir(it->c_str());
    for (auto it = removed_dirs.rbegin(); it != removed_dirs.rend(); ++it) {
      if (::mkdir(it->path.c_str(), it->mode) == 0) ::chmod(it->path.c_str(), it->mode);
    }
    bool back = true;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (!it->aside.empty() && ::rename(it->aside.c_str(), it->target.c_str()) != 0) back = false;
    }
    if (back && platform::RemoveAll(stage).ok()) (void)DropApplyRecord();
  };

  // Stage every new file.
  for (size_t i = 0; i < changes.size(); ++i) {
    Change& c = changes[i];
    if (c.deleted) continue;
    const std::string source = platform::JoinPath(*tree, c.key);
    mode_t mode = 0644;
    platform::Result<std::string> bytes = ReadRegularFile(source, &mode);
    platform::Status s = bytes.ok() ? platform::OkStatus() : platform::Status(bytes.error());
    if (s.ok() && hash(*bytes) != built->at(c.key)) s = ErrChangedAfterQA();
    if (s.ok()) {
      std::string staged = stage + "/new-" + std::to_string(i);
      s = WriteNewFile(staged, *bytes, mode);
      if (s.ok()) s = SyncFile(staged);
      if (s.ok()) {
        c.staged = std::move(staged);
        step("staged " + c.key);
      }
    }
    if (!s.ok()) {
      undo();
      return s;
    }
  }

  // Moves the old target aside, when there is one.
  auto move_aside = [&](size_t i) -> platform::Status {
    Change& c = changes[i];
    struct stat st;
    if (::lstat(c.target.c_str(), &st) != 0) {
      if (errno == ENOENT) return platform::OkStatus();
      return platform::PathError("lstat", c.target, errno);
    }
    std::string aside = stage + "/old-" + std::to_string(i);
    if (platform::Status s = rename(c.target, aside); !s.ok()) return s;
    c.aside = std::move(aside);
    step("aside " + c.key);
    return platform::OkStatus();
  };

  // Deletions first, so that a file can become a folder and back.
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!changes[i].deleted) continue;
    if (platform::Status s = move_aside(i); !s.ok()) {
      undo();
      return s;
    }
  }
  // The folders that new files replace, now empty.
  for (const Change& c : changes) {
    for (const std::string& dir : c.replaced_dirs) {
      struct stat st;
      mode_t mode = ::lstat(dir.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
      if (::rmdir(dir.c_str()) != 0) {
        platform::Status s = platform::PathError("rmdir", dir, errno);
        undo();
        return s;
      }
      removed_dirs.push_back({dir, mode});
      step("removed " + dir.substr(Root().size() + 1));
    }
  }
  // Then each new or changed file.
  for (size_t i = 0; i < changes.size(); ++i) {
    Change& c = changes[i];
    if (c.deleted) continue;
    platform::Status s = move_aside(i);
    if (s.ok()) s = MakeParents(c.target, made_dirs);
    if (s.ok()) s = rename(c.staged, c.target);
    if (s.ok()) {
      c.placed = true;
      step("placed " + c.key);
    }
    if (!s.ok()) {
      undo();
      return s;
    }
  }

  // The staging folder, with the originals moved aside, stays until the
  // state records the applied commit (DropApplyRecord).
  ex.applied_commit = ex.commit;
  return platform::OkStatus();
}

}  // namespace devuvovidu
