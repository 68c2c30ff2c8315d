#include "internal/boundary/nested_repos.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "internal/boundary/beneath.h"
#include "platform/context.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace boundary {
namespace nested {

// How deep git follows includes.
constexpr int kIncludeDepth = 10;
// The todo lists of an interrupted rebase, cherry-pick or revert.
constexpr const char* kTodoLists[] = {"rebase-merge/git-rebase-todo",
                                      "rebase-apply/git-rebase-todo", "sequencer/todo"};
// The most a todo list may hold: a longer one is taken as planted and is
// not read whole.
constexpr size_t kTodoLimit = 1 << 20;
// How many removed things a note names.
constexpr size_t kNoteItems = 20;

std::string RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool Below(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

std::string StatSignature(const struct stat& st) {
  return fmt::format("{:o}:{}:{}:{}.{}:{}.{}", st.st_mode, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// What the file system says of a path, to notice a change: kind, inode,
// size and times; the change time too, which no command can set back as it
// can the modification time. For a link, also what it leads to, which git
// reads through it.
std::string Signature(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "-";
  std::string signature = StatSignature(st);
  if (S_ISLNK(st.st_mode)) {
    signature += ::stat(path.c_str(), &st) == 0 ? ">" + StatSignature(st) : ">-";
  }
  return signature;
}

// Runs git with nothing of the system's, the user's or a repository's that
// runs a program, and gives its outcome.
platform::Result<platform::ProcessOutcome> RunGit(const std::vector<std::string>& args,
                                                  const std::string& dir) {
  platform::ProcessSpec spec;
  spec.program = platform::FindOnPath("git", platform::CurrentEnvironment());
  if (spec.program.empty()) spec.program = "/usr/bin/git";
  spec.args = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = dir.empty() ? "/" : dir;
  spec.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
              "HOME=/nonexistent"};
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(20));
  platform::Result<platform::ProcessOutcome> ran = platform::RunProcess(ctx, spec);
  cancel();
  return ran;
}

bool IsFalse(std::string_view value) {
  std::string v = platform::ToLowerASCII(platform::TrimSpace(value));
  return v.empty() || v == "false" || v == "no" || v == "off" || v == "0";
}

bool IsBool(std::string_view value) {
  std::string v = platform::ToLowerASCII(platform::TrimSpace(value));
  return IsFalse(v) || v == "true" || v == "yes" || v == "on" || v == "1";
}

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A transport that runs a program of the URL's own.
bool NamesProgramTransport(std::string_view url) {
  const std::string u = platform::ToLowerASCII(platform::TrimSpace(url));
  return platform::StartsWith(u, "ext::") || platform::StartsWith(u, "fd::");
}

// A value that names a program rather than a host: an absolute path, one
// of the home or a relative one.
bool NamesProgramPath(std::string_view value) {
  const std::string_view v = platform::TrimSpace(value);
  return !v.empty() && (v[0] == '/' || v[0] == '~' || v[0] == '.');
}

// An `exec` line of a todo list (or its short form `x`).
bool IsExecLine(std::string_view line) {
  line = platform::TrimSpace(line);
  for (std::string_view word : {"exec", "x"}) {
    if (line.size() > word.size() && line.substr(0, word.size()) == word &&
        (line[word.size()] == ' ' || line[word.size()] == '\t')) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> ExecLines(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string& line : platform::Split(text, "\n")) {
    if (IsExecLine(line)) lines.push_back(line);
  }
  return lines;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A configuration file's settings that name a program; one below a folder
// of `bases` (where commands write) is read without following a link.
platform::Result<std::vector<GitSetting>> SettingsOf(const std::string& file,
                                                     const std::vector<std::string>& bases) {
  const std::string base = BaseOf(bases, file);
  return base.empty() ? GitProgramSettings(file) : GitProgramSettingsBeneath(base, file);
}

void IncludeTargetsOf(const std::string& file, const std::vector<std::string>& bases, int depth,
                      std::vector<std::string>* out) {
  if (depth > kIncludeDepth) return;
  for (const GitSetting& s : SettingsOf(file, bases).value_or({})) {
    const std::string key = platform::ToLowerASCII(s.key);
    const bool include = key == "include.path" || (platform::StartsWith(key, "includeif.") &&
                                                   platform::EndsWith(key, ".path"));
    std::string target(platform::TrimSpace(s.value));
    if (!include || target.empty()) continue;
    if (platform::StartsWith(target, "~/")) {
      const char* home = std::getenv("HOME");
      if (home == nullptr || home[0] != '/') continue;
      target = std::string(home) + target.substr(1);
    } else if (target[0] != '/') {
      target = DirOf(file) + "/" + target;
    }
    std::string real = RealPathOf(target);
    if (real.empty()) {
      // A missing file: where its folder really is.
      const std::string dir = RealPathOf(DirOf(target));
      if (!dir.empty()) real = (dir == "/" ? "" : dir) + target.substr(target.rfind('/'));
    }
    if (!real.empty()) target = real;
    if (std::find(out->begin(), out->end(), target) != out->end()) continue;
    out->push_back(target);
    IncludeTargetsOf(target, bases, depth + 1, out);
  }
}

}  // namespace nested

std::vector<std::string> GitIncludeTargets(const std::string& file,
                                           const std::vector<std::string>& bases) {
  std::vector<std::string> targets;
  nested::IncludeTargetsOf(file, bases, 1, &targets);
  return targets;
}

std::vector<std::string> GitHooksPaths(const std::vector<std::string>& files) {
  std::vector<std::string> values;
  auto read = [&values](const std::string& file) {
    for (const GitSetting& s : GitProgramSettings(file).value_or({})) {
      if (platform::ToLowerASCII(s.key) == "core.hookspath") values.push_back(s.value);
    }
  };
  for (const std::string& file : files) {
    read(file);
    for (const std::string& target : GitIncludeTargets(file)) read(target);
  }
  return values;
}

bool GitKeyRunsProgram(std::string_view key, std::string_view value) {
  using nested::OneOf;
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 >= key.size()) return false;
  const std::string section = platform::ToLowerASCII(key.substr(0, first));
  const std::string name = platform::ToLowerASCII(key.substr(last + 1));
  const std::string_view trimmed = platform::TrimSpace(value);
  if (first == last) {
    const std::string full = section + "." + name;
    if (full == "core.fsmonitor") return !nested::IsFalse(value);
    if (OneOf(full,
              {"core.hookspath", "core.sshcommand", "core.pager", "core.editor", "core.askpass",
               "core.gitproxy", "core.alternaterefscommand", "core.worktree", "sequence.editor",
               "diff.external", "gpg.program", "credential.helper", "uploadpack.packobjectshook",
               "interactive.difffilter", "include.path", "init.templatedir", "web.browser"})) {
      return true;
    }
    // protocol.allow=always lets ext:: and fd:: run too.
    if (full == "protocol.allow") return platform::ToLowerASCII(trimmed) != "never";
    if (OneOf(full, {"sendemail.sendmailcmd", "sendemail.tocmd", "sendemail.cccmd"})) return true;
    if (full == "sendemail.smtpserver") return nested::NamesProgramPath(value);
    if (full == "lfs.standalonetransferagent") return !trimmed.empty();
    // pager.<command> takes a program as well as true or false.
    if (section == "pager") return !nested::IsBool(value);
    // "!..." runs a shell; an alias that begins with an option ("-c
    // core.fsmonitor=...") sets whatever it likes.
    if (section == "alias") return !trimmed.empty() && (trimmed[0] == '!' || trimmed[0] == '-');
    return false;
  }
  if (section == "filter") return OneOf(name, {"clean", "smudge", "process"});
  if (section == "diff") return OneOf(name, {"textconv", "command"});
  if (section == "merge") return name == "driver";
  if (section == "includeif") return name == "path";
  if (section == "gpg") return OneOf(name, {"program", "defaultkeycommand"});
  if (section == "credential") return name == "helper";
  if (section == "difftool" || section == "mergetool") return OneOf(name, {"cmd", "path"});
  const std::string_view subsection = key.substr(first + 1, last - first - 1);
  if (section == "remote") {
    if (OneOf(name, {"url", "pushurl"})) return nested::NamesProgramTransport(value);
    return OneOf(name, {"receivepack", "uploadpack", "vcs"});
  }
  // url.<base>.insteadOf: <base> replaces what the value names.
  if (section == "url" && OneOf(name, {"insteadof", "pushinsteadof"})) {
    return nested::NamesProgramTransport(subsection) || nested::NamesProgramTransport(value);
  }
  // protocol.<name>.allow: only the transports that run a program matter.
  if (section == "protocol" && name == "allow") {
    const std::string protocol = platform::ToLowerASCII(subsection);
    return (protocol == "ext" || protocol == "fd") && platform::ToLowerASCII(trimmed) != "never";
  }
  if (section == "lfs") {
    // lfs.customtransfer.<name>.path, lfs.extension.<name>.clean|smudge.
    const std::string kind = platform::ToLowerASCII(subsection.substr(0, subsection.find('.')));
    if (kind == "customtransfer") return OneOf(name, {"path", "args"});
    if (kind == "extension") return OneOf(name, {"clean", "smudge"});
    return false;
  }
  if (section == "sendemail") {
    // The keys of one identity (sendemail.<identity>.<key>).
    if (OneOf(name, {"sendmailcmd", "tocmd", "cccmd"})) return true;
    if (name == "smtpserver") return nested::NamesProgramPath(value);
    return false;
  }
  if (section == "browser" || section == "man") return OneOf(name, {"cmd", "path"});
  if (section == "trailer") return OneOf(name, {"command", "cmd"});
  if (section == "tar") return name == "command";
  if (section == "submodule") return name == "update" && !trimmed.empty() && trimmed[0] == '!';
  return false;
}

namespace nested {

// The settings of a configuration file's text that name a program, as git
// reads them from a private copy.
platform::Result<std::vector<GitSetting>> SettingsOfText(std::string_view text,
                                                         std::string_view shown) {
  std::vector<GitSetting> found;
  platform::Result<GitConfigCopy> copy = GitConfigCopy::New(text);
  if (!copy.ok()) return copy.error();
  platform::Result<platform::ProcessOutcome> ran =
      RunGit({"config", "--file", copy->path(), "--list", "-z"}, "");
  if (!ran.ok()) return ran.error();
  if (ran->exit_code != 0) {
    std::string said(platform::TrimSpace(ran->output));
    // git names the file it read; that is the copy.
    for (size_t at = said.find(copy->path()); at != std::string::npos;
         at = said.find(copy->path(), at + shown.size())) {
      said.replace(at, copy->path().size(), shown);
    }
    return platform::Error::New(fmt::format("reading {}: {}", shown, said));
  }
  for (const std::string& record : platform::Split(ran->output, std::string_view("\0", 1))) {
    if (record.empty()) continue;
    const size_t nl = record.find('\n');
    GitSetting s{record.substr(0, nl), nl == std::string::npos ? "" : record.substr(nl + 1)};
    if (GitKeyRunsProgram(s.key, s.value)) found.push_back(std::move(s));
  }
  return found;
}

// `text` without any value of `keys`, as git writes it in a private copy.
platform::Result<std::string> TextWithout(std::string_view text,
                                          const std::vector<std::string>& keys,
                                          std::string_view shown) {
  platform::Result<GitConfigCopy> copy = GitConfigCopy::New(text);
  if (!copy.ok()) return copy.error();
  for (const std::string& key : keys) {
    platform::Result<platform::ProcessOutcome> ran =
        RunGit({"config", "--file", copy->path(), "--unset-all", key}, "");
    if (!ran.ok()) return ran.error();
    // 5: the key is not (or no longer) there.
    if (ran->exit_code != 0 && ran->exit_code != 5) {
      return platform::Error::New(
          fmt::format("removing {} from {}: {}", key, shown, platform::TrimSpace(ran->output)));
    }
  }
  return copy->Read();
}

}  // namespace nested

platform::Result<std::vector<GitSetting>> GitProgramSettings(const std::string& file) {
  if (!platform::FileExists(file)) return std::vector<GitSetting>{};
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kGitConfigLimit) {
    return platform::PathError("read", file, EFBIG);
  }
  platform::Result<std::string> text = platform::ReadFile(file);
  if (!text.ok()) return text.error();
  return nested::SettingsOfText(*text, file);
}

platform::Result<std::vector<GitSetting>> GitProgramSettingsBeneath(const std::string& base,
                                                                    const std::string& file) {
  platform::Result<Parent> parent = OpenParent(base, file);
  if (!parent.ok()) {
    if (platform::IsNotExist(parent.error())) return std::vector<GitSetting>{};
    return parent.error();
  }
  platform::Result<std::string> text = ReadFileAt(parent->dir.get(), parent->name, kGitConfigLimit);
  if (!text.ok()) {
    if (platform::IsNotExist(text.error())) return std::vector<GitSetting>{};
    return text.error();
  }
  return nested::SettingsOfText(*text, file);
}

platform::Status RemoveGitSettings(const std::string& base, const std::string& file,
                                   const std::vector<std::string>& keys) {
  platform::Result<Parent> parent = OpenParent(base, file);
  if (!parent.ok()) return parent.error();
  const int dir = parent->dir.get();
  platform::Result<struct stat> st = StatAt(dir, parent->name);
  if (!st.ok()) return st.error();
  platform::Result<std::string> text = ReadFileAt(dir, parent->name, kGitConfigLimit);
  if (!text.ok()) return text.error();
  platform::Result<std::string> kept = nested::TextWithout(*text, keys, file);
  if (!kept.ok()) return kept.error();
  if (*kept == *text) return platform::OkStatus();
  return ReplaceFileAt(dir, parent->name, *kept, st->st_mode & 07777);
}

platform::Result<std::vector<std::string>> RemoveAllGitProgramSettings(const std::string& base,
                                                                       const std::string& file) {
  platform::Result<std::vector<GitSetting>> settings = GitProgramSettingsBeneath(base, file);
  if (!settings.ok()) return settings.error();
  std::vector<std::string> keys;
  for (const GitSetting& s : *settings) {
    if (std::find(keys.begin(), keys.end(), s.key) == keys.end()) keys.push_back(s.key);
  }
  if (keys.empty()) return keys;
  if (platform::Status removed = RemoveGitSettings(base, file, keys); !removed.ok()) {
    return removed.error();
  }
  return keys;
}

NestedRepo NestedRepoAt(const std::string& folder) {
  NestedRepo repo;
  repo.dot_git = folder + "/.git";
  struct stat st {};
  // Git follows a `.git` link, to a gitfile as well as to a folder.
  if (::stat(repo.dot_git.c_str(), &st) != 0) return repo;
  if (S_ISREG(st.st_mode)) {
    // "gitdir: <path>", relative to the folder that holds the `.git`
    // (where a link leads does not count).
    platform::Result<std::string> text = platform::ReadFile(repo.dot_git);
    if (!text.ok() || text->size() > 4096) return repo;
    std::string_view line = platform::TrimSpace(*text);
    if (!platform::StartsWith(line, "gitdir:")) return repo;
    std::string target(platform::TrimSpace(line.substr(7)));
    if (target.empty()) return repo;
    if (target[0] != '/') target = folder + "/" + target;
    std::string real = nested::RealPathOf(target);
    if (!real.empty() && platform::IsDirectory(real)) repo.git_folder = real;
    return repo;
  }
  // A folder, or a link to one (git follows it).
  std::string real = nested::RealPathOf(repo.dot_git);
  if (!real.empty() && platform::IsDirectory(real)) repo.git_folder = real;
  return repo;
}

namespace nested {

// The repositories of what a search found.
std::vector<NestedRepo> Repositories(const RepoSearch::Found& found) {
  std::vector<NestedRepo> repos;
  for (const std::string& dir : found.dot_git) repos.push_back(NestedRepoAt(dir));
  for (const std::string& dir : found.git_folder) repos.push_back(NestedRepo{dir, RealPathOf(dir)});
  return repos;
}

}  // namespace nested

std::vector<NestedRepo> FindNestedRepositories(const std::string& root, bool root_own,
                                               const std::vector<std::string>& skipped,
                                               bool* complete) {
  RepoSearch search(root, root_own, skipped, false);
  const RepoSearch::Found found = search.Find(true);
  if (complete != nullptr) *complete = found.complete;
  return nested::Repositories(found);
}

NestedRepoWatch::NestedRepoWatch(std::string root, std::vector<std::string> own_git_folders,
                                 std::vector<std::string> skipped)
    : root_(std::move(root)), own_(std::move(own_git_folders)), skipped_(std::move(skipped)) {
  std::lock_guard<std::mutex> lock(mu_);
  const NestedRepo top = NestedRepoAt(root_);
  const bool root_own =
      !top.git_folder.empty() && std::find(own_.begin(), own_.end(), top.git_folder) != own_.end();
  search_ = SharedRepoSearch(root_, root_own, skipped_);
  persons_hooks_ = std::make_unique<PersonsHooks>(root_, PersonsRelativeHooksPaths());
  for (const std::string& own : own_) Observe(NestedRepo{"", own}, true, nullptr, true);
  const std::vector<NestedRepo> found = Search(true);
  NotePersonsHooks(found, true, nullptr);
  for (const NestedRepo& repo : found) {
    dot_git_files_[repo.dot_git] = repo.git_folder;
    Observe(repo, true, nullptr);
    if (!repo.git_folder.empty() && nested::Below(repo.git_folder, root_) &&
        !IsOwn(repo.git_folder)) {
      at_start_.push_back(repo);
    }
  }
}

std::vector<NestedRepo> NestedRepoWatch::AtStart() {
  std::lock_guard<std::mutex> lock(mu_);
  return at_start_;
}

void NestedRepoWatch::Rebaseline() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const NestedRepo& repo : at_start_) Observe(repo, true, nullptr);
  NotePersonsHooks(at_start_, true, nullptr);
}

