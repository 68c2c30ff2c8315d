// Beneath: the program's own steps on files that a command could have
// shaped.
//
// The rule: wherever a command can write (the root, its git folders, the
// repositories nested in it, the commands' caches and their temporary
// folder), the program never follows what a command could have put there.
// Every path it writes, removes, renames or binds there, and every file
// whose content decides such a step, is reached from a descriptor of a
// folder the program opened itself (a base it trusts: the root, a git
// folder, the program's cache folder), with no link followed on the way:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS,
// or, where the kernel refuses openat2, one element at a time with
// O_NOFOLLOW. What was opened is checked on its descriptor (a folder, a
// regular file) before it is used. A rewrite writes a new file beside the
// old one and renames it into place from the same folder's descriptor; a
// removal unlinks from the folder's descriptor and never enters a link. So
// a link or a rename swapped in at any moment (by a process a command left
// running) makes a step fail, or act on the folder the program had already
// opened, never on a place outside.
//
// Where git must read such a file, it reads a private copy
// (GitConfigCopy), and the result is written back by the rewrite above.
//
// Errors are PathError values with the errno as a platform::FileErrno detail:
// ELOOP for a link where none may be, EXDEV for a path that is not below its
// base, EFBIG for a file over the limit of a read.
#ifndef VARNOC_INTERNAL_BOUNDARY_BENEATH_H_
#define VARNOC_INTERNAL_BOUNDARY_BENEATH_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/confine.h"
#include "platform/result.h"
#include "platform/rooted_dir.h"

namespace boundary {

using platform::UniqueFd;

// For tests: makes the folder lookups use the O_NOFOLLOW walk even where
// openat2 works.
void ForceBeneathWalkForTesting(bool on);

// Opens the folder `rel` (relative, "/"-separated; "" for the base itself)
// below the folder open as `base`, following no link: a descriptor usable
// with the *at calls and for reading the folder. A ".." or an absolute
// `rel` fails with EXDEV.
platform::Result<UniqueFd> OpenFolderAt(int base, std::string_view rel);

// Opens the trusted folder `base` (an absolute path, links in it followed:
// a folder the program chose) and then `rel` below it as OpenFolderAt does.
platform::Result<UniqueFd> OpenFolderBeneath(const std::string& base, std::string_view rel);

// `path` relative to `base` when it lies strictly below it ("" when not).
std::string RelativeBelow(const std::string& path, const std::string& base);

// Of `bases`, the deepest that holds `path` strictly below it; "" when none.
std::string BaseOf(const std::vector<std::string>& bases, const std::string& path);

// The folder that holds the absolute `path`, opened below `base` as
// OpenFolderAt does, and the last element of `path`. EXDEV when `path`
// is not strictly below `base`.
struct Parent {
  UniqueFd dir;
  std::string name;
};
platform::Result<Parent> OpenParent(const std::string& base, const std::string& path);

// The status of `name` in the folder `dir`, not following a link.
platform::Result<struct stat> StatAt(int dir, std::string_view name);

// A regular file's whole content: a link fails with ELOOP, any other kind
// with EINVAL, one of more than `limit` bytes with EFBIG (it is not read
// whole). Never blocks on a FIFO.
platform::Result<std::string> ReadFileAt(int dir, std::string_view name, size_t limit);

// The names in the folder `name` of `dir` (a link fails), sorted.
platform::Result<std::vector<std::string>> ListAt(int dir, std::string_view name);

// Replaces `name` in `dir` with a regular file holding `content` and the
// permission bits `mode`: a new file ".<name>.tmp-<hex>" beside it, written
// and renamed over it. Whatever `name` was (a link included) is replaced,
// never written through.
platform::Status ReplaceFileAt(int dir, std::string_view name, std::string_view content,
                               mode_t mode);

// Creates `name` in `dir` as a new regular file (EEXIST when the name is
// taken, by a link too) holding `content`, with exactly `mode`.
platform::Status CreateFileAt(int dir, std::string_view name, std::string_view content,
                              mode_t mode);

// Creates the folder `name` in `dir` (EEXIST when the name is taken).
platform::Status MakeFolderAt(int dir, std::string_view name, mode_t mode);

// Removes `name` from `dir` when it is not a folder (a link itself, never
// what it leads to).
platform::Status UnlinkAt(int dir, std::string_view name);

// Removes the empty folder `name` from `dir`.
platform::Status RemoveFolderAt(int dir, std::string_view name);

// What the link `name` in `dir` holds (EINVAL when it is no link).
platform::Result<std::string> ReadLinkAt(int dir, std::string_view name);

// Makes `name` in `dir` a link holding `target` (EEXIST when the name is
// taken).
platform::Status MakeLinkAt(int dir, std::string_view name, std::string_view target);

// Renames `name` in `dir` to `to` in the same folder, which must not be
// taken (EEXIST): nothing is replaced, and nothing is followed.
platform::Status MoveAsideAt(int dir, std::string_view name, std::string_view to);

// Removes `name` from `dir` whatever it is, a whole folder tree with no link
// in it followed; a missing name is fine.
platform::Status RemoveTreeAt(int dir, std::string_view name);

// Removes the tree at the absolute `path` as RemoveTreeAt does, from the
// descriptor of the folder that holds it (a folder of the program's, whose
// own path is trusted): for a folder commands wrote, such as their
// temporary folder.
platform::Status RemoveTreeBeneath(const std::string& path);

// Opens the file or folder at the absolute `path` below `base` with O_PATH,
// following no link (the last element included: a link fails with ELOOP).
platform::Result<UniqueFd> OpenPathBeneath(const std::string& base, const std::string& path);

// Gives each of `mounts` (but hidden ones) whose host side lies below one of
// `writable` (the places commands write) the descriptor of what is there
// now, opened as OpenPathBeneath does, so that the sandbox binds that and
// not what a link swapped in later leads to. Fails, naming the path, when
// one cannot be opened so: then no sandbox should start from these mounts.
platform::Status HoldMountSources(std::vector<platform::ConfineMount>* mounts,
                                  const std::vector<std::string>& writable);

// A private copy of a git configuration file, for git to read and change
// (`git config --file`), in a new folder of the program's own that no
// command sees. The folder goes with the copy.
class GitConfigCopy {
 public:
  static platform::Result<GitConfigCopy> New(std::string_view content);
  GitConfigCopy(GitConfigCopy&& other) noexcept;
  GitConfigCopy& operator=(GitConfigCopy&&) = delete;
  GitConfigCopy(const GitConfigCopy&) = delete;
  GitConfigCopy& operator=(const GitConfigCopy&) = delete;
  ~GitConfigCopy();

  // The copy's path, for git.
  const std::string& path() const { return path_; }
  // What the copy holds now.
  platform::Result<std::string> Read() const;

 private:
  GitConfigCopy() = default;
  std::string folder_;
  std::string path_;
};

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_BENEATH_H_
