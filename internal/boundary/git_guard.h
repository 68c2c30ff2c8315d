// GitGuard: git's own files around a confined root, so that nothing a
// confined command does is run later by a git outside the boundary (the
// person's own `git status`, an editor's, the program's).
//
// Inside the boundary, for the root's git folder and, for a linked work
// tree, the repository's common git folder:
//   - a git folder that lies in the root (root/.git) is a mount point of its
//     own, so it cannot be renamed or replaced by a copy of itself;
//   - `hooks`, `info`, `config`, `commondir`, `gitdir`, `config.worktree`,
//     `objects/info/alternates`, `modules` (every submodule's git folder with
//     it) and `worktrees` (the other work trees' records; the command's own
//     work tree's record stays writable, but for its pointer files) are
//     read-only;
//   - the folder its core.hooksPath names, where a command could write it
//     (a hook manager's, such as husky's `.husky/_`), and the files its
//     configs include (include.path, includeIf.*.path, followed as deep as
//     git follows them) are read-only too, and the folders on their way are
//     mount points, so that none is renamed and made anew; a missing hooks
//     folder is taken by an empty one. So an install that rewrites that
//     folder (husky's `prepare`) fails inside and is asked of a person;
// and for every repository nested in the root when the guard is made, the
// same of its own: its git folder a mount point, `config`,
// `config.worktree`, `hooks`, `commondir`, its `.git` file, its hooks
// folder and included files read-only.
//
// The names that are missing are taken by placeholders that git and libgit2
// read as nothing: an empty `config.worktree` and `alternates`, a
// `commondir` of "./" (this folder itself; an empty one stops git, and
// libgit2 takes a bare "." for no repository), and empty folders for
// `gitdir` (git reads that name only in a work tree's record), `modules`,
// `worktrees` and a nested repository's `hooks`. Placeholders are made on
// the host, since a mount needs a place, and removed again when the last
// GitGuard that uses them goes. Each is recorded in the program's own
// folder (one record per process); the next guard removes what the record
// of a program no longer running names, where it is still exactly a
// placeholder; one it finds at its own place is taken over. Each is made,
// checked and removed from the descriptor of its folder, reached from the
// root or a git folder without following a link (beneath.h).
// So `git submodule add|update` and `git worktree add` fail inside the
// boundary: they are asked of a person instead.
//
// The person's own settings (PersonsGitConfigFiles) count with the root's
// and each nested repository's: a relative hooksPath there names a folder
// of hooks in each work tree. A missing file that a configuration includes
// is taken by an empty placeholder too. A link that git follows on its way
// to a folder of hooks or an included file (where a command could replace
// it) cannot be held by a mount: each check after a command puts it back as
// it was, if a command changed it (what took its place, if a folder, is
// renamed beside it).
//
// After each confined command, AfterCommand checks the repositories nested
// in the root (NestedRepoWatch): a repository a command made (a scaffolder's
// `git init` included) keeps working, less what would run a program. Such a
// repository can be read by a git outside (an editor's) before that check.
//
// Threads: AfterCommand may be called from several threads at once.
#ifndef VARNOC_INTERNAL_BOUNDARY_GIT_GUARD_H_
#define VARNOC_INTERNAL_BOUNDARY_GIT_GUARD_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/boundary/nested_repos.h"
#include "platform/confine.h"

namespace boundary {

class GitGuard {
 public:
  // `git_folders`: the root's git folder and then, when it differs, the
  // common git folder, absolute with links resolved (none when the root is
  // in no repository). `unwritable`: folders inside the root that no
  // command can write, whose repositories are not watched. Makes the
  // placeholders.
  static std::unique_ptr<GitGuard> New(const std::string& root,
                                       const std::vector<std::string>& git_folders,
                                       const std::vector<std::string>& unwritable = {});

  // Checks the nested repositories a last time, with no bound on the search
  // (a command's background process may have outlived it, a search may have
  // stopped at its bound) and removes the placeholders nobody else uses.
  // The boundary's commands must have ended.
  ~GitGuard();
  GitGuard(const GitGuard&) = delete;
  GitGuard& operator=(const GitGuard&) = delete;

  // The mounts, in order, to apply after the root and its git folders were
  // made writable.
  const std::vector<platform::ConfineMount>& mounts() const { return mounts_; }

  // After a confined command: what was removed from the nested repositories
  // as one line for the command's result, or "" when nothing was.
  std::string AfterCommand() const;

  // Before a command that runs outside the boundary (the sandbox's
  // processes held meanwhile): the same check, with no bound on the search,
  // of what earlier commands and their background processes left, as one
  // line, or "".
  std::string BeforeOutside() const;

  // Why the next command is put to a person (the last search for nested
  // repositories stopped at its bound), or "" when nothing asks that.
  std::string AskReason() const;

 private:
  GitGuard() = default;
  void Protect(const std::string& folder, bool common);
  void ProtectNested(const NestedRepo& repo);
  // What `configs` name: the files they include and the folders of hooks
  // (relative to `tree`, the work tree's top, "" for none).
  void ProtectNamed(const std::vector<std::string>& configs, const std::string& tree);
  // Makes `path` (a folder: `dir`) read-only where a command could write
  // it, and the folders on its way mount points.
  void Hold(const std::string& path, bool dir);
  bool Writable(const std::string& path, std::string* base) const;
  // Notes the links git follows on its way to `path` where a command could
  // replace them (no mount holds a link itself).
  void NoteLinksOnTheWay(const std::string& path);
  // Puts back each noted link a command changed; names each in `put_back`.
  void PutBackLinks(std::vector<std::string>* put_back) const;
  void ReadOnlyOrPlaceholder(const std::string& path, bool dir, const std::string& content);
  // The folder below which `path` is reached without following a link:
  // the deepest of the root and its git folders that holds it.
  std::string BaseFor(const std::string& path) const;
  void MakeFolder(const std::string& path) const;

  std::string root_;
  std::vector<std::string> git_folders_;
  std::vector<platform::ConfineMount> mounts_;
  std::vector<std::string> placeholders_;
  struct Link {
    std::string path;
    std::string target;  // as the link holds it
    std::string base;    // the root or git folder it lies below
  };
  std::vector<Link> links_;
  // The values of core.hooksPath the person's own settings give.
  std::vector<std::string> persons_hooks_paths_;
  mutable std::mutex links_mu_;  // held while links are put back
  std::unique_ptr<NestedRepoWatch> watch_;
};

// Where the placeholders' record lies (the program's own folder by
// default). For tests.
void SetGitPlaceholderRecordFolderForTesting(const std::string& folder);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_GIT_GUARD_H_