void NestedRepoWatch::NotePersonsHooks(const std::vector<NestedRepo>& repos, bool baseline,
                                       std::vector<std::string>* removed) {
  // The root's own work tree, and each repository's (a git folder that is
  // no `.git` is its own: git runs its hooks there).
  std::vector<std::string> trees = {root_};
  for (const NestedRepo& repo : repos) {
    if (repo.git_folder.empty()) continue;
    std::string tree = repo.dot_git;
    if (platform::EndsWith(tree, "/.git")) tree.resize(tree.size() - 5);
    if (std::find(trees.begin(), trees.end(), tree) == trees.end()) trees.push_back(tree);
  }
  std::vector<std::string> gone;
  for (const std::string& tree : trees) persons_hooks_->Note(tree, baseline, &gone);
  if (removed != nullptr) {
    for (const std::string& path : gone) removed->push_back(Relative(path));
  }
}

bool NestedRepoWatch::SearchComplete() {
  std::lock_guard<std::mutex> lock(mu_);
  return complete_;
}

std::vector<NestedRepo> NestedRepoWatch::Search(bool bounded) {
  const RepoSearch::Found found = search_->Find(bounded);
  complete_ = found.complete;
  std::vector<NestedRepo> repos = nested::Repositories(found);
  for (const std::string& link : Gitlinks()) {
    NestedRepo repo = NestedRepoAt(root_ + "/" + link);
    bool listed = false;
    for (const NestedRepo& r : repos) listed = listed || r.dot_git == repo.dot_git;
    if (!listed) repos.push_back(std::move(repo));
  }
  return repos;
}

