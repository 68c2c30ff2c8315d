/*
 * Finds git repositories nested under a root folder and takes out program-running settings,
 * redirects and hooks that appeared in them after a starting point. Constructing the watch records
 * that starting point, so it must happen before the commands whose effects are to be noticed. Each
 * later Check walks the tree again and hands every repository to Observe, which compares file
 * signatures first and reads settings through git only when they differ. What was removed comes
 * back as a list of names, which NestedRepoNote turns into a sentence. The watch's records are
 * shared between calls and used under its mutex.
 */
#include "internal/tools/nested_repos.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "platform/context.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace tools {
namespace nested {

// How many folder entries one search looks at before it stops.
constexpr size_t kSearchEntries = 200000;
// How many removed things a note names.
constexpr size_t kNoteItems = 20;

// Resolves links and ".." so that folders can be compared as plain strings. "" stands for failure,
// which callers take as no git folder; the buffer must hold PATH_MAX bytes because realpath is
// given no size.
std::string RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Compares text only, so both paths must already be resolved and `folder` must not end in "/". The
// slash test keeps siblings apart: "/a/bc" starts with "/a/b", but its character at index 4 is
// "c".
bool Below(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

std::string StatSignature(const struct stat& st) {
  // The mode is printed whole, file type bits included, so a file replaced by a link or a folder
  // gives another signature even before its times are compared.
  return fmt::format("{:o}:{}:{}:{}.{}:{}.{}", st.st_mode, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// What the file system says of a path, to notice a change: kind, inode,
// size and times; the change time too, which no command can set back as it
// can the modification time. For a link, also what it leads to, which git
// reads through it.
std::string Signature(const std::string& path) {
  struct stat st {};
  // A missing path has a signature of its own, so appearing and disappearing both count as
  // changes.
  if (::lstat(path.c_str(), &st) != 0) return "-";
  std::string signature = StatSignature(st);
  if (S_ISLNK(st.st_mode)) {
    // The second stat overwrites `st`, which is why the link's own part is built first. A link
    // that leads nowhere ends in ">-".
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
  // Options given with -c outrank the repository's own config, and they must stand before the
  // subcommand in `args`. They keep this very call from starting a file monitor or a hook that the
  // inspected repository names.
  spec.args = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = dir.empty() ? "/" : dir;
  // The child gets only these variables, so GIT_DIR and the like from the calling process cannot
  // redirect it. The two GIT_CONFIG settings shut out the system's and the user's config files.
  spec.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
              "HOME=/nonexistent"};
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(20));
  // An ok result means only that git ran; its own failure arrives in `exit_code`, so callers test
  // both.
  platform::Result<platform::ProcessOutcome> ran = platform::RunProcess(ctx, spec);
  cancel();
  return ran;
}

// An empty or blank value counts as false. Other spellings of zero, such as "00", do not, and a
// key that relies on this test is then taken as one that runs a program.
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

}  // namespace nested

// Decides from the key's shape first: two parts, as in "core.pager", are looked up by full name,
// while a key with a middle part, as in "filter.x.clean", is judged by its section and last name.
// The value matters only for the few keys that may also hold something harmless.
bool GitKeyRunsProgram(std::string_view key, std::string_view value) {
  using nested::OneOf;
  const size_t first = key.find('.');
  // The middle part may contain dots itself, so the name starts after the last one:
  // "filter.a.b.clean" has section "filter" and name "clean".
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 >= key.size()) return false;
  // Git ignores case in the section and the name, so both are lowered; entries in the tables below
  // must therefore be written in lower case.
  const std::string section = platform::ToLowerASCII(key.substr(0, first));
  const std::string name = platform::ToLowerASCII(key.substr(last + 1));
  const std::string_view trimmed = platform::TrimSpace(value);
  if (first == last) {
    const std::string full = section + "." + name;
    // This key takes a boolean or a program's path, and true starts git's built-in monitor, so
    // everything but false is reported.
    if (full == "core.fsmonitor") return !nested::IsFalse(value);
    if (OneOf(full,
              {"core.hookspath", "core.sshcommand", "core.pager", "core.editor", "core.askpass",
               "core.gitproxy", "core.alternaterefscommand", "core.worktree", "sequence.editor",
               "diff.external", "gpg.program", "credential.helper", "uploadpack.packobjectshook",
               "interactive.difffilter", "include.path", "init.templatedir", "web.browser"})) {
      return true;
    }
    // pager.<command> takes a program as well as true or false.
    if (section == "pager") return !nested::IsBool(value);
    // "!..." runs a shell; an alias that begins with an option ("-c
    // core.fsmonitor=...") sets whatever it likes.
    if (section == "alias") return !trimmed.empty() && (trimmed[0] == '!' || trimmed[0] == '-');
    // Two-part keys end here, so the rules below see only keys with a middle part. That is why
    // "credential.helper" is in the table above and "credential" has a rule below as well.
    return false;
  }
  if (section == "filter") return OneOf(name, {"clean", "smudge", "process"});
  if (section == "diff") return OneOf(name, {"textconv", "command"});
  if (section == "merge") return name == "driver";
  if (section == "includeif") return name == "path";
  if (section == "gpg") return OneOf(name, {"program", "defaultkeycommand"});
  if (section == "credential") return name == "helper";
  if (section == "difftool" || section == "mergetool") return OneOf(name, {"cmd", "path"});
  if (section == "remote") return OneOf(name, {"receivepack", "uploadpack", "vcs"});
  if (section == "browser" || section == "man") return OneOf(name, {"cmd", "path"});
  if (section == "trailer") return OneOf(name, {"command", "cmd"});
  if (section == "tar") return name == "command";
  // Only a value starting with "!" is a command; the other update values are names of git's own
  // methods.
  if (section == "submodule") return name == "update" && !trimmed.empty() && trimmed[0] == '!';
  return false;
}

// Lists the file's program-running settings in file order, one entry for each value, so a key set
// twice appears twice. A missing file gives an empty list, while one that git cannot parse gives
// an error. With --file git does not follow includes, so an include is reported as a setting in
// its own right.
platform::Result<std::vector<GitSetting>> GitProgramSettings(const std::string& file) {
  std::vector<GitSetting> found;
  if (!platform::FileExists(file)) return found;
  platform::Result<platform::ProcessOutcome> ran =
      nested::RunGit({"config", "--file", file, "--list", "-z"}, "");
  if (!ran.ok()) return ran.error();
  if (ran->exit_code != 0) {
    return platform::Error::New(
        fmt::format("reading {}: {}", file, platform::TrimSpace(ran->output)));
  }
  // With -z each record is the key, a newline, the value and a NUL. The separator needs its
  // explicit length, since "\0" alone would be read as an empty string.
  for (const std::string& record : platform::Split(ran->output, std::string_view("\0", 1))) {
    if (record.empty()) continue;
    // Only the first newline divides the record, so a value may contain more of them. A key
    // written without a value has none, and substr with npos then takes the whole record as the
    // key.
    const size_t nl = record.find('\n');
    GitSetting s{record.substr(0, nl), nl == std::string::npos ? "" : record.substr(nl + 1)};
    if (GitKeyRunsProgram(s.key, s.value)) found.push_back(std::move(s));
  }
  return found;
}

// Runs git once for each key and drops all of that key's values. The first failure ends the loop,
// and keys already removed stay removed.
platform::Status RemoveGitSettings(const std::string& file, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    platform::Result<platform::ProcessOutcome> ran =
        nested::RunGit({"config", "--file", file, "--unset-all", key}, "");
    if (!ran.ok()) return ran.error();
    // 5: the key is not (or no longer) there.
    if (ran->exit_code != 0 && ran->exit_code != 5) {
      return platform::Error::New(
          fmt::format("removing {} from {}: {}", key, file, platform::TrimSpace(ran->output)));
    }
  }
  return platform::Status();
}

