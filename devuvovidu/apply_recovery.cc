// The recovery of a cut-off release apply (apply_record.h): finishing or
// undoing it, decided by the bytes found, and what the team's status says
// of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "devuvovidu/apply_record.h"
#include "devuvovidu/file_io.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/status.h"
#include "devuvovidu/store.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

// What a recovery finds at a path of the project.
constexpr std::string_view kFoundMissing = "missing";
constexpr std::string_view kFoundFolder = "folder";
constexpr std::string_view kFoundOther = "other";

// The hash of the regular file at `path`, or one of the words above; an
// unreadable path is an error.
platform::Result<std::string> FoundAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string(kFoundMissing);
    return platform::PathError("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) return std::string(kFoundFolder);
  if (!S_ISREG(st.st_mode)) return std::string(kFoundOther);
  platform::Result<std::string> bytes = ReadRegularFile(path);
  if (!bytes.ok()) return bytes.error();
  return hash(*bytes);
}

std::string Counted(int n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string JoinNames(const std::vector<std::string>& names, size_t most = 10) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < most; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > most) out += " and " + std::to_string(names.size() - most) + " more";
  return out;
}

// True when `path` is a clean absolute path strictly inside `root` with no
// link on its way: the folders below `root` are followed while they exist,
// and none may be a link (a file on the way ends the walk: nothing is below
// it yet).
bool InsideRoot(const std::string& root, const std::string& path) {
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
      path[root.size()] != '/' || CleanPath(path) != path) {
    return false;
  }
  for (size_t slash = path.find('/', root.size() + 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    struct stat st;
    if (::lstat(part.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (S_ISLNK(st.st_mode)) return false;
    if (!S_ISDIR(st.st_mode) || slash == std::string::npos) return true;
  }
}

// The first path on the way to `path` below `root` (relative to `root`)
// that is there and is not a folder: a file, or a link, which is not
// followed. Empty when every part up to `path`'s folder is a folder or
// missing.
std::string InTheWay(const std::string& root, const std::string& path) {
  for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    struct stat st;
    if (::lstat(part.c_str(), &st) != 0) return "";
    if (!S_ISDIR(st.st_mode)) return part.substr(root.size() + 1);
  }
  return "";
}

bool PlainStageName(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
         name.find('/') == std::string_view::npos;
}

// The record checked against the sealed state: the same build, the same
// changes, every path inside the project.
platform::Status CheckRecord(const std::string& root, const ApplyRecord& r,
                             const ExecutionWorkspace& ex) {
  if (!IsStagingName(r.stage)) return platform::Error::New("its staging folder name is not valid");
  if (r.commit != ex.commit) {
    return platform::Error::New("it names a build that is no longer the one awaiting release");
  }
  std::vector<ApplyChange> want = ChangedPaths(ex.base_files, ex.verified_files);
  if (want.size() != r.changes.size()) {
    return platform::Error::New("its changes are not those of the build");
  }
  for (size_t i = 0; i < want.size(); ++i) {
    const ApplyChange& c = r.changes[i];
    if (c.path != want[i].path || c.kind != want[i].kind || !InsideRoot(root, c.target) ||
        (!c.aside.empty() && !PlainStageName(c.aside, "old-")) ||
        (!c.staged.empty() && !PlainStageName(c.staged, "new-"))) {
      return platform::Errorf("its change of {} is not one of the build", c.path);
    }
  }
  for (const std::string& dir : r.made_folders) {
    if (!InsideRoot(root, dir))
      return platform::Errorf("its folder {} is outside the project", dir);
  }
  for (const RemovedFolder& dir : r.removed_folders) {
    if (!InsideRoot(root, dir.path)) {
      return platform::Errorf("its folder {} is outside the project", dir.path);
    }
  }
  return platform::OkStatus();
}

// What an undo did: the placed files removed and the originals put back.
std::vector<std::string> UndoneParts(const ApplyRecord& r) {
  std::vector<std::string> done;
  if (r.removed > 0) {
    done.push_back(
        Counted(r.removed, "file it had placed was removed", "files it had placed were removed"));
  }
  if (r.restored > 0) {
    done.push_back(
        Counted(r.restored, "original file was put back", "original files were put back"));
  }
  return done;
}

// The originals still aside in the staging folder, each as its place in
// the project and its file there ("a.txt (kept as .team-apply-1/old-0)"):
// the staging folder numbers its files, so a bare name says nothing.
std::vector<std::string> AsideOriginals(const std::string& root, const ApplyRecord& r) {
  std::vector<std::string> aside;
  if (!IsStagingName(r.stage)) return aside;
  for (const ApplyChange& c : r.changes) {
    if (c.aside.empty() || !PlainStageName(c.aside, "old-")) continue;
    struct stat st;
    if (::lstat(platform::JoinPath(platform::JoinPath(root, r.stage), c.aside).c_str(), &st) != 0) {
      continue;
    }
    aside.push_back(c.path + " (kept as " + r.stage + "/" + c.aside + ")");
  }
  return aside;
}

std::string UndoneText(const ApplyRecord& r, bool stage_exists,
                       const std::vector<std::string>& aside) {
  if (r.removed == 0 && r.restored == 0 && r.kept.empty()) {
    return "A release was cut off while it was being applied, before it had changed any file of "
           "the project; it has been undone, so the project is as it was before the release.";
  }
  const std::vector<std::string> done = UndoneParts(r);
  std::string text = "A release was cut off while it was being applied and has been undone";
  if (!done.empty()) text += ": " + (done.size() == 2 ? done[0] + " and " + done[1] : done[0]);
  if (r.kept.empty()) return text + ", so the project is as it was before the release.";
  text +=
      ", so the project is as it was before the release except for what was changed after "
      "the cut, which is left as it is: " +
      JoinNames(r.kept) + ".";
  if (stage_exists) {
    text +=
        aside.empty()
            ? " Files of the release apply are left in " + r.stage +
                  "; move what you need out of it and remove it to accept this release."
            : " The originals of these files are kept aside: " + JoinNames(aside, aside.size()) +
                  ". To accept this release, put each back at its place in the project, or "
                  "move it out of " +
                  r.stage + ".";
  }
  return text;
}

std::string PendingText() {
  // Only an operation under the lease recovers; a run whose tasks have all
  // passed takes none, so it is not named.
  return "A release was cut off while it was being applied, so the project may hold part of it. "
         "Accepting the release again finishes it when every file of the release is in place, "
         "or else undoes it and puts the original files back; so does the next change to the "
         "team's plan or settings.";
}

// Says what the failed recovery did before it stopped, what of the user's
// it left, and where the originals not put back are.
std::string FailedText(const ApplyRecord& r, bool stage_exists,
                       const std::vector<std::string>& aside) {
  std::string text =
      "A release was cut off while it was being applied, and it could not be finished or "
      "undone: " +
      r.failure + ".";
  const std::vector<std::string> done = UndoneParts(r);
  if (done.empty()) {
    text += " The project's files were left as they were found";
  } else {
    text += " Before that, " + (done.size() == 2 ? done[0] + " and " + done[1] : done[0]) +
            "; the project's other files were left as they were found";
  }
  if (!r.kept.empty()) {
    text += "; what was changed after the cut is left as it is: " + JoinNames(r.kept);
  }
  if (stage_exists) {
    const std::string which =
        r.restored > 0 ? "; the originals not put back are" : "; the originals moved aside are";
    text +=
        aside.empty() ? which + " in " + r.stage : which + ": " + JoinNames(aside, aside.size());
  }
  return text + ".";
}

std::string LeftoverText(const std::vector<std::string>& kept) {
  return "A staging folder of an earlier release apply that was cut off is kept, because these "
         "of its files match neither the project nor the build: " +
         JoinNames(kept) + ". Move what you need out of it and remove it to accept this release.";
}

// The files of a staging folder that the rule keeps: each "new-<i>" or
// "old-<i>" file whose bytes equal the project's or the build's file at the
// path of the i-th change goes, anything else stays. Answers the kept
// names, relative to the project folder.
std::vector<std::string> KeptInStage(const std::string& root, const std::string& name,
                                     const std::vector<ApplyChange>& changes,
                                     const SourceMap& built) {
  std::vector<std::string> kept;
  const std::string stage = platform::JoinPath(root, name);
  platform::Result<std::vector<std::string>> names = platform::ListDir(stage);
  if (!names.ok()) {
    kept.push_back(name);
    return kept;
  }
  for (const std::string& file : *names) {
    bool equal = false;
    size_t dash = file.find('-');
    std::string_view kind = dash == std::string::npos ? "" : std::string_view(file).substr(0, dash);
    const std::string digits = dash == std::string::npos ? "" : file.substr(dash + 1);
    if ((kind == "new" || kind == "old") && !digits.empty() && digits.size() < 9 &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
      const size_t i = std::stoul(digits);
      platform::Result<std::string> here = FoundAt(platform::JoinPath(stage, file));
      if (i < changes.size() && here.ok() && *here != kFoundMissing && *here != kFoundFolder &&
          *here != kFoundOther) {
        const std::string& path = changes[i].path;
        auto in_build = built.find(path);
        platform::Result<std::string> target = SafePath(root, path);
        platform::Result<std::string> in_project =
            target.ok() ? FoundAt(*target) : platform::Result<std::string>(target.error());
        equal = (in_build != built.end() && in_build->second == *here) ||
                (in_project.ok() && *in_project == *here);
      }
    }
    if (!equal) kept.push_back(name + "/" + file);
  }
  return kept;
}

}  // namespace