bool NestedRepoWatch::IsOwn(const std::string& folder) const {
  for (const std::string& own : own_) {
    // The root's own git folders, its submodules' and its other work trees'
    // are held by the boundary's mounts.
    if (folder == own || nested::Below(folder, own + "/modules") ||
        nested::Below(folder, own + "/worktrees")) {
      return true;
    }
  }
  return false;
}

std::string NestedRepoWatch::Relative(const std::string& path) const {
  if (nested::Below(path, root_) && path.size() > root_.size())
    return path.substr(root_.size() + 1);
  return path;
}

std::vector<std::string> NestedRepoWatch::Gitlinks() {
  if (own_.empty()) return gitlinks_;
  const std::string signature = nested::Signature(own_.front() + "/index");
  if (signature == index_signature_) return gitlinks_;
  index_signature_ = signature;
  gitlinks_.clear();
  platform::Result<platform::ProcessOutcome> ran =
      nested::RunGit({"ls-files", "--stage", "-z"}, root_);
  if (!ran.ok() || ran->exit_code != 0) return gitlinks_;
  for (const std::string& entry : platform::Split(ran->output, std::string_view("\0", 1))) {
    const size_t tab = entry.find('\t');
    if (tab == std::string::npos || !platform::StartsWith(entry, "160000 ")) continue;
    gitlinks_.emplace_back(entry.substr(tab + 1));
  }
  return gitlinks_;
}

