// What a confined command sees of the home folder and of the folders around
// its root.
//
// The home folder shows empty (a private folder; what a command writes there
// goes with the sandbox) but for what the person's tools need to run, shown
// read-only:
//   - the folders on PATH that lie in the home (not the home itself); a
//     PATH folder named "bin" with its parent (a cloud SDK's or a tool's
//     own folder) unless that parent is the home or a project; and for each
//     link in them that leads elsewhere in the home, the file it names, or,
//     when that file lies in a "bin" folder of a toolchain (a folder that
//     is no project: neither it nor a folder above it up to the home is a
//     repository, and it holds no project's files), that toolchain's
//     folder. A link that names a folder shows it only as a toolchain
//     (never a project's tree, nor the home);
//   - the version managers' and toolchains' own folders (HomeToolchains);
//   - the person's settings, as kSettingsPlaces below says: filtered copies
//     of the files in place of the files, and the folders of settings
//     (~/.config/git, ~/.config/pip) replaced by a view holding only those
//     copies, so that a file made there later stays hidden.
// Inside every shown folder (and the PATH folders shown around the root) a
// walk that enters no link finds, however many entries it takes (its result
// is kept while none of the folders it read changes; past kWalkLimit
// entries the folders it did not read are hidden whole):
//   - the credential list's names, environment files (".env", ".env.*")
//     and the settings names of the table, each hidden or shown as a
//     filtered copy;
//   - every named pipe and path socket, hidden (a read-only bind does not
//     stop a write to a pipe nor a connect to a socket).
// Path sockets elsewhere that the system lists (/proc/net/unix) are hidden
// too; /run shows empty (platform/base_view.h), and the sandbox's agent
// refuses opening a pipe for writing outside the commands' own folders
// (platform/confine_writes.h). The confinement adds the root and the
// commands' own caches on top (internal/boundary/command_caches.h).
//
// When the root lies outside the home, the folders around it are absent as
// well: the first folder on the way down to the root that is not a system
// folder ("/usr", "/var", "/opt", ...) shows empty, with the root bound back;
// for a root right below "/", every other folder there that is not one of
// the system's own ("/usr", "/home", "/srv", ...) shows empty. Folders on
// PATH inside what shows empty are shown again read-only, as in the home.
// The program's own temporary folder ($TMPDIR, when it is not /tmp) shows
// empty as well: each sandbox's /tmp is a private folder of its own, and
// the other folders there (another project's) are not seen.
#ifndef VARNOC_INTERNAL_BOUNDARY_HOME_VIEW_H_
#define VARNOC_INTERNAL_BOUNDARY_HOME_VIEW_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/confine.h"