// Works without a starting point: every program-running setting in the file goes, whoever wrote
// it. Returns the keys, each once.
platform::Result<std::vector<std::string>> RemoveAllGitProgramSettings(const std::string& file) {
  platform::Result<std::vector<GitSetting>> settings = GitProgramSettings(file);
  if (!settings.ok()) return settings.error();
  std::vector<std::string> keys;
  for (const GitSetting& s : *settings) {
    // A key with several values is listed several times, but one --unset-all clears them all, so
    // repeats are dropped.
    if (std::find(keys.begin(), keys.end(), s.key) == keys.end()) keys.push_back(s.key);
  }
  if (platform::Status removed = RemoveGitSettings(file, keys); !removed.ok()) {
    return removed.error();
  }
  return keys;
}

// Resolves a folder's `.git` to the real git folder behind it. `dot_git` is filled in every case;
// `git_folder` stays empty when there is no `.git`, when its text is not a usable "gitdir:" line,
// or when the target is not an existing folder.
NestedRepo NestedRepoAt(const std::string& folder) {
  NestedRepo repo;
  repo.dot_git = folder + "/.git";
  struct stat st {};
  if (::lstat(repo.dot_git.c_str(), &st) != 0) return repo;
  if (S_ISREG(st.st_mode)) {
    // "gitdir: <path>", relative to the folder that holds it.
    platform::Result<std::string> text = platform::ReadFile(repo.dot_git);
    if (!text.ok() || text->size() > 4096) return repo;
    std::string_view line = platform::TrimSpace(*text);
    if (!platform::StartsWith(line, "gitdir:")) return repo;
    std::string target(platform::TrimSpace(line.substr(7)));
    if (target.empty()) return repo;
    // For folder "/r/sub" and the text "gitdir: ../.git/modules/sub" this gives
    // "/r/sub/../.git/modules/sub", which RealPathOf turns into "/r/.git/modules/sub".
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

// Walks the tree with a stack instead of recursion. Links are not entered, so a link back to a
// parent cannot cause a loop, and folders that cannot be opened are passed over. Entries of
// `skipped` must be spelled as the walk builds paths, `root` plus "/" and the names below it.
std::vector<NestedRepo> FindNestedRepositories(const std::string& root, bool root_own,
                                               const std::vector<std::string>& skipped) {
  std::vector<NestedRepo> found;
  std::vector<std::string> pending = {root};
  size_t seen = 0;
  while (!pending.empty() && seen < nested::kSearchEntries) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Leaves only the inner loop, so the folder is still closed below; the outer condition then
      // ends the walk with what was found so far.
      if (++seen >= nested::kSearchEntries) break;
      if (name == ".git") {
        // The walk never goes into a `.git`, and the root's own is left out when the caller says
        // it is accounted for.
        if (!(root_own && dir == root)) found.push_back(NestedRepoAt(dir));
        continue;
      }
      if (name == "node_modules") continue;
      unsigned char type = e->d_type;
      const std::string path = dir + "/" + std::string(name);
      // Some file systems do not report the entry's type. lstat is used so that a link to a folder
      // still does not count as a folder.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
      }
      if (type == DT_DIR && std::find(skipped.begin(), skipped.end(), path) == skipped.end()) {
        pending.push_back(path);
      }
    }
    ::closedir(d);
  }
  return found;
}