platform::Result<std::optional<ApplyRecord>> Store::ReadApplyRecord(bool* untrusted) const {
  if (untrusted != nullptr) *untrusted = false;
  platform::Result<std::string> path = Path(kApplyRecordName);
  if (!path.ok()) return path.error();
  platform::Result<std::string> bytes = platform::ReadFile(*path);
  if (!bytes.ok()) {
    if (platform::IsNotExist(bytes.error())) return std::optional<ApplyRecord>();
    return bytes.error();
  }
  platform::Result<ApplyRecord> record = DecodeApplyRecord(*bytes);
  if (!record.ok()) {
    // Never a record of this program's, which writes whole and sealed ones.
    if (untrusted != nullptr) *untrusted = true;
    return std::optional<ApplyRecord>();
  }
  ApplyRecord unsealed = *record;
  unsealed.seal.clear();
  if (!key_.ok() ||
      record->seal != SealOf(*key_, root_, kApplyRecordSealName, EncodeApplyRecord(unsealed))) {
    if (untrusted != nullptr) *untrusted = true;
    return std::optional<ApplyRecord>();
  }
  return std::optional<ApplyRecord>(std::move(*record));
}

platform::Status Store::WriteApplyRecord(const ApplyRecord& record) const {
  platform::Result<std::string> path = Path(kApplyRecordName);
  if (!path.ok()) return path.error();
  ApplyRecord sealed = record;
  sealed.seal.clear();
  if (key_.ok()) {
    sealed.seal = SealOf(*key_, root_, kApplyRecordSealName, EncodeApplyRecord(sealed));
  }
  return platform::WriteFileAtomic(*path, EncodeApplyRecord(sealed), 0600, kApplyRecordTemp);
}

