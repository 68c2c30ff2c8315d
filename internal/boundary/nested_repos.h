// Nested git repositories: what a command may leave inside a folder for a
// later git to run.
//
// A repository below a folder (a `.git` folder or a `.git` file that points
// at one) has settings and hooks of its own. A later plain `git status` in
// the folder, a person's `cd lib && git status` or an editor's scan of
// nested repositories runs what those name: `core.fsmonitor`, a filter, a
// hook. NestedRepoWatch takes note of what the nested repositories hold when
// it begins and, after each command, removes what names a program and was
// not there then:
//   - each setting of the repository's `config` and `config.worktree` that
//     names a program or brings in more settings (GitKeyRunsProgram);
//   - each hook that appeared or changed (git's own `*.sample` files stay);
//   - a `commondir` that appeared (it points the repository's settings and
//     hooks elsewhere);
//   - a `.git` file that appeared and points outside the folder;
//   - each `exec` line that appeared in a todo list of an interrupted
//     rebase, cherry-pick or revert (`rebase-merge`, `rebase-apply`,
//     `sequencer`), which `git rebase --continue` would run; the root's own
//     git folders' lists included;
//   - what names a program in a file that a configuration known at the
//     start includes (the root's own included), where a command made or
//     changed it.
// The search (RepoSearch) finds what git takes for a repository: a `.git`
// of any kind (a link to a gitfile included), folders that are git folders
// themselves (HEAD with objects and refs, or with a commondir: git takes
// such a folder for a repository when it runs inside it) and git folders
// below other git folders (the root's `.git` included), in every folder
// but those of `skipped`. After the first, a check reads again only the
// folders a command changed. The search stops at a bound on the folder
// entries it reads (but when Check is told otherwise); then SearchComplete
// is false until a search ends within it.
// What was there when the watch began is the person's and stays. A plain
// `git init` leaves nothing that is removed.
//
// Threads: a NestedRepoWatch may be used from several threads at once.
#ifndef VARNOC_INTERNAL_BOUNDARY_NESTED_REPOS_H_
#define VARNOC_INTERNAL_BOUNDARY_NESTED_REPOS_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/boundary/beneath.h"
#include "internal/boundary/persons_git.h"
#include "internal/boundary/repo_search.h"
#include "platform/result.h"

namespace boundary {

// True when the git setting `key`, as `git config --list` prints it
// (section and name in lower case, the subsection as written), with `value`
// names a program git runs, a folder of hooks, another work tree or a file
// of further settings: core.fsmonitor (but false), core.hooksPath,
// core.sshCommand, core.pager, core.editor, sequence.editor, diff.external,
// filter.*.clean|smudge|process, diff.*.textconv|command, merge.*.driver,
// an alias that starts with "!", include.path, includeIf.*.path, a
// protocol.*.allow that lets a protocol run, a remote or url.*.insteadOf
// that names the `ext::` or `fd::` transports, git-lfs's transfer agents and
// extensions, send-email's program keys and a smtpServer that is a program,
// and the like.
bool GitKeyRunsProgram(std::string_view key, std::string_view value);

// The files the configuration file `file` includes (include.path and every
// includeIf.*.path, whatever its condition), absolute (relative to `file`'s
// folder, "~/" to $HOME), followed through those that exist to the depth
// git follows; missing ones too. Reads with git, which runs nothing. A
// file below one of `bases` (folders commands write) is read without
// following a link (beneath.h).
std::vector<std::string> GitIncludeTargets(const std::string& file,
                                           const std::vector<std::string>& bases = {});

// Every value of core.hooksPath that `files` and what they include give
// (which one git takes depends on where the includes stand).
std::vector<std::string> GitHooksPaths(const std::vector<std::string>& files);

// One setting of a git configuration file.
struct GitSetting {
  std::string key;
  std::string value;
  bool operator==(const GitSetting& o) const { return key == o.key && value == o.value; }
};

// The most a configuration file or include the program reads may hold.
constexpr size_t kGitConfigLimit = 4 << 20;

// The settings of the configuration file `file` that GitKeyRunsProgram
// names, in the file's order; none when the file is missing. Reads the file
// alone (its includes are not followed) with git, which runs nothing else,
// from a private copy.
platform::Result<std::vector<GitSetting>> GitProgramSettings(const std::string& file);

// The same of a file below the folder `base`, which a command could shape:
// reached from `base` without following a link (a link fails with ELOOP).
platform::Result<std::vector<GitSetting>> GitProgramSettingsBeneath(const std::string& base,
                                                                    const std::string& file);

// Removes every value of each of `keys` from the configuration file `file`
// below `base`: git changes a private copy, which replaces the file by a
// rename (beneath.h); nothing is followed.
platform::Status RemoveGitSettings(const std::string& base, const std::string& file,
                                   const std::vector<std::string>& keys);

// Removes from the configuration file `file` below `base` every setting
// that names a program (as RemoveGitSettings does) and gives the keys
// removed.
platform::Result<std::vector<std::string>> RemoveAllGitProgramSettings(const std::string& base,
                                                                       const std::string& file);

// A `.git` entry below a folder.
struct NestedRepo {
  std::string dot_git;     // the `.git` entry, absolute
  std::string git_folder;  // the git folder it is or names; empty when none
};

// The repositories below `root` (not `root/.git` itself when `root_own` is
// true): `.git` entries, and folders that are git folders themselves (as a
// NestedRepo whose dot_git is the folder); found without following links
// and without entering the folders of `skipped`. `complete`, when given,
// says whether the search ended within its bound.
std::vector<NestedRepo> FindNestedRepositories(const std::string& root, bool root_own,
                                               const std::vector<std::string>& skipped = {},
                                               bool* complete = nullptr);

// The `.git` entry of `folder` as a NestedRepo (git_folder empty when it is
// neither a git folder nor a `.git` file naming one).
NestedRepo NestedRepoAt(const std::string& folder);

class NestedRepoWatch {
 public:
  // Takes note of the nested repositories of `root` as they are now.
  // `own_git_folders` are the root's own git folders (as git resolves
  // them); they are not nested and are left alone, and so are the folders
  // of `skipped` (absolute), which no command can write: the program's own
  // repositories there (the team's snapshot and work trees) change under
  // its own git.
  NestedRepoWatch(std::string root, std::vector<std::string> own_git_folders,
                  std::vector<std::string> skipped = {});