namespace boundary {

// How the view shows one place of the person's settings.
enum class SettingsShown {
  kGitConfig,   // a copy of the entries GitEntryShown keeps (shown_config.h),
                // read by git; includes lead only to the program's copies
  kToml,        // a copy through FilteredToml (shown_formats.h)
  kNpmrc,       // a copy through FilteredNpmrc
  kIni,         // a copy through FilteredIni
  kAsIs,        // a copy of the file as it is: patterns, no settings
  kMavenEmpty,  // a copy holding an empty Maven settings document
  kHidden,      // hidden: a file shows empty, a folder shows empty
  kFolderView,  // the folder shows empty but for the copies in it
};

// One place of the table. `place` is one of
//   "~/path"                 below the home folder;
//   "$XDG_CONFIG_HOME/path"  below that folder, when it is set (it may lie
//                            outside the home);
//   "$VIRTUAL_ENV/path", "$CONDA_PREFIX/path", "$MAVEN_HOME/path",
//   "$PYENV_ROOT/path"       below that folder, when it is set;
//   "PATH/../path"           beside each folder on PATH (a virtualenv's or
//                            an installed Python's or Maven's own files);
//   "/path"                  a file of the system;
//   "*/name"                 a file of that name wherever the walk finds
//                            one in what is shown ("*/conf/settings.xml":
//                            in a folder named conf); "name*" also takes
//                            the name followed by anything (a backup copy:
//                            "npmrc.bak", ".npmrc~").
// The first row that names a path decides.
struct SettingsPlace {
  std::string_view place;
  std::string_view tool;
  std::string_view setting;
  std::string_view reason;
  SettingsShown shown;
};

// The person's settings as confined commands see them.
inline constexpr SettingsPlace kSettingsPlaces[] = {
    // git
    {"~/.config/git", "git", "the folder of git's own files",
     "a file made there later "
     "(credentials) stays hidden",
     SettingsShown::kFolderView},
    {"$XDG_CONFIG_HOME/git", "git",
     "the same folder where XDG_CONFIG_HOME names it (also outside "
     "the home)",
     "as above; credentials there are the credential store's", SettingsShown::kFolderView},
    {"~/.gitconfig", "git", "the person's configuration",
     "tokens (extraHeader, URL logins, "
     "credential.*), programs (fsmonitor, sshCommand, pager, filters)",
     SettingsShown::kGitConfig},
    {"~/.config/git/config", "git", "the person's second configuration file", "as above",
     SettingsShown::kGitConfig},
    {"$XDG_CONFIG_HOME/git/config", "git", "the same where XDG_CONFIG_HOME names it", "as above",
     SettingsShown::kGitConfig},
    {"~/.config/git/ignore", "git", "ignore patterns", "patterns only", SettingsShown::kAsIs},
    {"~/.config/git/attributes", "git", "attributes",
     "patterns; the filters they name are dropped "
     "from the configuration",
     SettingsShown::kAsIs},
    {"$XDG_CONFIG_HOME/git/ignore", "git", "ignore patterns", "patterns only",
     SettingsShown::kAsIs},
    {"$XDG_CONFIG_HOME/git/attributes", "git", "attributes", "as above", SettingsShown::kAsIs},
    {"/etc/gitconfig", "git", "the system's configuration", "as ~/.gitconfig",
     SettingsShown::kGitConfig},
    {"/usr/local/etc/gitconfig", "git", "the system's configuration of a git built locally",
     "as ~/.gitconfig", SettingsShown::kGitConfig},
    // (Files that git's configuration includes or names for core.excludesFile
    // and core.attributesFile are shown as copies of the same kinds; the
    // root's own .git/config is shown through GitEntryShown as well.)
    // npm
    {"~/.npmrc", "npm", "the person's registries and logins",
     "_authToken, _auth, _password, "
     "username per registry; programs (script-shell, node-options)",
     SettingsShown::kNpmrc},
    {"/etc/npmrc", "npm", "the global configuration of a node in /", "as ~/.npmrc",
     SettingsShown::kNpmrc},
    {"/usr/etc/npmrc", "npm", "the global configuration of a node in /usr", "as ~/.npmrc",
     SettingsShown::kNpmrc},
    {"/usr/local/etc/npmrc", "npm", "the global configuration of a node in /usr/local",
     "as ~/.npmrc", SettingsShown::kNpmrc},
    {"/usr/lib/node_modules/npm/npmrc", "npm", "npm's own built-in configuration", "as ~/.npmrc",
     SettingsShown::kNpmrc},
    {"/usr/local/lib/node_modules/npm/npmrc", "npm", "npm's own built-in configuration",
     "as ~/.npmrc", SettingsShown::kNpmrc},
    {"/usr/share/nodejs/npm/npmrc", "npm", "Debian's npm's built-in configuration", "as ~/.npmrc",
     SettingsShown::kNpmrc},
    {"PATH/../etc/npmrc", "npm", "the global configuration of a node on PATH", "as ~/.npmrc",
     SettingsShown::kNpmrc},
    {"*/npmrc", "npm", "a node's global or npm's own configuration (below node_modules too)",
     "as ~/.npmrc", SettingsShown::kNpmrc},
    {"*/.npmrc", "npm", "a folder's configuration", "as ~/.npmrc", SettingsShown::kNpmrc},
    {"*/npmrc*", "npm", "a backup copy (npmrc.bak, npmrc~)", "unread by npm; may hold a token",
     SettingsShown::kHidden},
    {"*/.npmrc*", "npm", "a backup copy", "as above", SettingsShown::kHidden},
    // pip
    {"~/.config/pip", "pip", "the folder of pip's configuration",
     "a file made there later stays "
     "hidden",
     SettingsShown::kFolderView},
    {"$XDG_CONFIG_HOME/pip", "pip", "the same where XDG_CONFIG_HOME names it", "as above",
     SettingsShown::kFolderView},
    {"~/.config/pip/pip.conf", "pip", "the person's index and logins",
     "a login in index-url or "
     "extra-index-url; keyring-provider, client-cert",
     SettingsShown::kIni},
    {"$XDG_CONFIG_HOME/pip/pip.conf", "pip", "the same where XDG_CONFIG_HOME names it", "as above",
     SettingsShown::kIni},
    {"~/.pip/pip.conf", "pip", "the person's older configuration file", "as above",
     SettingsShown::kIni},
    {"/etc/pip.conf", "pip", "the system's configuration", "as above", SettingsShown::kIni},
    {"/etc/xdg/pip/pip.conf", "pip", "the system's configuration", "as above", SettingsShown::kIni},
    {"$VIRTUAL_ENV/pip.conf", "pip",
     "the active virtualenv's site configuration ('pip config "
     "list' prints it)",
     "as above", SettingsShown::kIni},
    {"$CONDA_PREFIX/pip.conf", "pip", "the active conda environment's site configuration",
     "as above", SettingsShown::kIni},
    {"PATH/../pip.conf", "pip",
     "the site configuration of a virtualenv or an installed Python on "
     "PATH",
     "as above", SettingsShown::kIni},
    {"*/pip.conf", "pip", "a site configuration (a pyenv Python's, a virtualenv's)", "as above",
     SettingsShown::kIni},
    {"*/pip.ini", "pip", "the same, by its other name", "as above", SettingsShown::kIni},
    {"*/pip.conf*", "pip", "a backup copy", "unread by pip; may hold a login",
     SettingsShown::kHidden},
    // cargo
    {"~/.cargo/config.toml", "cargo", "the person's registries and build settings",
     "registries' tokens (also in inline tables and escaped keys), credential providers, "
     "programs (runner, linker, rustc-wrapper)",
     SettingsShown::kToml},
    {"~/.cargo/config", "cargo", "the same, by its older name", "as above", SettingsShown::kToml},
    // conda (YAML, which the program does not parse: hidden whole)
    {"~/.condarc", "conda", "channels", "a channel's token in its URL (/t/<token>/)",
     SettingsShown::kHidden},
    {"~/.conda/.condarc", "conda", "channels", "as above", SettingsShown::kHidden},
    {"~/.conda/condarc", "conda", "channels", "as above", SettingsShown::kHidden},
    {"~/.config/conda/.condarc", "conda", "channels", "as above", SettingsShown::kHidden},
    {"/etc/conda/.condarc", "conda", "the system's channels", "as above", SettingsShown::kHidden},
    {"/etc/conda/condarc", "conda", "the system's channels", "as above", SettingsShown::kHidden},
    {"/opt/conda/.condarc", "conda", "an installation's channels", "as above",
     SettingsShown::kHidden},
    {"$CONDA_PREFIX/.condarc", "conda", "the active environment's channels", "as above",
     SettingsShown::kHidden},
    {"*/.condarc", "conda", "an installation's channels (miniconda3, ...)", "as above",
     SettingsShown::kHidden},
    {"*/condarc", "conda", "the same", "as above", SettingsShown::kHidden},
    {"*/.condarc*", "conda", "a backup copy", "as above", SettingsShown::kHidden},
    // Maven (XML, which the program does not parse: an empty document)
    {"/etc/maven/settings.xml", "maven", "the system's servers and mirrors",
     "a server's "
     "password or private key",
     SettingsShown::kMavenEmpty},
    {"/usr/share/maven/conf/settings.xml", "maven", "Debian's Maven's settings", "as above",
     SettingsShown::kMavenEmpty},
    {"$MAVEN_HOME/conf/settings.xml", "maven", "an installation's settings", "as above",
     SettingsShown::kMavenEmpty},
    {"PATH/../conf/settings.xml", "maven", "the settings of a Maven on PATH", "as above",
     SettingsShown::kMavenEmpty},
    {"*/conf/settings.xml", "maven", "an installation's settings (sdkman's, ...)", "as above",
     SettingsShown::kMavenEmpty},
    {"*/settings.xml*", "maven", "a backup copy", "as above", SettingsShown::kHidden},
    // (~/.m2/settings.xml, ~/.yarnrc, ~/.gem/credentials, ~/.pypirc and the
    // rest of the credential list stay hidden: platform/credential_paths.h.)
};

// ---- The environment of confined commands ----------------------------------
// The variables CommandEnvironment drops (internal/boundary/command_environment.h
// holds the rule; keep the two in step). One row a rule: the names or values
// it takes, and why.
struct DroppedVariable {
  std::string_view variables;
  std::string_view reason;
};
inline constexpr DroppedVariable kDroppedVariables[] = {
    // Rows of the environment's rules go here (kept by the environment's
    // owner, command_environment.*).
    {"names ending in _JWT, _PAT, _LOGIN or _SK", "a token or a login"},
    {"BUNDLE_<HOST> with a user:secret value", "bundler's login for that host"},
    {"a value that is a URL with a user part", "a login in the URL"},
    {"a value whose URL path or query holds a segment of 20 or more base64url characters",
     "a webhook's or a signed URL's secret"},
    {"a key=value string with password= (a libpq connection string)", "a password"},
    {"-D...password=... in a *_OPTS variable", "a password handed to the JVM"},
};
// ---- end of the environment's section --------------------------------------

// How many entries the walk of the shown parts reads at most before it
// hides what it did not read.
inline constexpr size_t kWalkLimit = 2000000;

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
  // The paths found inside the shown parts that are hidden again (files,
  // pipes, sockets, and the folders the walk did not read), and the path
  // sockets the system lists.
  std::vector<std::string> hidden_inside;
  // The folders of settings that show only the copies in them; the
  // confinement mounts them over the root and before the copies.
  std::vector<std::string> settings_folders;
  // The hosts whose login a copy left out.
  std::vector<std::string> dropped_logins;

