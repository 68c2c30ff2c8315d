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
//   - a `.git` file that appeared and points outside the folder.
// What was there when the watch began is the person's and stays. A plain
// `git init` leaves nothing that is removed.
//
// Threads: a NestedRepoWatch may be used from several threads at once.
#ifndef VARNOC_INTERNAL_TOOLS_NESTED_REPOS_H_
#define VARNOC_INTERNAL_TOOLS_NESTED_REPOS_H_

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tools {

// True when the git setting `key`, as `git config --list` prints it
// (section and name in lower case, the subsection as written), with `value`
// names a program git runs, a folder of hooks, another work tree or a file
// of further settings: core.fsmonitor (but false), core.hooksPath,
// core.sshCommand, core.pager, core.editor, sequence.editor, diff.external,
// filter.*.clean|smudge|process, diff.*.textconv|command, merge.*.driver,
// an alias that starts with "!", include.path, includeIf.*.path and the like.
bool GitKeyRunsProgram(std::string_view key, std::string_view value);

// One setting of a git configuration file.
struct GitSetting {
  std::string key;
  std::string value;
  bool operator==(const GitSetting& o) const { return key == o.key && value == o.value; }
};

// The settings of the configuration file `file` that GitKeyRunsProgram
// names, in the file's order; none when the file is missing. Reads the file
// alone (its includes are not followed) with git, which runs nothing else.
platform::Result<std::vector<GitSetting>> GitProgramSettings(const std::string& file);

// Removes every value of each of `keys` from the configuration file `file`.
platform::Status RemoveGitSettings(const std::string& file, const std::vector<std::string>& keys);

// Removes from the configuration file `file` every setting that names a
// program and gives the keys removed.
platform::Result<std::vector<std::string>> RemoveAllGitProgramSettings(const std::string& file);

// A `.git` entry below a folder.
struct NestedRepo {
  std::string dot_git;     // the `.git` entry, absolute
  std::string git_folder;  // the git folder it is or names; empty when none
};

// The `.git` entries below `root` (not `root/.git` itself when `root_own`
// is true), found without following links and without entering
// node_modules (a repository there is found when the root's index records
// it as a gitlink: see NestedRepoWatch) or the folders of `skipped`.
std::vector<NestedRepo> FindNestedRepositories(const std::string& root, bool root_own,
                                               const std::vector<std::string>& skipped = {});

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
  std::vector<std::string> Check();

 private:
  struct Seen {
    std::string signature;  // of its files, to skip an unchanged repository
    std::map<std::string, std::vector<GitSetting>> settings;  // per config file
    std::map<std::string, std::string> hooks;                 // name -> signature
    bool commondir = false;
  };
  void Observe(const NestedRepo& repo, bool baseline, std::vector<std::string>* removed);
  // The gitlinks of the root's index, read again when the index changed.
  std::vector<std::string> Gitlinks();
  std::string Relative(const std::string& path) const;

  const std::string root_;
  const std::vector<std::string> own_;
  const std::vector<std::string> skipped_;
  bool root_own_ = false;        // root/.git is the root's own
  std::string index_signature_;  // of the root's index, for its gitlinks
  std::vector<std::string> gitlinks_;
  std::mutex mu_;
  std::map<std::string, Seen> seen_;           // by git folder
  // The `.git` entries at the start, with the git folder each named.
  std::map<std::string, std::string> dot_git_files_;
};

// The line a command's result carries when a check removed something.
std::string NestedRepoNote(const std::vector<std::string>& removed);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_NESTED_REPOS_H_