platform::Status Store::DropApplyRecord() const {
  platform::Result<std::string> path = Path(kApplyRecordName);
  if (!path.ok()) return path.error();
  platform::Result<std::optional<ApplyRecord>> read = ReadApplyRecord();
  if (read.ok() && read->has_value() && IsStagingName((*read)->stage)) {
    if (platform::Status s = platform::RemoveAll(platform::JoinPath(Root(), (*read)->stage));
        !s.ok()) {
      return s;
    }
    if (options_.apply_step) options_.apply_step("cleared");
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return platform::PathError("unlink", *path, errno);
  }
  return platform::OkStatus();
}

std::vector<std::string> Store::StagingLeftovers(const State& state, std::string_view recorded,
                                                 bool remove) const {
  std::vector<std::string> kept;
  platform::Result<std::vector<std::string>> names = platform::ListDir(Root());
  if (!names.ok()) return kept;
  std::vector<ApplyChange> changes;
  SourceMap built;
  if (state.execution) {
    changes = ChangedPaths(state.execution->base_files, state.execution->verified_files);
    built = state.execution->verified_files;
  }
  for (const std::string& name : *names) {
    if (!IsStagingName(name) || name == recorded) continue;
    struct stat st;
    const std::string stage = platform::JoinPath(Root(), name);
    if (::lstat(stage.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::vector<std::string> here = KeptInStage(Root(), name, changes, built);
    if (here.empty() && remove) {
      if (platform::RemoveAll(stage).ok()) continue;
      here.push_back(name);
    }
    if (here.empty()) continue;  // a status read: the next operation removes it
    kept.insert(kept.end(), here.begin(), here.end());
  }
  return kept;
}

void Store::RemoveLeftoverTemps() const {
  platform::Result<std::string> team = Path("");
  if (!team.ok()) return;
  platform::Result<std::vector<std::string>> names = platform::ListDir(*team);
  if (!names.ok()) return;
  auto matches = [](const std::string& name, std::string_view pattern) {
    const size_t star = pattern.find('*');
    const std::string_view head = pattern.substr(0, star);
    const std::string_view tail = pattern.substr(star + 1);
    return name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const std::string& name : *names) {
    if (matches(name, ".state-*.tmp") || matches(name, kApplyRecordTemp)) {
      ::unlink(platform::JoinPath(*team, name).c_str());
    }
  }
}

void Store::RecoverApply(State& state) {
  recovered_release_.clear();
  RemoveLeftoverTemps();
  bool untrusted = false;
  platform::Result<std::optional<ApplyRecord>> read = ReadApplyRecord(&untrusted);
  if (untrusted) {
    // Not written here: nothing it says is done, and its staging folder is
    // judged as one without a record.
    if (platform::Result<std::string> path = Path(kApplyRecordName); path.ok()) {
      ::unlink(path->c_str());
    }
  }
  if (!read.ok() || !read->has_value()) {
    (void)StagingLeftovers(state, "", /*remove=*/true);
    return;
  }
  ApplyRecord r = std::move(**read);
  const ApplyRecord as_read = r;
  // The paths are relative to the project folder.
  auto absolute = [&](std::string& rel) { rel = Root() + "/" + rel; };
  for (ApplyChange& c : r.changes) absolute(c.target);
  for (std::string& dir : r.made_folders) absolute(dir);
  for (RemovedFolder& dir : r.removed_folders) absolute(dir.path);
  (void)StagingLeftovers(state, r.stage, /*remove=*/true);
  const std::string stage = platform::JoinPath(Root(), r.stage);
  // What the undo did and left, counted over every attempt: one that failed
  // recorded its counts, and the next goes on from there.
  std::set<std::string> kept;
  int removed = r.failure.empty() ? 0 : r.removed;
  int restored = r.failure.empty() ? 0 : r.restored;
  auto failed = [&](const platform::Error& e) {
    ApplyRecord out = as_read;
    out.failure = e.text();
    out.removed = removed;
    out.restored = restored;
    out.kept.assign(kept.begin(), kept.end());
    (void)WriteApplyRecord(out);
  };

  if (!IsStagingName(r.stage)) {
    failed(platform::Error::New(
        "its record does not match the team state: its staging folder name is not valid"));
    return;
  }
  {
    struct stat st;
    if (::lstat(stage.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      failed(platform::Error::New("its staging folder is not a folder"));
      return;
    }
  }
  if (!state.execution) {
    failed(platform::Error::New("the team state no longer holds the build it was applying"));
    return;
  }
  ExecutionWorkspace& ex = *state.execution;
  // Already recorded: what is left is the record itself.
  if (!ex.applied_commit.empty() && ex.applied_commit == r.commit) {
    (void)DropApplyRecord();
    return;
  }
  if (r.outcome == "undone") {
    // Undone before: only the originals that the user's edits held back may
    // be left in the staging folder; they go once the project holds them
    // again. The note goes once the build it speaks of is replaced.
    struct stat st;
    if (::lstat(stage.c_str(), &st) == 0) {
      const SourceMap none;
      if (KeptInStage(Root(), r.stage, r.changes, r.commit == ex.commit ? ex.verified_files : none)
              .empty()) {
        (void)platform::RemoveAll(stage);
      }
    } else if (r.commit != ex.commit) {
      (void)DropApplyRecord();
    }
    return;
  }
  if (platform::Status s = CheckRecord(Root(), r, ex); !s.ok()) {
    failed(platform::Wrapf(s.error(), "its record does not match the team state"));
    return;
  }
  const SourceMap& built = ex.verified_files;
  const SourceMap& base = ex.base_files;

  // What is at each target now.
  std::vector<std::string> found;
  for (const ApplyChange& c : r.changes) {
    platform::Result<std::string> f = FoundAt(c.target);
    if (!f.ok()) {
      failed(f.error());
      return;
    }
    found.push_back(*f);
  }
  bool finished = true;
  for (size_t i = 0; i < r.changes.size() && finished; ++i) {
    const ApplyChange& c = r.changes[i];
    if (c.kind == kChangeDelete) {
      finished =
          found[i] == kFoundMissing || (found[i] == kFoundFolder && ListsBelow(built, c.path));
    } else {
      finished = found[i] == built.at(c.path);
    }
  }

  if (finished) {
    // Every file of the release is in place: record it as applied; the
    // staging folder goes with the record, after the state is written.
    const State before = state;
    ex.applied_commit = r.commit;
    std::string recorded;
    if (!r.approving.empty() && GateHash(state, "release") == r.approving) {
      auto approved = state.approvals.find("release");
      if ((approved == state.approvals.end() || approved->second != r.approving) &&
          SetApproval(state, "release", r.approving).ok()) {
        state.revision += 1;
        recorded = r.approving;
      }
    }
    if (platform::Status s = Persist(state); !s.ok()) {
      state = before;
      failed(s.error());
      return;
    }
    recovered_release_ = recorded;
    (void)DropApplyRecord();
    return;
  }

  // Undo: the placed files go, the folders are mended, the originals come
  // back. A target holding neither the base's nor the release's bytes is
  // the user's and stays, and so does a file of the user's where a folder
  // of an original has to be: that original stays aside.
  for (size_t i = r.changes.size(); i-- > 0;) {
    const ApplyChange& c = r.changes[i];
    if (c.kind == kChangeDelete) continue;
    if (found[i] == built.at(c.path)) {
      if (::unlink(c.target.c_str()) != 0 && errno != ENOENT) {
        failed(platform::PathError("unlink", c.target, errno));
        return;
      }
      ++removed;
      found[i] = std::string(kFoundMissing);
      continue;
    }
    auto b = base.find(c.path);
    const bool as_before = c.kind == kChangeModify
                               ? (found[i] == b->second || found[i] == kFoundMissing)
                               : (found[i] == kFoundMissing || found[i] == kFoundFolder);
    if (!as_before) kept.insert(c.path);
  }
  for (auto it = r.made_folders.rbegin(); it != r.made_folders.rend(); ++it) {
    ::rmdir(it->c_str());  // one that holds something (the user's) stays
  }
  for (auto it = r.removed_folders.rbegin(); it != r.removed_folders.rend(); ++it) {
    if (std::string in_way = InTheWay(Root(), it->path); !in_way.empty()) {
      kept.insert(in_way);
      continue;
    }
    struct stat st;
    if (::lstat(it->path.c_str(), &st) == 0) continue;
    if (::mkdir(it->path.c_str(), it->mode) != 0) {
      failed(platform::PathError("mkdir", it->path, errno));
      return;
    }
    ::chmod(it->path.c_str(), it->mode);
  }
  for (const ApplyChange& c : r.changes) {
    if (c.aside.empty()) continue;
    const std::string aside = platform::JoinPath(stage, c.aside);
    struct stat st;
    if (::lstat(aside.c_str(), &st) != 0) continue;  // never moved, or put back already
    if (std::string in_way = InTheWay(Root(), c.target); !in_way.empty()) {
      kept.insert(in_way);  // the original stays aside
      continue;
    }
    platform::Result<std::string> now = FoundAt(c.target);
    if (!now.ok()) {
      failed(now.error());
      return;
    }
    if (*now != kFoundMissing) {
      kept.insert(c.path);  // the user's file is there now: the original stays aside
      continue;
    }
    if (platform::Status s = platform::MakeDirs(platform::DirName(c.target), 0755); !s.ok()) {
      failed(s.error());
      return;
    }
    errno = 0;
    if ((options_.apply_rename ? options_.apply_rename(aside.c_str(), c.target.c_str())
                               : ::rename(aside.c_str(), c.target.c_str())) != 0) {
      if (errno == 0) errno = EIO;
      failed(platform::PathError("rename", aside, errno));
      return;
    }
    ++restored;
  }
  // The staged new files go; the folder goes when nothing else is left.
  for (const ApplyChange& c : r.changes) {
    if (!c.staged.empty()) ::unlink(platform::JoinPath(stage, c.staged).c_str());
  }
  ::rmdir(stage.c_str());
  ApplyRecord out = as_read;
  out.outcome = "undone";
  out.removed = removed;
  out.restored = restored;
  out.kept.assign(kept.begin(), kept.end());
  out.failure.clear();
  (void)WriteApplyRecord(out);
}

std::string Store::ApplyNotice(const State& state) const {
  platform::Result<std::optional<ApplyRecord>> read = ReadApplyRecord();
  std::string recorded;
  std::string text;
  if (!read.ok()) {
    text = "A release apply left a record that cannot be read: " + read.error().text() + ".";
  } else if (read->has_value()) {
    const ApplyRecord& r = **read;
    recorded = r.stage;
    struct stat st;
    const bool stage_exists =
        IsStagingName(r.stage) && ::lstat(platform::JoinPath(Root(), r.stage).c_str(), &st) == 0;
    if (state.execution && !state.execution->applied_commit.empty() &&
        state.execution->applied_commit == r.commit) {
      // Applied and recorded; only the record is left to remove.
    } else if (r.outcome == "undone") {
      text = UndoneText(r, stage_exists, AsideOriginals(Root(), r));
    } else if (!r.failure.empty()) {
      text = FailedText(r, stage_exists, AsideOriginals(Root(), r));
    } else {
      text = PendingText();
    }
  }
  std::vector<std::string> kept = StagingLeftovers(state, recorded, /*remove=*/false);
  if (!kept.empty()) {
    if (!text.empty()) text += " ";
    text += LeftoverText(kept);
  }
  return text;
}

platform::Status Store::CheckNoCutOffApply(const State& state, std::string* undone) const {
  platform::Result<std::optional<ApplyRecord>> read = ReadApplyRecord();
  if (!read.ok()) return read.error();
  std::string recorded;
  if (read->has_value()) {
    const ApplyRecord& r = **read;
    recorded = r.stage;
    struct stat st;
    const bool stage_exists =
        IsStagingName(r.stage) && ::lstat(platform::JoinPath(Root(), r.stage).c_str(), &st) == 0;
    if (r.outcome == "undone") {
      if (stage_exists) return platform::Error::New(UndoneText(r, true, AsideOriginals(Root(), r)));
      *undone = UndoneText(r, false, {});
    } else if (!r.failure.empty()) {
      return platform::Error::New(FailedText(r, stage_exists, AsideOriginals(Root(), r)));
    } else if (!state.execution || state.execution->applied_commit != r.commit) {
      return platform::Error::New(PendingText());
    }
  }
  std::vector<std::string> kept = StagingLeftovers(state, recorded, /*remove=*/false);
  if (!kept.empty()) return platform::Error::New(LeftoverText(kept));
  return platform::OkStatus();
}

}  // namespace devuvovidu