namespace nested {

// The same as Signature, of `name` in the folder `dir`.
std::string SignatureAt(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "-";
  std::string signature = StatSignature(st);
  if (S_ISLNK(st.st_mode)) {
    signature += ::fstatat(dir, name.c_str(), &st, 0) == 0 ? ">" + StatSignature(st) : ">-";
  }
  return signature;
}

// The signature of `name` itself in `dir`, a link's not what it leads to.
std::string OwnSignatureAt(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "-";
  return StatSignature(st);
}

int ErrnoOf(const platform::Error& error) {
  const platform::FileErrno* e = error.Find<platform::FileErrno>();
  return e != nullptr ? e->value : 0;
}

// Why a file that git would read is not read: a link, too large, not a
// regular file.
std::string UnreadReason(int err, size_t limit) {
  if (err == ELOOP) return "a link";
  if (err == EFBIG) return fmt::format("over {} MiB, taken as planted", limit >> 20);
  return "not a regular file";
}

// `path` split into the folder that holds it (opened from `dir`) and its
// name.
platform::Result<Parent> ParentAt(int dir, const std::string& path) {
  const size_t slash = path.rfind('/');
  Parent parent;
  parent.name = slash == std::string::npos ? path : path.substr(slash + 1);
  platform::Result<UniqueFd> folder =
      OpenFolderAt(dir, slash == std::string::npos ? "" : path.substr(0, slash));
  if (!folder.ok()) return folder.error();
  parent.dir = std::move(*folder);
  return parent;
}

}  // namespace nested

