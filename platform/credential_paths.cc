/*
 * Answers from one table whether a name or path points at stored credentials, and where such
 * places lie for a given home folder. For matching, the entries are split once into lower-case
 * pieces and sorted into groups by shape: single names, name families, runs of several pieces, and
 * absolute paths. IsCredentialName uses the first two groups, and IsCredentialPath tries those on
 * each piece before the other two. HomeCredentialPaths goes back to the table itself, because it
 * needs the paths in their original case.
 */
#include "platform/credential_paths.h"

#include <cctype>

#include "platform/text.h"

namespace platform {
namespace {

// path, folder, in_home, family
constexpr CredentialPath kCredentialEntries[] = {
    // What the shell command audit has always named, in its order.
    {".ssh", true, true, false},
    {".aws", true, true, false},
    {".gnupg", true, true, false},
    {".kube", true, true, false},
    {".docker/config.json", false, true, false},
    {".netrc", false, true, false},
    {".npmrc", false, true, false},
    {".pypirc", false, true, false},
    {".git-credentials", false, true, false},
    {"id_rsa", false, false, true},
    {"id_ed25519", false, false, true},
    {"id_ecdsa", false, false, true},
    {"id_dsa", false, false, true},
    {"authorized_keys", false, false, false},
    {"known_hosts", false, false, false},
    {"credentials.json", false, false, false},
    {"service-account.json", false, false, false},
    {"login.keychain", false, false, false},
    {"keychain-db", false, false, false},
    {"/etc/shadow", false, false, false},
    {"/etc/sudoers", false, false, false},
    // This program's own folder (its sign-in file, a key kept in its
    // configuration) and the team approval key of its store.
    {".ulmor/session.json", false, true, false},
    {".ulmor", true, true, false},
    {"team-approvals.key", false, false, false},
    // Tokens of command-line tools and clouds.
    {".config/gh", true, true, false},
    {".config/hub", false, true, false},
    {".config/git/credentials", false, true, false},
    {".docker", true, true, false},
    {".config/gcloud", true, true, false},
    {".azure", true, true, false},
    {".s3cfg", false, true, false},
    {".boto", false, true, false},
    {".config/rclone/rclone.conf", false, true, false},
    {".vault-token", false, true, false},
    {".terraform.d/credentials.tfrc.json", false, true, false},
    {".subversion/auth", true, true, false},
    {"auth.json", false, false, false},
    {".composer/auth.json", false, true, false},
    {".config/composer/auth.json", false, true, false},
    // Package registry logins.
    {".yarnrc", false, true, false},
    {".yarnrc.yml", false, true, false},
    {".config/pip/pip.conf", false, true, false},
    {".pip/pip.conf", false, true, false},
    {".config/pypoetry/auth.toml", false, true, false},
    {".cargo/credentials", false, true, false},
    {".cargo/credentials.toml", false, true, false},
    {".gem/credentials", false, true, false},
    {".bundle/config", false, true, false},
    {".m2/settings.xml", false, true, false},
    {".m2/settings-security.xml", false, true, false},
    {".gradle/gradle.properties", false, true, false},
    {".nuget/NuGet/NuGet.Config", false, true, false},
    // Database logins.
    {".pgpass", false, true, false},
    {".my.cnf", false, true, false},
    // Shell and interpreter histories: typed passwords and tokens.
    {".bash_history", false, true, false},
    {".zsh_history", false, true, false},
    {".sh_history", false, true, false},
    {".python_history", false, true, false},
    {".node_repl_history", false, true, false},
    {".psql_history", false, true, false},
    {".mysql_history", false, true, false},
    {".sqlite_history", false, true, false},
    {".local/share/fish/fish_history", false, true, false},
    // Keyrings, password stores, browser profiles and display cookies.
    {".local/share/keyrings", true, true, false},
    {".password-store", true, true, false},
    {".mozilla", true, true, false},
    {".config/google-chrome", true, true, false},
    {".config/chromium", true, true, false},
    {".Xauthority", false, true, false},
    {".ICEauthority", false, true, false},
};

// The pieces of `path`, lower-cased, without empty and "." pieces.
std::vector<std::string> LowerCredentialPieces(std::string_view path) {
  // Splits at both kinds of slash, so "/Home/.SSH//id_rsa" gives "home", ".ssh" and "id_rsa".
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end, so that the last piece is closed like the others.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view piece = path.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || piece == ".") continue;
    out.push_back(ToLowerASCII(piece));
  }
  return out;
}

// Table entries grouped by how they are compared, already in lower case. A family entry is in both
// names and families. The in_home flag is not kept, so a relative entry matches at any depth of a
// path.
struct CredentialTable {
  std::vector<std::vector<std::string>> runs;      // relative entries of two or more pieces
  std::vector<std::vector<std::string>> absolute;  // absolute entries
  std::vector<std::string> names;                  // one-piece entries
  std::vector<std::string> families;               // one-piece family entries
};