  // Checks the nested repositories again and removes what a command left
  // there that names a program (see above). Gives one entry per thing
  // removed, each naming it relative to the root ("lib/.git/config:
  // core.fsmonitor", "lib/.git/hooks/pre-commit"); none when nothing was.
  // `bounded` false: the search has no bound (for a check that may take a
  // while: before a command a person approved, at the end).
  std::vector<std::string> Check(bool bounded = true);

  // The nested repositories found at the start whose git folder lies in the
  // root (the root's own left out).
  std::vector<NestedRepo> AtStart();

  // Takes note again of what the repositories found at the start hold now
  // (after the boundary's placeholders were made in them).
  void Rebaseline();

  // False when the last search stopped at its bound: a repository beyond
  // it was not checked.
  bool SearchComplete();

 private:
  struct Seen {
    std::string signature;  // of its files, to skip an unchanged repository
    // Per configuration file ("config", "config.worktree", or an included
    // file's absolute path).
    std::map<std::string, std::vector<GitSetting>> settings;
    std::map<std::string, std::string> hooks;  // name -> signature
    bool commondir = false;
    std::vector<std::string> includes;  // what its configs included at the start
    std::map<std::string, std::vector<std::string>> execs;  // todo list -> exec lines
    // The files git reads that were not read at the start (a link, a file
    // over the limit), by their signature then.
    std::map<std::string, std::string> unread;
  };
  // A repository being looked at: its git folder open.
  struct Observed {
    const NestedRepo& repo;
    bool own;
    platform::UniqueFd git;
    std::vector<std::string> configs;  // as Seen::settings names them
  };
  // `own`: one of the root's own git folders, of which only the todo lists
  // and what its configs include are checked.
  void Observe(const NestedRepo& repo, bool baseline, std::vector<std::string>* removed,
               bool own = false);
  // The steps of Observe.
  void RemoveLeadingOut(const NestedRepo& repo, bool baseline, std::vector<std::string>* removed);
  std::string ConfigPath(const Observed& o, const std::string& config) const;
  platform::Result<Parent> OpenConfig(const Observed& o, const std::string& config) const;
  std::string WatchSignature(const Observed& o) const;
  void Baseline(const Observed& o, Seen* seen) const;
  bool CheckSettings(const Observed& o, Seen* seen, std::vector<std::string>* removed,
                     bool* read_all);
  bool CheckTodoLists(const Observed& o, Seen* seen, std::vector<std::string>* removed);
  bool CheckHooks(const Observed& o, Seen* seen, std::vector<std::string>* removed);
  std::vector<NestedRepo> Search(bool bounded);
  bool IsOwn(const std::string& folder) const;
  // The gitlinks of the root's index, read again when the index changed.
  std::vector<std::string> Gitlinks();
  std::string Relative(const std::string& path) const;

  const std::string root_;
  const std::vector<std::string> own_;
  const std::vector<std::string> skipped_;
  std::string index_signature_;  // of the root's index, for its gitlinks
  std::vector<std::string> gitlinks_;
  std::mutex mu_;
  std::map<std::string, Seen> seen_;  // by git folder's device and inode
  // The `.git` entries at the start, with the git folder each named.
  std::map<std::string, std::string> dot_git_files_;
  std::vector<NestedRepo> at_start_;
  std::shared_ptr<RepoSearch> search_;  // shared with other watches of the root
  // The folders of hooks the person's own settings name in every work tree.
  std::unique_ptr<PersonsHooks> persons_hooks_;
  void NotePersonsHooks(const std::vector<NestedRepo>& repos, bool baseline,
                        std::vector<std::string>* removed);
  bool complete_ = true;
};

// The line a command's result carries when a check removed something.
std::string NestedRepoNote(const std::vector<std::string>& removed);

// The same for a check made before a command that runs outside the
// boundary, of what earlier commands left.
std::string NestedRepoNoteBefore(const std::vector<std::string>& removed);

// The line that says the search stopped at its bound and the next command
// is asked.
std::string NestedRepoSearchNote();

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_NESTED_REPOS_H_