void NestedRepoWatch::Observe(const NestedRepo& repo, bool baseline,
                              std::vector<std::string>* removed, bool own) {
  const std::string& folder = repo.git_folder;
  if (folder.empty()) return;
  if (!own && IsOwn(folder)) return;
  if (!own && !nested::Below(folder, root_)) {
    RemoveLeadingOut(repo, baseline, removed);
    return;
  }
  // The git folder, opened from the root (one of the root's own: itself)
  // with no link followed: every step below is taken from it. One that is
  // no longer there as the search found it is looked at by the next search.
  platform::Result<UniqueFd> opened =
      own ? OpenFolderBeneath(folder, "") : OpenFolderBeneath(root_, RelativeBelow(folder, root_));
  if (!opened.ok()) return;
  Observed o{repo, own, std::move(*opened), {}};
  struct stat st {};
  if (::fstat(o.git.get(), &st) != 0) return;
  // Known by what it is, not by where: a repository renamed or moved keeps
  // the person's settings.
  const std::string id = fmt::format("{}:{}", st.st_dev, st.st_ino);
  const bool known = seen_.count(id) != 0;
  Seen& seen = seen_[id];
  // The configuration files: the repository's own (but for the root's,
  // which the boundary holds) and what they included at the start, where a
  // command can write.
  if (!own) o.configs = {"config", "config.worktree"};
  if (baseline) {
    seen.includes.clear();
    std::vector<std::string> bases = own_;
    bases.push_back(root_);
    for (const char* file : {"config", "config.worktree"}) {
      std::vector<std::string> targets = GitIncludeTargets(folder + "/" + file, bases);
      // A configuration file that is a link: git reads what it leads to.
      struct stat link {};
      if (::fstatat(o.git.get(), file, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        if (std::string real = nested::RealPathOf(folder + "/" + file); !real.empty()) {
          targets.push_back(real);
        }
      }
      for (const std::string& target : targets) {
        if (!BaseOf(bases, target).empty()) seen.includes.push_back(target);
      }
    }
  }
  for (const std::string& target : seen.includes) o.configs.push_back(target);
  const std::string now = WatchSignature(o);
  if (known && seen.signature == now) return;
  if (baseline) {
    Baseline(o, &seen);
    seen.signature = now;
    return;
  }
  // What appeared since the start: settings first. A file that could not
  // be read is read again after the next command, and so is a repository
  // in which something was removed (what was written meanwhile, by a
  // process that outlived its command, is then seen).
  bool read_all = true;
  bool changed = CheckSettings(o, &seen, removed, &read_all);
  changed = CheckTodoLists(o, &seen, removed) || changed;
  if (!own) changed = CheckHooks(o, &seen, removed) || changed;
  seen.signature = read_all && !changed ? now : std::string();
}

void NestedRepoWatch::RemoveLeadingOut(const NestedRepo& repo, bool baseline,
                                       std::vector<std::string>* removed) {
  // A `.git` that leads out of the folder: one a command made (or pointed
  // elsewhere) goes: the entry itself, from its folder's descriptor.
  auto known = dot_git_files_.find(repo.dot_git);
  if (baseline || (known != dot_git_files_.end() && known->second == repo.git_folder)) return;
  platform::Result<Parent> parent = OpenParent(root_, repo.dot_git);
  if (parent.ok() && UnlinkAt(parent->dir.get(), parent->name).ok() && removed != nullptr) {
    removed->push_back(Relative(repo.dot_git) + " (it pointed outside the folder)");
  }
}

std::string NestedRepoWatch::ConfigPath(const Observed& o, const std::string& config) const {
  return config[0] == '/' ? config : o.repo.git_folder + "/" + config;
}

platform::Result<Parent> NestedRepoWatch::OpenConfig(const Observed& o,
                                                     const std::string& config) const {
  if (config[0] != '/') return nested::ParentAt(o.git.get(), config);
  std::vector<std::string> bases = own_;
  bases.push_back(root_);
  return OpenParent(BaseOf(bases, config), config);
}

std::string NestedRepoWatch::WatchSignature(const Observed& o) const {
  const std::string& folder = o.repo.git_folder;
  std::string s;
  for (const std::string& config : o.configs) s += nested::Signature(ConfigPath(o, config)) + "|";
  for (const char* todo : nested::kTodoLists) s += nested::Signature(folder + "/" + todo) + "|";
  if (o.own) return s;
  const std::string hooks = folder + "/hooks";
  s += nested::Signature(folder + "/commondir") + "|" + nested::Signature(hooks);
  for (const std::string& name : platform::ListDir(hooks).value_or({})) {
    s += "|" + name + "=" + nested::Signature(hooks + "/" + name);
  }
  return s;
}

void NestedRepoWatch::Baseline(const Observed& o, Seen* seen) const {
  const int git = o.git.get();
  seen->commondir = StatAt(git, "commondir").ok();
  seen->hooks.clear();
  seen->hooks[""] = nested::SignatureAt(git, "hooks");
  if (platform::Result<UniqueFd> hooks = OpenFolderAt(git, "hooks"); hooks.ok()) {
    for (const std::string& name : ListAt(git, "hooks").value_or({})) {
      seen->hooks[name] = nested::SignatureAt(hooks->get(), name);
    }
  }
  seen->settings.clear();
  seen->unread.clear();
  for (const std::string& config : o.configs) {
    platform::Result<Parent> file = OpenConfig(o, config);
    if (!file.ok()) continue;
    platform::Result<std::string> text = ReadFileAt(file->dir.get(), file->name, kGitConfigLimit);
    if (text.ok()) {
      seen->settings[config] =
          nested::SettingsOfText(*text, ConfigPath(o, config)).value_or(std::vector<GitSetting>{});
    } else if (!platform::IsNotExist(text.error())) {
      seen->unread[config] = nested::OwnSignatureAt(file->dir.get(), file->name);
    }
  }
  seen->execs.clear();
  for (const char* todo : nested::kTodoLists) {
    platform::Result<Parent> list = nested::ParentAt(git, todo);
    if (!list.ok()) {
      // The list's folder is a link (git follows it) or missing.
      const std::string folder(std::string_view(todo).substr(0, std::string_view(todo).find('/')));
      seen->unread[todo] = nested::OwnSignatureAt(git, folder);
      continue;
    }
    platform::Result<std::string> text =
        ReadFileAt(list->dir.get(), list->name, nested::kTodoLimit);
    if (text.ok()) {
      seen->execs[todo] = nested::ExecLines(*text);
    } else if (!platform::IsNotExist(text.error())) {
      seen->unread[todo] = nested::OwnSignatureAt(list->dir.get(), list->name);
    }
  }
}

bool NestedRepoWatch::CheckSettings(const Observed& o, Seen* seen,
                                    std::vector<std::string>* removed, bool* read_all) {
  bool changed = false;
  for (const std::string& config : o.configs) {
    const std::string path = ConfigPath(o, config);
    platform::Result<Parent> file = OpenConfig(o, config);
    if (!file.ok()) {
      if (!platform::IsNotExist(file.error())) *read_all = false;
      continue;
    }
    const int dir = file->dir.get();
    platform::Result<std::string> text = ReadFileAt(dir, file->name, kGitConfigLimit);
    if (!text.ok()) {
      if (platform::IsNotExist(text.error())) continue;
      const int err = nested::ErrnoOf(text.error());
      if (err != ELOOP && err != EFBIG && err != EINVAL) {
        *read_all = false;
        continue;
      }
      // A link, or what is no settings file, that was not so at the start
      // goes (the link itself: what it leads to is never touched).
      auto was = seen->unread.find(config);
      if (was != seen->unread.end() && was->second == nested::OwnSignatureAt(dir, file->name)) {
        continue;
      }
      changed = true;
      if (RemoveTreeAt(dir, file->name).ok() && removed != nullptr) {
        removed->push_back(Relative(path) + " (" + nested::UnreadReason(err, kGitConfigLimit) +
                           ")");
      }
      continue;
    }
    platform::Result<std::vector<GitSetting>> settings = nested::SettingsOfText(*text, path);
    if (!settings.ok()) {
      *read_all = false;
      continue;
    }
    const std::vector<GitSetting>& before = seen->settings[config];
    std::vector<std::string> keys;
    for (const GitSetting& s : *settings) {
      if (std::find(keys.begin(), keys.end(), s.key) != keys.end()) continue;
      // A key keeps its values only when they are all the person's.
      std::vector<std::string> had, has;
      for (const GitSetting& b : before) {
        if (b.key == s.key) had.push_back(b.value);
      }
      for (const GitSetting& n : *settings) {
        if (n.key == s.key) has.push_back(n.value);
      }
      if (had != has) keys.push_back(s.key);
    }
    if (keys.empty()) continue;
    changed = true;
    // git changes a private copy; the result replaces the file by a rename
    // in the folder opened above.
    platform::Result<struct stat> st = StatAt(dir, file->name);
    platform::Result<std::string> kept = nested::TextWithout(*text, keys, path);
    if (st.ok() && kept.ok() && ReplaceFileAt(dir, file->name, *kept, st->st_mode & 07777).ok() &&
        removed != nullptr) {
      for (const std::string& key : keys) removed->push_back(Relative(path) + ": " + key);
    }
    std::vector<GitSetting> left;
    for (const GitSetting& s : *settings) {
      if (std::find(keys.begin(), keys.end(), s.key) == keys.end()) left.push_back(s);
    }
    seen->settings[config] = std::move(left);
  }
  return changed;
}

bool NestedRepoWatch::CheckTodoLists(const Observed& o, Seen* seen,
                                     std::vector<std::string>* removed) {
  // An `exec` line that was not there at the start goes.
  bool changed = false;
  const int git = o.git.get();
  for (const char* todo : nested::kTodoLists) {
    const std::string path = o.repo.git_folder + "/" + todo;
    platform::Result<Parent> list = nested::ParentAt(git, todo);
    if (!list.ok()) {
      // Its folder is a link that was not there at the start: the link goes.
      const std::string folder(std::string_view(todo).substr(0, std::string_view(todo).find('/')));
      platform::Result<struct stat> st = StatAt(git, folder);
      if (!st.ok() || !S_ISLNK(st->st_mode)) continue;
      auto was = seen->unread.find(todo);
      if (was != seen->unread.end() && was->second == nested::OwnSignatureAt(git, folder)) continue;
      changed = true;
      if (UnlinkAt(git, folder).ok() && removed != nullptr) {
        removed->push_back(Relative(o.repo.git_folder + "/" + folder) + " (a link)");
      }
      continue;
    }
    const int dir = list->dir.get();
    // Read once, at most kTodoLimit: a longer list is no rebase's.
    platform::Result<std::string> text = ReadFileAt(dir, list->name, nested::kTodoLimit);
    if (!text.ok()) {
      if (platform::IsNotExist(text.error())) continue;
      auto was = seen->unread.find(todo);
      if (was != seen->unread.end() && was->second == nested::OwnSignatureAt(dir, list->name)) {
        continue;
      }
      const int err = nested::ErrnoOf(text.error());
      changed = true;
      if (RemoveTreeAt(dir, list->name).ok() && removed != nullptr) {
        removed->push_back(Relative(path) + " (" + nested::UnreadReason(err, nested::kTodoLimit) +
                           ")");
      }
      continue;
    }
    const std::vector<std::string>& had = seen->execs[todo];
    bool planted = false;
    for (const std::string& line : nested::ExecLines(*text)) {
      planted = planted || std::find(had.begin(), had.end(), line) == had.end();
    }
    if (!planted) continue;
    changed = true;
    std::string kept;
    for (const std::string& line : platform::Split(*text, "\n")) {
      if (nested::IsExecLine(line) && std::find(had.begin(), had.end(), line) == had.end()) {
        continue;
      }
      kept += line + "\n";
    }
    if (!text->empty() && text->back() != '\n' && !kept.empty()) kept.pop_back();
    // A new list beside the old one, renamed over it, in the folder opened
    // above: whatever was swapped in at the path meanwhile is not written.
    platform::Result<struct stat> st = StatAt(dir, list->name);
    if (ReplaceFileAt(dir, list->name, kept, st.ok() ? st->st_mode & 07777 : 0644).ok() &&
        removed != nullptr) {
      removed->push_back(Relative(path) + ": exec");
    }
  }
  return changed;
}

bool NestedRepoWatch::CheckHooks(const Observed& o, Seen* seen, std::vector<std::string>* removed) {
  bool changed = false;
  const int git = o.git.get();
  const std::string& folder = o.repo.git_folder;
  if (!seen->commondir && StatAt(git, "commondir").ok()) {
    changed = true;
    if (RemoveTreeAt(git, "commondir").ok() && removed != nullptr) {
      removed->push_back(Relative(folder + "/commondir"));
    }
  }
  // A hooks folder that became a link, and each hook that is new or changed
  // (git runs none of its "*.sample" files), removed from the descriptor of
  // the hooks folder that was read.
  const std::string hooks = folder + "/hooks";
  platform::Result<struct stat> st = StatAt(git, "hooks");
  if (st.ok() && S_ISLNK(st->st_mode)) {
    if (seen->hooks[""] != nested::SignatureAt(git, "hooks")) {
      changed = true;
      if (UnlinkAt(git, "hooks").ok() && removed != nullptr) removed->push_back(Relative(hooks));
    }
    return changed;
  }
  platform::Result<UniqueFd> dir = OpenFolderAt(git, "hooks");
  if (!dir.ok()) return changed;
  for (const std::string& name : ListAt(dir->get(), "").value_or({})) {
    if (platform::EndsWith(name, ".sample")) continue;
    auto was = seen->hooks.find(name);
    if (was != seen->hooks.end() && was->second == nested::SignatureAt(dir->get(), name)) continue;
    changed = true;
    if (RemoveTreeAt(dir->get(), name).ok() && removed != nullptr) {
      removed->push_back(Relative(hooks + "/" + name));
    }
  }
  return changed;
}

std::vector<std::string> NestedRepoWatch::Check(bool bounded) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> removed;
  for (const std::string& own : own_) Observe(NestedRepo{"", own}, false, &removed, true);
  const std::vector<NestedRepo> found = Search(bounded);
  for (const NestedRepo& repo : found) Observe(repo, false, &removed);
  NotePersonsHooks(found, false, &removed);
  return removed;
}

std::string NestedRepoNote(const std::vector<std::string>& removed) {
  if (removed.empty()) return "";
  std::vector<std::string> named(
      removed.begin(),
      removed.begin() + static_cast<ptrdiff_t>(std::min(removed.size(), nested::kNoteItems)));
  std::string note =
      "git: removed what this command left in a nested repository for a later git to run: " +
      platform::Join(named, "; ");
  if (removed.size() > named.size()) {
    note += fmt::format("; and {} more", removed.size() - named.size());
  }
  return note + ".";
}

std::string NestedRepoNoteBefore(const std::vector<std::string>& removed) {
  std::string note = NestedRepoNote(removed);
  const std::string_view from = "git: removed what this command left";
  if (platform::StartsWith(note, from)) {
    note = "git: before this command ran, removed what an earlier command left" +
           note.substr(from.size());
  }
  return note;
}

std::string NestedRepoSearchNote() {
  return fmt::format(
      "git: the search for nested repositories stopped after {} folder entries, so what a "
      "command leaves beyond them for a later git to run is not checked: the next command is "
      "asked.",
      RepoSearchBound());
}

}  // namespace boundary