  // The mounts, in order: the folders around the root, the PATH folders
  // inside them, the home, `under_shown` (the commands' own caches), the
  // home's shown parts (so that a PATH or toolchain folder stays read-only
  // whatever lies under it). The copies are the caller's to write and
  // mount.
  std::vector<platform::ConfineMount> Mounts(
      const std::vector<platform::ConfineMount>& under_shown = {}) const;
  // True when a command could see `path` (absolute): it is not a copy's
  // place nor inside a settings folder, and it lies inside one of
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

// The copies that stand for the configuration files ("config",
// "config.worktree") of the root's git folders `git_folders`, through
// GitEntryShown: a token in a remote's URL or an extraHeader stays with the
// person's git, and includes are dropped.
std::vector<HomeView::Copy> RepositoryConfigCopies(const std::vector<std::string>& git_folders,
                                                   const std::string& root);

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

// What the walk of `shown` (absolute) finds, none inside `root`.
struct ShownWalk {
  // The names HiddenInsideShownName takes and the table's hidden names,
  // the pipes and sockets, and the folders the walk did not read.
  std::vector<std::string> hidden;
  // The files of the table's "*/" rows shown as copies, with their kind.
  std::vector<std::pair<std::string, SettingsShown>> settings;
};

// The walk of `shown` as above, entering no link, reading at most `limit`
// entries; a walk of the same folders (and the same root, where the root
// overlaps one of them) is answered from the last one while none of the
// folders it read has changed (each folder's modification and change
// times).
ShownWalk WalkShown(const std::vector<std::string>& shown, const std::string& root, size_t limit);

// WalkShown(...).hidden.
std::vector<std::string> HiddenInsideShown(const std::vector<std::string>& shown,
                                           const std::string& root, size_t limit);

// The kind of the first row of kSettingsPlaces whose "*/" place takes the
// file `name` in the folder named `parent`, or none.
std::optional<SettingsShown> SettingsNameShown(std::string_view parent, std::string_view name);

// The path sockets that /proc/net/unix lists, absolute.
std::vector<std::string> ListedPathSockets();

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
