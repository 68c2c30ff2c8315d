// The person's own git settings (the system's and the global ones) as far
// as they name hooks in every repository: a relative `core.hooksPath`
// (".githooks") is a folder of hooks in each work tree, the root's and each
// nested repository's alike, which a command can write.
//
//   PersonsHooks hooks(root, PersonsRelativeHooksPaths());
//   hooks.Note(tree, /*baseline=*/true, nullptr);   // what the person had
//   ... a command runs ...
//   hooks.Note(tree, false, &removed);  // what appeared or changed goes
//
// A hooks folder that became a link goes; in one that is a folder, each hook
// that appeared or changed goes (git runs none of its "*.sample" files), by
// its name in the folder the watch opened (beneath.h). The folder that
// holds the hooks folder is found as git finds it, through a link on the
// way (".config" of ".config/hooks") too; where it lies in the root, it is
// then opened from the root with no link followed. One that a link leads
// out of the root to is opened as git finds it: the watch does not check
// the folders on the way there.
//
// Threads: one thread at a time.
#ifndef VARNOC_INTERNAL_BOUNDARY_PERSONS_GIT_H_
#define VARNOC_INTERNAL_BOUNDARY_PERSONS_GIT_H_

#include <map>
#include <string>
#include <vector>

namespace boundary {

// The configuration files of the person's git that every repository reads,
// as git finds them from this program's environment: the system's (unless
// GIT_CONFIG_NOSYSTEM), then $GIT_CONFIG_GLOBAL or both the XDG one and
// ~/.gitconfig. Absolute; missing ones too.
std::vector<std::string> PersonsGitConfigFiles();

// Every relative value of core.hooksPath those files and what they include
// give, without trailing slashes.
std::vector<std::string> PersonsRelativeHooksPaths();

class PersonsHooks {
 public:
  // `root`: the folder below which the work trees lie, which commands
  // write.
  PersonsHooks(std::string root, std::vector<std::string> relative)
      : root_(std::move(root)), relative_(std::move(relative)) {}

  // The folders of hooks of the work tree (or bare git folder) `tree`.
  std::vector<std::string> FoldersOf(const std::string& tree) const;

  // `baseline`: takes note of what the folders of `tree` hold. Otherwise
  // removes what appeared or changed since and names it in `removed`
  // (absolute paths).
  void Note(const std::string& tree, bool baseline, std::vector<std::string>* removed);

 private:
  struct Held {
    std::string folder;                        // the hooks folder's own signature
    std::map<std::string, std::string> hooks;  // name -> signature
  };
  std::string root_;
  std::vector<std::string> relative_;
  std::map<std::string, Held> seen_;  // by hooks folder
};

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_PERSONS_GIT_H_
