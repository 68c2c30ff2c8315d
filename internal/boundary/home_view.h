// What a confined command sees of the home folder and of the folders around
// its root.
//
// The home folder shows empty (a private folder; what a command writes there
// goes with the sandbox) but for what the person's tools need to run, shown
// read-only:
//   - the folders on PATH that lie in the home (not the home itself), and
//     for each link in them that leads elsewhere in the home, the file it
//     names; or, when that file lies in a "bin" folder of a toolchain (a
//     folder that is no project: neither it nor a folder above it up to the
//     home is a repository, and it holds no project's files), that
//     toolchain's folder;
//   - the version managers' and toolchains' own folders (HomeToolchains);
//   - git's configuration: ~/.gitconfig with every file it includes
//     (include.path, includeIf.*.path, followed through the included files)
//     and ~/.config/git/config (or $XDG_CONFIG_HOME/git/config), each as a
//     filtered copy
//     (internal/tools/shown_config.h) in place of the file; the files they
//     name for core.excludesFile and core.attributesFile, and the folder
//     ~/.config/git;
//   - cargo's configuration (~/.cargo/config.toml, ~/.cargo/config) as a
//     copy without its secrets.
// Inside every shown folder (and the PATH folders shown around the root)
// the credential list's names, npm's configuration ("npmrc", ".npmrc") and
// environment files (".env", ".env.*") are hidden again, as far as a
// bounded walk finds them (HiddenInsideShown). The confinement adds the root
// and the commands' own caches on top (internal/tools/command_caches.h).
//
// When the root lies outside the home, the folders around it are absent as
// well: the first folder on the way down to the root that is not a system
// folder ("/usr", "/var", "/opt", ...) shows empty, with the root bound back;
// for a root right below "/", every other folder there that is not one of
// the system's own ("/usr", "/home", "/srv", ...) shows empty. Folders on
// PATH inside what shows empty are shown again read-only, as in the home.
#ifndef VARNOC_INTERNAL_BOUNDARY_HOME_VIEW_H_
#define VARNOC_INTERNAL_BOUNDARY_HOME_VIEW_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/confine.h"

namespace boundary {

// The reads of one confinement, as above.
struct HomeView {
  // The folders that show empty around the root.
  std::vector<std::string> around_root;
  // The folders on PATH inside them, shown again read-only.
  std::vector<std::string> shown_around;
  // The home folder (absolute, links resolved) that shows empty but for
  // `shown`; empty when the home is not replaced (none, "/", or the root
  // lies above it).
  std::string home;
  std::vector<std::string> shown;
  // The files shown as a filtered copy: where, and what they hold then.
  struct Copy {
    std::string path;
    std::string text;
  };
  std::vector<Copy> copies;
  // The paths found inside the shown parts that are hidden again.
  std::vector<std::string> hidden_inside;

  // The mounts, in order: the folders around the root, the PATH folders
  // inside them, the home, `under_shown` (the commands' own caches), the
  // home's shown parts (so that a PATH or toolchain folder stays read-only
  // whatever lies under it). The copies are the caller's to write and
  // mount.
  std::vector<platform::ConfineMount> Mounts(
      const std::vector<platform::ConfineMount>& under_shown = {}) const;
  // True when a command could see `path` (absolute): it lies inside one of
  // `shown_back` (the root, its git folders, the caches) or a shown part, or
  // outside the home, the folder around the root and every one of `hidden`.
  bool Visible(const std::string& path, const std::vector<std::string>& shown_back,
               const std::vector<std::string>& hidden) const;
};

// The view for a command in `root` (absolute, links resolved) with `home`
// as the home folder and `path_variable` as its PATH. The copies of git's
// and cargo's configuration are made whenever the home is usable, also when
// the root shows the home whole.
HomeView MakeHomeView(const std::string& root, const std::string& home,
                      std::string_view path_variable);

// The toolchains' and version managers' files and folders, relative to the
// home folder, shown read-only when they exist.
const std::vector<std::string_view>& HomeToolchains();

// The absolute paths the home folder `home` shows read-only (see above), for
// `path_variable` as the commands' PATH; each exists, none is the home
// itself, none is a credential path or a file shown as a copy, without
// duplicates or paths inside an earlier one.
std::vector<std::string> HomeShownPaths(const std::string& home, std::string_view path_variable);

// The git configuration files of `home`: ~/.gitconfig and what it includes
// or names (see above), absolute, existing, in the order found.
std::vector<std::string> GitConfigFiles(const std::string& home);

// True when a file or folder of this name is hidden inside the shown parts
// of the home: a credential name (platform/credential_paths.h), "npmrc",
// ".npmrc", ".env" and ".env.<anything>", in any letter case.
bool HiddenInsideShownName(std::string_view name);

// The paths inside `shown` (absolute) whose names HiddenInsideShownName
// takes, found by a walk of at most `budget` entries in all that does not
// enter links, repositories' .git folders and package folders
// (node_modules, site-packages, ...); none inside `root`.
std::vector<std::string> HiddenInsideShown(const std::vector<std::string>& shown,
                                           const std::string& root, size_t budget);

// The folder that shows empty around `root` (absolute, links resolved), or
// empty when there is none: when `root` lies inside `home`, inside /tmp or
// directly below a system folder or "/".
std::string AroundRootHidden(const std::string& root, const std::string& home);

// For a `root` right below "/" and outside `home`: the folders of
// `top_level` (the names in "/") to show empty, those that are neither the
// root nor one of the system's own.
std::vector<std::string> TopLevelHidden(const std::string& root, const std::string& home,
                                        const std::vector<std::string>& top_level);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_HOME_VIEW_H_
