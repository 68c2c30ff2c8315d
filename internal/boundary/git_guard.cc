#include "internal/boundary/git_guard.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/boundary/beneath.h"
#include "internal/boundary/persons_git.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace boundary {
namespace git_guard {

using platform::ConfineMount;

// What git and libgit2 both read as "the common folder is this one"
// (libgit2 takes a bare "." for a repository that is not there).
constexpr std::string_view kSelfCommonDir = "./\n";
// The form an earlier version placed, which a crash may have left.
constexpr std::string_view kOldSelfCommonDir = ".\n";

bool Below(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// True when `name` in the folder `dir` is exactly what a placeholder of
// this kind holds (looked at without following a link).
bool IsPlaceholderAt(int dir, const std::string& name, bool folder, std::string_view content) {
  platform::Result<struct stat> st = StatAt(dir, name);
  if (!st.ok()) return false;
  if (folder) return S_ISDIR(st->st_mode) && ListAt(dir, name).value_or({"?"}).empty();
  if (!S_ISREG(st->st_mode) || static_cast<size_t>(st->st_size) != content.size()) return false;
  return ReadFileAt(dir, name, content.size()).value_or("?") == content;
}

// The same of `path` below the folder `base`.
bool IsPlaceholder(const std::string& base, const std::string& path, bool folder,
                   std::string_view content) {
  platform::Result<Parent> parent = OpenParent(base, path);
  return parent.ok() && IsPlaceholderAt(parent->dir.get(), parent->name, folder, content);
}

// Removes the placeholder at `path` below `base` where it is still exactly
// one, from its folder's descriptor.
void RemovePlaceholder(const std::string& base, const std::string& path, bool folder,
                       std::string_view content) {
  platform::Result<Parent> parent = OpenParent(base, path);
  if (!parent.ok() || !IsPlaceholderAt(parent->dir.get(), parent->name, folder, content)) return;
  if (folder) {
    (void)RemoveFolderAt(parent->dir.get(), parent->name);
  } else {
    (void)UnlinkAt(parent->dir.get(), parent->name);
  }
}

// The placeholders of all guards of this process, with how many guards use
// each: a placeholder goes only when its last guard does (removing it
// earlier would undo another boundary's mount on it).
struct Placed {
  int users = 0;
  bool dir = false;
  std::string content;
  std::string base;  // the folder it was made below, which commands can write
};
std::mutex& PlacedMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::map<std::string, Placed>& PlacedPaths() {
  static auto* placed = new std::map<std::string, Placed>();
  return *placed;
}

void WriteRecord();

// Makes (or takes over) the placeholder at `path` below `base` (from the
// descriptor of its folder, following no link); false when it is not there
// afterwards.
bool Acquire(const std::string& base, const std::string& path, bool dir, std::string_view content) {
  std::lock_guard<std::mutex> lock(PlacedMutex());
  auto& placed = PlacedPaths();
  if (auto it = placed.find(path); it != placed.end()) {
    ++it->second.users;
    return true;
  }
  platform::Result<Parent> parent = OpenParent(base, path);
  if (!parent.ok()) return false;
  const int at = parent->dir.get();
  const std::string& name = parent->name;
  if (!IsPlaceholderAt(at, name, dir, content)) {
    if (content == kSelfCommonDir && IsPlaceholderAt(at, name, false, kOldSelfCommonDir)) {
      // Left by a crash of an earlier version: made readable to libgit2.
      if (!ReplaceFileAt(at, name, content, 0644).ok()) return false;
    } else if (StatAt(at, name).ok()) {
      return false;
    } else if (!(dir ? MakeFolderAt(at, name, 0755) : CreateFileAt(at, name, content, 0644)).ok()) {
      return false;
    }
  }
  placed[path] = Placed{1, dir, std::string(content), base};
  WriteRecord();
  return true;
}

void Release(const std::string& path) {
  std::lock_guard<std::mutex> lock(PlacedMutex());
  auto& placed = PlacedPaths();
  auto it = placed.find(path);
  if (it == placed.end() || --it->second.users > 0) return;
  // Only what is still exactly the placeholder goes.
  RemovePlaceholder(it->second.base, path, it->second.dir, it->second.content);
  placed.erase(it);
  WriteRecord();
}

// The record of this process's placeholders, so that the next program
// removes what a crash left (in the program's own folder, which no command
// sees): one file per process, named by its id and start time, a line per
// placeholder ("d" for a folder, "f" for a file, a tab, its content quoted
// as "\n" only, a tab, the folder it lies below, a tab, the path; an
// earlier version wrote no folder, and its paths are looked up from "/").
std::string& RecordFolderOverride() {
  static auto* folder = new std::string();
  return *folder;
}

std::string RecordFolder() {
  if (!RecordFolderOverride().empty()) return RecordFolderOverride();
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return "";
  return std::string(home) + "/.ulmor/git-placeholders";
}

// A process's start time, to tell it from a later one with its id.
std::string StartTime(pid_t pid) {
  platform::Result<std::string> stat = platform::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat.ok()) return "";
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return "";
  std::vector<std::string> fields = platform::Split(stat->substr(close + 2), " ");
  // After the name: state is field 3, the start time field 22.
  return fields.size() > 19 ? fields[19] : "";
}

std::string RecordName(pid_t pid) { return fmt::format("{}-{}", pid, StartTime(pid)); }

// Writes this process's record anew; PlacedMutex held.
void WriteRecord() {
  const std::string folder = RecordFolder();
  if (folder.empty()) return;
  const std::string path = folder + "/" + RecordName(::getpid());
  if (PlacedPaths().empty()) {
    ::unlink(path.c_str());
    return;
  }
  std::string text;
  for (const auto& [placed, p] : PlacedPaths()) {
    std::string content = p.content;
    for (size_t i = content.find('\n'); i != std::string::npos; i = content.find('\n', i + 2)) {
      content.replace(i, 1, "\\n");
    }
    text += fmt::format("{}\t{}\t{}\t{}\n", p.dir ? "d" : "f", content, p.base, placed);
  }
  if (!platform::MakeDirs(folder, 0700).ok()) return;
  (void)platform::WriteFile(path, text, 0600);
}

// Removes what the records of programs no longer running name, where it is
// still exactly a placeholder and no guard of this process uses it.
void CleanDeadRecords() {
  const std::string folder = RecordFolder();
  if (folder.empty()) return;
  const std::string own = RecordName(::getpid());
  for (const std::string& name : platform::ListDir(folder).value_or({})) {
    if (name == own) continue;
    const size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.substr(0, dash).c_str()));
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM) &&
        StartTime(pid) == name.substr(dash + 1)) {
      continue;  // still running
    }
    const std::string record = folder + "/" + name;
    for (const std::string& line : platform::Split(platform::ReadFile(record).value_or(""), "\n")) {
      std::vector<std::string> parts = platform::Split(line, "\t");
      if (parts.size() == 3) parts.insert(parts.begin() + 2, "/");
      if (parts.size() != 4 || parts[2].empty() || parts[2][0] != '/' || parts[3].empty() ||
          parts[3][0] != '/') {
        continue;
      }
      std::string content = parts[1];
      for (size_t i = content.find("\\n"); i != std::string::npos; i = content.find("\\n", i + 1)) {
        content.replace(i, 2, "\n");
      }
      if (PlacedPaths().count(parts[3]) != 0) continue;
      RemovePlaceholder(parts[2], parts[3], parts[0] == "d", content);
    }
    ::unlink(record.c_str());
  }
}