// Records the starting state and removes nothing. `root` and the own git folders must be resolved
// paths, because they are compared as text with the resolved `git_folder`.
NestedRepoWatch::NestedRepoWatch(std::string root, std::vector<std::string> own_git_folders,
                                 std::vector<std::string> skipped)
    : root_(std::move(root)), own_(std::move(own_git_folders)), skipped_(std::move(skipped)) {
  std::lock_guard<std::mutex> lock(mu_);
  const NestedRepo top = NestedRepoAt(root_);
  root_own_ =
      !top.git_folder.empty() && std::find(own_.begin(), own_.end(), top.git_folder) != own_.end();
  for (const NestedRepo& repo : FindNestedRepositories(root_, root_own_, skipped_)) {
    dot_git_files_[repo.dot_git] = repo.git_folder;
    Observe(repo, true, nullptr);
  }
  // The index can name submodules in places the walk does not enter, such as skipped folders. One
  // found both ways is observed twice, and the second time its unchanged signature ends the work
  // at once.
  for (const std::string& link : Gitlinks()) {
    NestedRepo repo = NestedRepoAt(root_ + "/" + link);
    dot_git_files_[repo.dot_git] = repo.git_folder;
    Observe(repo, true, nullptr);
  }
}

// Shortens a path for the note: under root "/r", "/r/a/.git" becomes "a/.git". The root itself and
// paths outside it are returned whole.
std::string NestedRepoWatch::Relative(const std::string& path) const {
  if (nested::Below(path, root_) && path.size() > root_.size())
    return path.substr(root_.size() + 1);
  return path;
}

