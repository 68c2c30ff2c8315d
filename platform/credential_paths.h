// The one list of the files and folders that hold a person's credentials:
// keys, tokens, package registry logins, keychains, shell histories and this
// program's own folder. Everything that keeps commands and readers away from
// credentials asks this list: the shell command audit (by the entries as
// fragments of a command), the rules for commands run without asking and
// the design reference reader (by the pieces of a path), and the boundary
// around commands run without asking (by HomeCredentialPaths).
//
// Environment files (.env) are not in the list: a project's tests and
// servers read them, so each caller decides about them itself. Nor are the
// names that source listings skip, which shape stored fingerprints.
//
// The list is fixed at compile time; everything here is safe from any
// thread.
#ifndef VARNOC_PLATFORM_CREDENTIAL_PATHS_H_
#define VARNOC_PLATFORM_CREDENTIAL_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One entry of the list.
struct CredentialPath {
  // Pieces joined by "/", spelled as on disk (matched in any letter case):
  // ".ssh", ".docker/config.json", "id_rsa"; absolute for a file of the
  // system: "/etc/shadow".
  std::string_view path;
  // A folder: everything below it holds credentials as well.
  bool folder;
  // The entry also lies at this place below the home folder ("~/.ssh"), so
  // a boundary hides $HOME/<path>. Entries without it ("id_rsa",
  // "credentials.json") are names that hold credentials wherever they are.
  bool in_home;
  // Names that begin with the entry count too ("id_rsa" covers
  // "id_rsa.pub" and "id_rsa_work"); only one-piece entries have it.
  bool family;
};

// The entries in a fixed order: first those the shell command audit has
// always named, in its order, then the rest.
const std::vector<CredentialPath>& CredentialPaths();

// True when `name`, one path element in any letter case, is a one-piece
// entry or begins with the name of a family: ".ssh", ".NETRC", "id_rsa.pub",
// "credentials.json", ".bash_history".
bool IsCredentialName(std::string_view name);

// True when `path` (relative or absolute, split at "/" and "\\", empty and
// "." pieces dropped, any letter case) names credentials: one of its pieces
// is a credential name, some run of consecutive pieces spells a relative
// entry (".config/gh/hosts.yml", "x/.docker/config.json"), or an absolute
// path lies at or below an absolute entry. ".." pieces are taken as
// written, not resolved: the caller cleans the path first.
bool IsCredentialPath(std::string_view path);

// One place a boundary hides.
struct CredentialPlace {
  std::string path;  // absolute and clean
  bool folder;       // as the list says; what is on disk may differ
};

// The places a boundary hides for the home folder `home`: $HOME/ followed by
// each entry that lies in the home, and the absolute entries; in list order.
// An empty `home`, "/" or one that is not absolute gives the absolute
// entries only. A place inside a folder of the answer is left out
// (~/.ulmor covers ~/.ulmor/session.json). Whether each place exists is for
// the caller to see.
std::vector<CredentialPlace> HomeCredentialPaths(std::string_view home);

}  // namespace platform

#endif  // VARNOC_PLATFORM_CREDENTIAL_PATHS_H_