const CredentialTable& CredentialTableOf() {
  // Built on first use and never freed, so the reference stays valid until the process exits.
  static const CredentialTable* table = [] {
    auto* s = new CredentialTable;
    for (const CredentialPath& e : kCredentialEntries) {
      std::vector<std::string> pieces = LowerCredentialPieces(e.path);
      // Tested on the entry's text, because splitting drops the leading slash: "/etc/shadow"
      // becomes "etc", "shadow".
      if (!e.path.empty() && e.path[0] == '/') {
        s->absolute.push_back(std::move(pieces));
      } else if (pieces.size() == 1) {
        // The copy must come before the move on the next line, which leaves pieces[0] without its
        // text.
        if (e.family) s->families.push_back(pieces[0]);
        s->names.push_back(std::move(pieces[0]));
      } else {
        s->runs.push_back(std::move(pieces));
      }
    }
    return s;
  }();
  return *table;
}

bool LowerNameIsCredential(const std::string& lower) {
  const CredentialTable& s = CredentialTableOf();
  for (const std::string& name : s.names) {
    if (lower == name) return true;
  }
  for (const std::string& family : s.families) {
    // A family matches as a prefix: "id_rsa" also covers "id_rsa.pub" and "id_rsa_work", but not
    // "my_id_rsa". A name shorter than the family compares unequal.
    if (lower.compare(0, family.size(), family) == 0) return true;
  }
  return false;
}

}  // namespace

// Keeps the table's order. The vector is built once and never freed, so callers may hold the
// reference.
const std::vector<CredentialPath>& CredentialPaths() {
  static const auto* entries =
      new std::vector<CredentialPath>(std::begin(kCredentialEntries), std::end(kCredentialEntries));
  return *entries;
}

// Takes one name and does not split it, so a value with slashes is compared whole. An empty name
// matches nothing.
bool IsCredentialName(std::string_view name) { return LowerNameIsCredential(ToLowerASCII(name)); }

bool IsCredentialPath(std::string_view path) {
  const std::vector<std::string> pieces = LowerCredentialPieces(path);
  // One matching piece at any depth is enough, so a file inside ".ssh" counts through its folder.
  for (const std::string& piece : pieces) {
    if (LowerNameIsCredential(piece)) return true;
  }
  const CredentialTable& s = CredentialTableOf();
  for (const std::vector<std::string>& run : s.runs) {
    // Looks for the run at each position. In "/home/u/.config/gh/hosts.yml" the run ".config",
    // "gh" matches at i = 2, and what follows does not matter. The bound is written as a sum
    // because the sizes are unsigned: a subtraction would wrap for a path shorter than the run.
    for (size_t i = 0; i + run.size() <= pieces.size(); ++i) {
      size_t k = 0;
      while (k < run.size() && pieces[i + k] == run[k]) ++k;
      if (k == run.size()) return true;
    }
  }
  // Absolute entries are compared from the first piece, so "/etc/shadow" matches while
  // "/srv/etc/shadow" and "etc/shadow" do not.
  if (!path.empty() && path[0] == '/') {
    for (const std::vector<std::string>& entry : s.absolute) {
      if (entry.size() > pieces.size()) continue;
      size_t k = 0;
      while (k < entry.size() && pieces[k] == entry[k]) ++k;
      if (k == entry.size()) return true;
    }
  }
  return false;
}

std::vector<CredentialPlace> HomeCredentialPaths(std::string_view home) {
  // Trailing slashes go first, so "/home/u//" becomes "/home/u" and the joined paths have single
  // slashes. The loop stops at one character, which leaves "/" as it is.
  std::string base(home);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // With an empty, relative or root home, only the absolute entries are returned.
  const bool usable = !base.empty() && base[0] == '/' && base != "/";
  std::vector<CredentialPlace> out;
  for (const CredentialPath& e : kCredentialEntries) {
    if (!e.path.empty() && e.path[0] == '/') {
      out.push_back({std::string(e.path), e.folder});
    } else if (e.in_home && usable) {
      out.push_back({base + "/" + std::string(e.path), e.folder});
    }
  }
  // A place inside another folder of the list is hidden with that folder.
  std::vector<CredentialPlace> kept;
  for (const CredentialPlace& place : out) {
    bool inside = false;
    // Compares with the full list, not with what was kept so far, because a folder may come after
    // its contents: ".docker/config.json" stands before ".docker" in the table and is still
    // dropped.
    for (const CredentialPlace& other : out) {
      // The length test keeps the index below in range. The slash test makes the match end at a
      // whole name: "/home/u/.aws" covers "/home/u/.aws/config" but would not cover
      // "/home/u/.aws2".
      if (other.folder && &other != &place && place.path.size() > other.path.size() &&
          place.path.compare(0, other.path.size(), other.path) == 0 &&
          place.path[other.path.size()] == '/') {
        inside = true;
      }
    }
    if (!inside) kept.push_back(place);
  }
  return kept;
}

}  // namespace platform
