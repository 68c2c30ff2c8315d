/*
 * Classifies a command by its name: exact, case-sensitive lookups tell whether it only reads,
 * which of its options or subcommands alter that, and why it counts as destructive or belongs on
 * the floor. Each table sits behind an accessor that builds it on first use, and the functions
 * outside the unnamed namespace are thin lookups over those accessors. A name has to arrive as a
 * bare word, since "/bin/rm" finds no entry. The credential fragments are the one table computed
 * from another list instead of written out here.
 */
#include "internal/audit/shell_tables.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/credential_paths.h"

namespace audit {
namespace {

// An empty view doubles as "not found", so a table searched through here must give every name a
// non-empty reason.
template <typename Map>
std::string_view Lookup(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::string_view() : it->second;
}

const std::unordered_set<std::string_view>& ReadOnlyCommands() {
  // The set is never deleted, so no destructor runs at exit and references to it stay valid for
  // the life of the process; the other tables follow the same pattern. The entries are views, so
  // they must point at storage that lasts as long, as string literals do.
  static const auto* set = new std::unordered_set<std::string_view>{
      "ls",    "cat",      "head",     "tail",     "wc",       "file",     "stat", "tree",
      "du",    "df",       "realpath", "basename", "dirname",  "readlink", "pwd",  "find",
      "fd",    "grep",     "rg",       "ag",       "sort",     "uniq",     "cut",  "tr",
      "sed",   "awk",      "jq",       "diff",     "comm",     "column",   "nl",   "rev",
      "tac",   "fold",     "expand",   "unexpand", "echo",     "printf",   "date", "true",
      "false", "whoami",   "id",       "uname",    "hostname", "which",    "type", "command",
      "env",   "printenv", "man",      "help",     "sleep"};
  return *set;
}

// Each name here is also in ReadOnlyCommands, so membership in that set does not settle the matter
// for them. Short and long spellings of an option are separate entries.
const std::unordered_map<std::string_view, std::vector<std::string_view>>& WriteFlagTable() {
  static const auto* map = new std::unordered_map<std::string_view, std::vector<std::string_view>>{
      {"find",
       {"-exec", "-execdir", "-delete", "-ok", "-okdir", "-fprint", "-fprint0", "-fls",
        "-fprintf"}},
      {"sed", {"-i", "--in-place"}},
      {"awk", {"-i", "--in-place"}},
      {"sort", {"-o", "--output"}},
      {"tail", {"-f", "--follow"}},
      {"rg", {"--files-with-matches"}},
      {"grep", {"-r", "--recursive"}},
  };
  return *map;
}

// The two lists in a row fill reads and changes by position, so their order matters. A word in
// neither is left to the caller to judge: "push" appears in neither list of git. The php and node
// rows hold options in place of subcommands.
const std::unordered_map<std::string_view, SubcommandTable>& SubcommandTables() {
  static const auto* map = new std::unordered_map<std::string_view, SubcommandTable>{
      {"git",
       {{"status", "diff", "log", "show", "branch", "remote", "tag", "describe", "blame",
         "shortlog", "rev-parse", "ls-files", "cat-file"},
        {"config", "stash", "worktree"}}},
      {"go",
       {{"build", "test", "vet", "list", "env", "doc", "version"},
        {"fmt", "mod", "get", "install", "run"}}},
      {"npm", {{"test", "ls", "list", "view", "outdated"}, {}}},
      {"php", {{"--version", "-v"}, {"-r"}}},
      {"node", {{"--version", "-v"}, {"-p", "-e"}}},
      {"docker", {{"ps", "images", "version", "logs", "inspect"}, {}}},
      {"kubectl", {{"get", "describe", "logs", "version"}, {}}},
  };
  return *map;
}

// These names are in neither ReadOnlyCommands nor FloorCommands, so one name never gets
// conflicting answers.
const std::unordered_map<std::string_view, std::string_view>& DestructiveCommands() {
  static const auto* map = new std::unordered_map<std::string_view, std::string_view>{
      {"rm", "deletes files"},
      {"rmdir", "deletes directories"},
      {"unlink", "deletes a file"},
      {"shred", "destroys file contents"},
      {"truncate", "destroys file contents"},
      {"mv", "moves or overwrites files"},
      {"tee", "writes to files"},
      {"xargs", "constructs and runs another command"},
      {"parallel", "constructs and runs other commands"},
      {"osascript", "runs automation code with access to desktop applications"},
      {"powershell", "runs a script whose effects are not bounded by this command line"},
      {"pwsh", "runs a script whose effects are not bounded by this command line"},
      {"bash", "runs a script whose effects are not bounded by this command line"},
      {"dash", "runs a script whose effects are not bounded by this command line"},
      {"fish", "runs a script whose effects are not bounded by this command line"},
      {"sh", "runs a script whose effects are not bounded by this command line"},
      {"zsh", "runs a script whose effects are not bounded by this command line"},
  };
  return *map;
}

const std::unordered_map<std::string_view, std::string_view>& FloorCommands() {
  static const auto* map = new std::unordered_map<std::string_view, std::string_view>{
      {"sudo", "escalates privilege"},
      {"su", "escalates privilege"},
      {"doas", "escalates privilege"},
      {"ssh", "reaches another machine"},
      {"scp", "copies to another machine"},
      {"rsync", "can copy to another machine"},
      {"nc", "opens a network connection"},
      {"netcat", "opens a network connection"},
      {"telnet", "opens a network connection"},
      {"curl", "reaches the network"},
      {"wget", "reaches the network"},
      {"git-push", "publishes"},
      {"launchctl", "changes system services"},
      {"systemctl", "changes system services"},
      {"defaults", "changes system configuration"},
      {"crontab", "schedules work that outlives this session"},
      {"at", "schedules work that outlives this session"},
      {"shutdown", "stops the machine"},
      {"reboot", "stops the machine"},
      {"diskutil", "changes disks"},
      {"fdisk", "changes disks"},
      {"mkfs", "destroys a filesystem"},
      {"dd", "writes raw devices"},
      {"chown", "changes ownership"},
      {"chmod", "changes permissions"},
      {"kill", "signals a process"},
      {"killall", "signals processes"},
      {"pkill", "signals processes"},
      {"eval", "runs a constructed command"},
      {"exec", "replaces the running process"},
      {"source", "runs a file as a script"},
      {".", "runs a file as a script"},
  };
  return *map;
}

}  // namespace

bool IsReadOnlyCommand(std::string_view name) { return ReadOnlyCommands().count(name) > 0; }

const std::vector<std::string_view>& WriteFlags(std::string_view name) {
  // Gives a missing name something that outlives the call, because the function returns a
  // reference.
  static const std::vector<std::string_view> kNone;
  auto it = WriteFlagTable().find(name);
  return it == WriteFlagTable().end() ? kNone : it->second;
}

// The pointer refers to the entry inside the table, so the caller must not delete it; it stays
// valid because the table never changes.
const SubcommandTable* SubcommandReads(std::string_view name) {
  auto it = SubcommandTables().find(name);
  return it == SubcommandTables().end() ? nullptr : &it->second;
}

std::string_view DestructiveReason(std::string_view name) {
  return Lookup(DestructiveCommands(), name);
}

std::string_view FloorReason(std::string_view name) { return Lookup(FloorCommands(), name); }

const std::vector<std::string_view>& CredentialFragments() {
  struct Fragments {
    std::vector<std::string> owned;
    std::vector<std::string_view> views;
  };
  static const Fragments* fragments = [] {
    auto* f = new Fragments;
    for (const platform::CredentialPath& entry : platform::CredentialPaths()) {
      // With the slash, a folder ".foo" gives ".foo/", which does not also fit a longer name such
      // as ".foobar".
      f->owned.push_back(std::string(entry.path) + (entry.folder ? "/" : ""));
    }
    // Environment files hold the project's secrets; the list leaves them to
    // its callers. The audit has always looked for them just before the
    // keychains, so a command that names one of them and a later entry
    // ("diff .env /etc/shadow") reads as touching the environment file.
    auto at = std::find(f->owned.begin(), f->owned.end(), "login.keychain");
    // The new entries go in front of the keychain in the order written: [a, login.keychain, b]
    // becomes [a, .env, .env.local, .env.production, login.keychain, b]. If the keychain entry is
    // absent, find returns the end and they are appended instead.
    f->owned.insert(at, {".env", ".env.local", ".env.production"});
    // The views are taken last: a later push_back or insert on owned could move the strings and
    // leave the views dangling.
    f->views.assign(f->owned.begin(), f->owned.end());
    return f;
  }();
  return fragments->views;
}

}  // namespace audit