// `path` with its links resolved as far as it exists; the rest (no link,
// since it does not exist) in plain form.
std::string ResolvedAsFarAsItExists(const std::string& path) {
  std::string head = path;
  std::vector<std::string> rest;
  char buf[PATH_MAX];
  while (::realpath(head.c_str(), buf) == nullptr) {
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head.size() <= 1) return path;
    rest.insert(rest.begin(), head.substr(slash + 1));
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
  std::string out = buf;
  for (const std::string& part : rest) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out = out.substr(0, std::max<size_t>(1, out.rfind('/')));
      continue;
    }
    out += (out == "/" ? "" : "/") + part;
  }
  return out;
}

}  // namespace git_guard

void SetGitPlaceholderRecordFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(git_guard::PlacedMutex());
  git_guard::RecordFolderOverride() = folder;
}

std::unique_ptr<GitGuard> GitGuard::New(const std::string& root,
                                        const std::vector<std::string>& git_folders,
                                        const std::vector<std::string>& unwritable) {
  {
    std::lock_guard<std::mutex> lock(git_guard::PlacedMutex());
    git_guard::CleanDeadRecords();
  }
  std::unique_ptr<GitGuard> g(new GitGuard());
  g->root_ = root;
  g->git_folders_ = git_folders;
  // The person's own settings, read once: what they include (should it lie
  // where a command writes) and their hooksPath, which when relative names
  // a folder in each work tree.
  const std::vector<std::string> persons = PersonsGitConfigFiles();
  g->persons_hooks_paths_ = GitHooksPaths(persons);
  if (!git_folders.empty()) {
    // The common folder first: a linked work tree's own record lies in its
    // `worktrees` and is made writable again after it.
    const std::string& common = git_folders.back();
    g->Protect(common, true);
    if (git_folders.size() > 1) g->Protect(git_folders.front(), false);
    std::vector<std::string> configs = {common + "/config"};
    for (const std::string& folder : git_folders) configs.push_back(folder + "/config.worktree");
    g->ProtectNamed(configs, root);
    g->ProtectNamed(persons, "");
  }
  g->watch_ = std::make_unique<NestedRepoWatch>(root, git_folders, unwritable);
  std::vector<std::string> done;
  for (const NestedRepo& repo : g->watch_->AtStart()) {
    if (std::find(done.begin(), done.end(), repo.git_folder) == done.end()) {
      done.push_back(repo.git_folder);
      g->ProtectNested(repo);
    }
    struct stat st {};
    if (::lstat(repo.dot_git.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      g->mounts_.push_back({platform::ConfineMount::Kind::kReadOnly, repo.dot_git});
    }
  }
  // The placeholders just made are the boundary's, not a command's.
  g->watch_->Rebaseline();
  return g;
}

bool GitGuard::Writable(const std::string& path, std::string* base) const {
  for (const std::string& folder : git_folders_) {
    if (git_guard::Below(path, folder) && path != folder) {
      *base = folder;
      return true;
    }
  }
  if (git_guard::Below(path, root_) && path != root_) {
    *base = root_;
    return true;
  }
  return false;
}

void GitGuard::Hold(const std::string& named, bool dir) {
  const std::string path = git_guard::ResolvedAsFarAsItExists(named);
  std::string base;
  if (!Writable(path, &base)) return;
  // The folders on the way are bound on themselves, so that none can be
  // renamed and replaced by one with other contents.
  std::vector<std::string> between;
  for (std::string up = path.substr(0, path.rfind('/')); up.size() > base.size();
       up = up.substr(0, up.rfind('/'))) {
    between.insert(between.begin(), up);
  }
  std::vector<std::string> made;
  for (const std::string& folder : between) {
    if (!platform::FileExists(folder)) {
      if (!git_guard::Acquire(BaseFor(folder), folder, true, "")) break;
      made.insert(made.begin(), folder);
    }
    if (!platform::IsDirectory(folder)) break;
    mounts_.push_back({platform::ConfineMount::Kind::kWritable, folder});
  }
  // A missing folder of hooks or included file is taken by an empty one,
  // which git reads as nothing, so that no command can make it.
  ReadOnlyOrPlaceholder(path, dir, "");
  // The folders made for it go after it (deepest first).
  for (const std::string& folder : made) placeholders_.push_back(folder);
}

void GitGuard::ProtectNamed(const std::vector<std::string>& configs, const std::string& tree) {
  std::vector<std::string> included;
  for (const std::string& config : configs) {
    for (std::string& target : GitIncludeTargets(config)) included.push_back(std::move(target));
  }
  for (const std::string& target : included) Hold(target, false);
  // The links on the way to what the files include, as git follows them
  // (from the folder of the file that includes it).
  for (const std::string& config : configs) {
    for (const GitSetting& s : GitProgramSettings(config).value_or({})) {
      const std::string key = platform::ToLowerASCII(s.key);
      if (key != "include.path" &&
          !(platform::StartsWith(key, "includeif.") && platform::EndsWith(key, ".path"))) {
        continue;
      }
      std::string target(platform::TrimSpace(s.value));
      if (target.empty() || target[0] == '~') continue;
      if (target[0] != '/') target = config.substr(0, config.rfind('/')) + "/" + target;
      NoteLinksOnTheWay(target);
    }
  }
  std::vector<std::string> values = GitHooksPaths(configs);
  if (!tree.empty()) {
    // The person's relative ones name a folder in this work tree too.
    for (const std::string& value : persons_hooks_paths_) {
      const std::string_view v = platform::TrimSpace(value);
      if (!v.empty() && v[0] != '/' && v[0] != '~') values.push_back(value);
    }
  }
  for (const std::string& value : values) {
    std::string hooks(platform::TrimSpace(value));
    if (hooks.empty()) continue;
    if (hooks[0] != '/') {
      if (tree.empty()) continue;
      hooks = tree + "/" + hooks;
    }
    // Written as git takes it, without its links resolved: a link in the
    // way is bound as what it leads to, and noted.
    NoteLinksOnTheWay(hooks);
    char buf[PATH_MAX];
    if (::realpath(hooks.c_str(), buf) != nullptr) hooks = buf;
    while (hooks.size() > 1 && hooks.back() == '/') hooks.pop_back();
    Hold(hooks, true);
  }
}

void GitGuard::NoteLinksOnTheWay(const std::string& path) {
  std::string way = path;
  for (int hops = 0; hops < 40; ++hops) {
    const std::vector<std::string> parts = platform::Split(way, "/");
    std::string prefix;
    size_t i = 0;
    bool link = false;
    for (; i < parts.size(); ++i) {
      if (parts[i].empty() || parts[i] == ".") continue;
      if (parts[i] == "..") {
        // No link lies before it: its folder's parent.
        prefix = prefix.substr(0, prefix.rfind('/'));
        continue;
      }
      prefix += "/" + parts[i];
      struct stat st {};
      if (::lstat(prefix.c_str(), &st) != 0) return;  // what is missing holds no link
      if (S_ISLNK(st.st_mode)) {
        link = true;
        break;
      }
    }
    if (!link) return;
    // One where a command writes, read from the folder that holds it.
    std::string base;
    bool noted = false;
    for (const Link& l : links_) noted = noted || l.path == prefix;
    if (!noted && Writable(prefix, &base)) {
      platform::Result<Parent> up = OpenParent(base, prefix);
      platform::Result<std::string> target =
          up.ok() ? ReadLinkAt(up->dir.get(), up->name) : platform::Result<std::string>(up.error());
      if (target.ok() && !target->empty()) links_.push_back({prefix, *target, base});
    }
    // On from where the link leads.
    char buf[PATH_MAX];
    if (::realpath(prefix.c_str(), buf) == nullptr) return;
    way = buf;
    for (++i; i < parts.size(); ++i) way += "/" + parts[i];
  }
}

void GitGuard::PutBackLinks(std::vector<std::string>* put_back) const {
  std::lock_guard<std::mutex> lock(links_mu_);
  for (const Link& link : links_) {
    // The folder that holds it, reached from the root or a git folder with
    // no link followed: where one on the way became a link, that link is
    // another's to put back.
    platform::Result<Parent> up = OpenParent(link.base, link.path);
    if (!up.ok()) continue;
    const int dir = up->dir.get();
    const std::string& name = up->name;
    platform::Result<struct stat> st = StatAt(dir, name);
    const bool there = st.ok();
    if (there && S_ISLNK(st->st_mode) && ReadLinkAt(dir, name).value_or("") == link.target) {
      continue;
    }
    bool cleared = !there;
    if (there && S_ISDIR(st->st_mode)) {
      // A folder made in its place may hold anything: kept beside it.
      for (int n = 1; n < 100 && !cleared; ++n) {
        cleared = MoveAsideAt(dir, name, fmt::format("{}.replaced-{}", name, n)).ok();
      }
    } else if (there) {
      cleared = UnlinkAt(dir, name).ok();
    }
    if (cleared && MakeLinkAt(dir, name, link.target).ok()) {
      std::string shown = link.path;
      if (git_guard::Below(shown, root_) && shown.size() > root_.size()) {
        shown = shown.substr(root_.size() + 1);
      }
      put_back->push_back(shown + " (a link git follows to hooks or settings; put back)");
    }
  }
}

void GitGuard::ProtectNested(const NestedRepo& repo) {
  using Kind = platform::ConfineMount::Kind;
  const std::string& folder = repo.git_folder;
  if (!platform::IsDirectory(folder)) return;
  // Like the root's: the folder cannot be renamed, and what names a program
  // cannot be written.
  mounts_.push_back({Kind::kWritable, folder});
  if (const std::string config = folder + "/config"; platform::FileExists(config)) {
    mounts_.push_back({Kind::kReadOnly, config});
  }
  ReadOnlyOrPlaceholder(folder + "/config.worktree", false, "");
  ReadOnlyOrPlaceholder(folder + "/hooks", true, "");
  ReadOnlyOrPlaceholder(folder + "/commondir", false, std::string(git_guard::kSelfCommonDir));
  // Its work tree: the folder that holds its `.git`; a git folder that is
  // no `.git` is its own (git runs its hooks there).
  std::string tree = repo.dot_git;
  if (platform::EndsWith(repo.dot_git, "/.git"))
    tree = repo.dot_git.substr(0, repo.dot_git.size() - 5);
  ProtectNamed({folder + "/config", folder + "/config.worktree"}, tree);
}

GitGuard::~GitGuard() {
  std::vector<std::string> removed = watch_->Check(false);
  PutBackLinks(&removed);
  if (std::string note = NestedRepoNote(removed); !note.empty()) {
    platform::Logf("after the last command in {}: {}", root_, note);
  }
  for (const std::string& path : placeholders_) git_guard::Release(path);
}

std::string GitGuard::BaseFor(const std::string& path) const {
  std::vector<std::string> bases = git_folders_;
  bases.push_back(root_);
  return BaseOf(bases, path);
}

void GitGuard::MakeFolder(const std::string& path) const {
  // As git itself makes them; from the descriptor of the folder above.
  platform::Result<Parent> parent = OpenParent(BaseFor(path), path);
  if (parent.ok()) (void)MakeFolderAt(parent->dir.get(), parent->name, 0755);
}

void GitGuard::ReadOnlyOrPlaceholder(const std::string& path, bool dir,
                                     const std::string& content) {
  const std::string base = BaseFor(path);
  const bool old_form = !dir && content == git_guard::kSelfCommonDir &&
                        git_guard::IsPlaceholder(base, path, false, git_guard::kOldSelfCommonDir);
  if (old_form || git_guard::IsPlaceholder(base, path, dir, content) ||
      !platform::FileExists(path)) {
    if (!git_guard::Acquire(base, path, dir, content)) return;
    placeholders_.push_back(path);
  }
  mounts_.push_back({platform::ConfineMount::Kind::kReadOnly, path});
}

void GitGuard::Protect(const std::string& folder, bool common) {
  using Kind = platform::ConfineMount::Kind;
  if (!platform::IsDirectory(folder)) return;
  // A mount point cannot be renamed: `mv .git .git-old` fails, and so no
  // copy of the folder with writable settings and hooks can take its place.
  // (A git folder outside the root is bound on its own already.)
  // A linked work tree's own record is bound again, over the common
  // folder's read-only `worktrees`.
  if (git_guard::Below(folder, root_) || !common) mounts_.push_back({Kind::kWritable, folder});
  if (common) {
    for (const char* part : {"hooks", "info"}) {
      const std::string path = folder + "/" + part;
      // Made when missing, as git itself makes them, so nothing can be
      // planted there.
      if (!platform::FileExists(path)) MakeFolder(path);
      if (platform::IsDirectory(path)) mounts_.push_back({Kind::kReadOnly, path});
    }
    if (const std::string config = folder + "/config"; platform::FileExists(config)) {
      mounts_.push_back({Kind::kReadOnly, config});
    }
    const std::string objects_info = folder + "/objects/info";
    if (platform::IsDirectory(folder + "/objects") && !platform::FileExists(objects_info)) {
      MakeFolder(objects_info);
    }
    if (platform::IsDirectory(objects_info)) {
      ReadOnlyOrPlaceholder(objects_info + "/alternates", false, "");
    }
    ReadOnlyOrPlaceholder(folder + "/worktrees", true, "");
    ReadOnlyOrPlaceholder(folder + "/commondir", false, std::string(git_guard::kSelfCommonDir));
    ReadOnlyOrPlaceholder(folder + "/gitdir", true, "");
  }
  if (!common) {
    // A record's own pointers: to the common folder and back to the tree.
    for (const char* part : {"commondir", "gitdir"}) {
      const std::string path = folder + "/" + part;
      if (platform::FileExists(path)) mounts_.push_back({Kind::kReadOnly, path});
    }
  }
  ReadOnlyOrPlaceholder(folder + "/config.worktree", false, "");
  ReadOnlyOrPlaceholder(folder + "/modules", true, "");
}

std::string GitGuard::AfterCommand() const {
  std::vector<std::string> removed = watch_->Check();
  PutBackLinks(&removed);
  return NestedRepoNote(removed);
}

std::string GitGuard::BeforeOutside() const {
  std::vector<std::string> removed = watch_->Check(false);
  PutBackLinks(&removed);
  return NestedRepoNoteBefore(removed);
}

std::string GitGuard::AskReason() const {
  return watch_->SearchComplete() ? std::string() : NestedRepoSearchNote();
}

}  // namespace boundary