std::vector<std::string> NestedRepoWatch::Gitlinks() {
  if (own_.empty()) return gitlinks_;
  const std::string signature = nested::Signature(own_.front() + "/index");
  // Git is run again only after the index file has changed; otherwise the remembered list is still
  // good.
  if (signature == index_signature_) return gitlinks_;
  index_signature_ = signature;
  gitlinks_.clear();
  platform::Result<platform::ProcessOutcome> ran =
      nested::RunGit({"ls-files", "--stage", "-z"}, root_);
  if (!ran.ok() || ran->exit_code != 0) return gitlinks_;
  for (const std::string& entry : platform::Split(ran->output, std::string_view("\0", 1))) {
    const size_t tab = entry.find('\t');
    // An entry reads mode, object, stage, then a tab and the path; mode 160000 marks a submodule
    // commit. The paths are relative to `root_`, where git was run, so callers can append them to
    // it.
    if (tab == std::string::npos || !platform::StartsWith(entry, "160000 ")) continue;
    gitlinks_.emplace_back(entry.substr(tab + 1));
  }
  return gitlinks_;
}

// With `baseline` set it only records; otherwise it undoes what differs from the record and adds
// to `removed` only what was really removed. A git folder first seen after the start has an empty
// record, so all of its program-running settings and hooks other than samples count as new.
void NestedRepoWatch::Observe(const NestedRepo& repo, bool baseline,
                              std::vector<std::string>* removed) {
  const std::string& folder = repo.git_folder;
  if (folder.empty()) return;
  for (const std::string& own : own_) {
    // The root's own git folders are held by the boundary's mounts.
    if (nested::Below(folder, own)) return;
  }
  if (!nested::Below(folder, root_)) {
    // A `.git` that leads out of the folder: one a command made (or
    // pointed elsewhere) goes.
    auto known = dot_git_files_.find(repo.dot_git);
    if (!baseline && (known == dot_git_files_.end() || known->second != folder)) {
      // unlink takes away just the file or link named `.git`; the folder it led to is not touched.
      if (::unlink(repo.dot_git.c_str()) == 0 && removed != nullptr) {
        removed->push_back(Relative(repo.dot_git) + " (it pointed outside the folder)");
      }
    }
    return;
  }
  const std::string hooks = folder + "/hooks";
  // Built from file status alone, so an unchanged repository costs no git run. Each hook is
  // included by name because editing a file in place does not alter the status of the folder
  // holding it.
  auto signature = [&]() {
    std::string s = nested::Signature(folder + "/config") + "|" +
                    nested::Signature(folder + "/config.worktree") + "|" +
                    nested::Signature(folder + "/commondir") + "|" + nested::Signature(hooks);
    for (const std::string& name : platform::ListDir(hooks).value_or({})) {
      s += "|" + name + "=" + nested::Signature(hooks + "/" + name);
    }
    return s;
  };
  // Must be asked before the next line, since operator[] creates the record and would make every
  // folder look known.
  const bool known = seen_.count(folder) != 0;
  Seen& seen = seen_[folder];
  const std::string now = signature();
  if (known && seen.signature == now) return;
  if (baseline) {
    seen.signature = now;
    seen.commondir = platform::FileExists(folder + "/commondir");
    // The empty name holds the signature of the hooks folder itself; no hook can have that name,
    // so the two never clash.
    seen.hooks[""] = nested::Signature(hooks);
    for (const std::string& name : platform::ListDir(hooks).value_or({})) {
      seen.hooks[name] = nested::Signature(hooks + "/" + name);
    }
    for (const char* file : {"config", "config.worktree"}) {
      seen.settings[file] = GitProgramSettings(folder + "/" + file).value_or({});
    }
    return;
  }
  // What appeared since the start: settings first. A file that could not
  // be read is read again after the next command.
  bool read_all = true;
  for (const char* file : {"config", "config.worktree"}) {
    const std::string path = folder + "/" + file;
    platform::Result<std::vector<GitSetting>> settings = GitProgramSettings(path);
    if (!settings.ok()) {
      read_all = false;
      continue;
    }
    const std::vector<GitSetting>& before = seen.settings[file];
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
      // Values are compared in order and as a whole: with "a" before and "a", "b" now, the key
      // goes with both values, because --unset-all cannot keep one of them. A key that has
      // vanished since is not looked at.
      if (had != has) keys.push_back(s.key);
    }
    if (keys.empty()) continue;
    if (RemoveGitSettings(path, keys).ok() && removed != nullptr) {
      for (const std::string& key : keys) removed->push_back(Relative(path) + ": " + key);
    }
    // The remaining settings become the new record. A key dropped here is no longer in it, so
    // setting it again counts as new, even with its old value.
    std::vector<GitSetting> kept;
    for (const GitSetting& s : *settings) {
      if (std::find(keys.begin(), keys.end(), s.key) == keys.end()) kept.push_back(s);
    }
    seen.settings[file] = std::move(kept);
  }
  // This file sends git to another folder for shared parts such as config and hooks, which would
  // bypass the checks on the files here.
  if (!seen.commondir && platform::FileExists(folder + "/commondir")) {
    if (platform::RemoveAll(folder + "/commondir").ok() && removed != nullptr) {
      removed->push_back(Relative(folder + "/commondir"));
    }
  }
  // Then hooks: a hooks folder that became a link, and each hook that is new
  // or changed (git runs none of its "*.sample" files).
  struct stat st {};
  // The signature of a link covers its target too, so a file added to the folder behind it also
  // counts as a change. Only the link is removed. For a repository without a record the stored
  // text is empty and matches no signature.
  if (::lstat(hooks.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      seen.hooks[""] != nested::Signature(hooks)) {
    if (::unlink(hooks.c_str()) == 0 && removed != nullptr) removed->push_back(Relative(hooks));
  } else {
    for (const std::string& name : platform::ListDir(hooks).value_or({})) {
      if (platform::EndsWith(name, ".sample")) continue;
      const std::string path = hooks + "/" + name;
      auto was = seen.hooks.find(name);
      // A changed hook is deleted, not put back, since only its signature was kept and not its
      // contents.
      if (was != seen.hooks.end() && was->second == nested::Signature(path)) continue;
      if (platform::RemoveAll(path).ok() && removed != nullptr) removed->push_back(Relative(path));
    }
  }
  // Taken anew because the removals above changed the files' times. The empty string equals no
  // real signature, so after a failed read the next Check goes through the repository again.
  seen.signature = read_all ? signature() : std::string();
}

// Compares every nested repository with its record and returns the names of what was removed,
// empty when nothing was. The lock is held throughout, so concurrent calls run one after another.
std::vector<std::string> NestedRepoWatch::Check() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> removed;
  std::vector<NestedRepo> repos = FindNestedRepositories(root_, root_own_, skipped_);
  for (const std::string& link : Gitlinks()) {
    NestedRepo repo = NestedRepoAt(root_ + "/" + link);
    bool listed = false;
    // The walk normally finds submodules as well, so one from the index is added only when its
    // `.git` is not yet listed.
    for (const NestedRepo& r : repos) listed = listed || r.dot_git == repo.dot_git;
    if (!listed) repos.push_back(std::move(repo));
  }
  for (const NestedRepo& repo : repos) Observe(repo, false, &removed);
  return removed;
}

std::string NestedRepoNote(const std::vector<std::string>& removed) {
  if (removed.empty()) return "";
  // The smaller count keeps the end of the range inside the vector. With 23 removed things, 20 are
  // named and the note ends in "; and 3 more.".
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

}  // namespace tools
