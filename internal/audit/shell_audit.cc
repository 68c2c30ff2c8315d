/*
 * Judges a shell command line from its text, without running it. AssessBash gives the verdict,
 * RequiresFreshApproval decides whether a remembered answer may be used, and ApprovalScope builds
 * the key for remembering one. For the bash tool they all take the text from ReadCommand and work
 * on the parts SplitCommands yields. The first two run the same opening checks in the same order,
 * substitution, write redirect, then the floor, so they report the same cause for these. The floor
 * also depends on HOME and on the configured private folders, so equal text can get another answer
 * when those change.
 */
#include "internal/audit/shell_audit.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/audit/arguments.h"
#include "internal/audit/command_line.h"
#include "internal/audit/private_folders.h"
#include "internal/audit/script_effects.h"
#include "internal/audit/shell_tables.h"
#include "platform/text.h"

namespace audit {
namespace {

// The command text of the "bash" arguments, trimmed; false when they cannot
// be read.
bool ReadCommand(std::string_view arguments, std::string* command) {
  // A missing or null "command" still counts as read and gives empty text, so callers test for
  // emptiness separately from failure.
  platform::Result<std::string> read = ReadTextArgument(arguments, "command");
  if (!read.ok()) return false;
  *command = std::string(platform::TrimSpace(*read));
  return true;
}

// The command with every "$HOME/", "~/" and "${HOME}/" removed, in one pass
// from left to right.
std::string WithoutHome(std::string_view command) {
  // Text that a removal brings together is not scanned again: "$HO~/ME/x" becomes "$HOME/x" and
  // stays so. Near the end of the command substr returns a shorter piece, which simply fails to
  // match.
  static constexpr std::string_view kHomes[] = {"$HOME/", "~/", "${HOME}/"};
  std::string out;
  size_t i = 0;
  while (i < command.size()) {
    bool removed = false;
    for (std::string_view home : kHomes) {
      if (command.substr(i, home.size()) == home) {
        i += home.size();
        removed = true;
        break;
      }
    }
    if (!removed) out.push_back(command[i++]);
  }
  return out;
}

// The command as bash would pass it on: each part's words without their
// quoting, so that '.s'"sh"/ reads as .ssh/.
std::string Dequoted(std::string_view command) {
  std::vector<std::string> parts;
  // Parts are joined by a newline and words by one blank, so a path cannot appear from the end of
  // one command and the start of the next. The result is for searching; the original spacing and
  // separators are gone.
  for (const std::string& part : SplitCommands(command)) {
    parts.push_back(platform::Join(ShellWords(part), " "));
  }
  return platform::Join(parts, "\n");
}

// The words of each simple command from the command name on; parts with no
// command word are left out.
std::vector<Words> CommandWords(std::string_view command) {
  std::vector<Words> out;
  for (const std::string& part : SplitCommands(command)) {
    // A part such as "A=1" peels down to nothing. Dropping it here is what lets FreshReason and
    // ScopeKey read words[0] without a check.
    Words words = PeelCommand(ShellWords(part));
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

// Needs at least one word, because begin() + 1 on an empty vector is undefined.
Words Tail(const Words& words) { return Words(words.begin() + 1, words.end()); }

bool StartsWithAny(std::string_view word, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (platform::StartsWith(word, p)) return true;
  }
  return false;
}

bool Contains(const std::vector<std::string_view>& list, std::string_view word) {
  for (std::string_view w : list) {
    if (w == word) return true;
  }
  return false;
}

bool IsAssignmentBuiltin(std::string_view name) {
  return name == "export" || name == "declare" || name == "typeset" || name == "readonly" ||
         name == "local";
}

// GNU tools accept any unambiguous abbreviation of a long option.
bool AbbreviatesLongOptions(std::string_view name) {
  return name == "sed" || name == "sort" || name == "tail" || name == "grep" || name == "awk";
}

// The fresh-approval reason for one simple command; empty when none.
std::string FreshReason(const Words& words) {
  // Takes words that CommandWords has peeled, so words[0] exists and is the command itself, not a
  // wrapper or an assignment. The first matching rule gives the reason.
  std::string name = WordName(words[0]);
  Words rest = Tail(words);
  if (std::string_view reason = DestructiveReason(name); !reason.empty()) {
    return name + " " + std::string(reason);
  }
  if (name == "find" && ContainsAny(rest, {"-exec", "-execdir", "-delete", "-ok", "-okdir"})) {
    return "find can delete files or execute another command";
  }
  // The words are looked for anywhere after the command, so options in front of the subcommand do
  // not hide it: "git -C app push" is caught as well as "git push".
  if (name == "git" && ContainsAny(rest, {"clean", "reset", "push", "restore", "checkout"})) {
    return "the Git operation can discard work or publish changes";
  }
  // Both write git's own files (a submodule's git folder, another work
  // tree's record), which a command that runs unasked cannot.
  const std::string submodule = FirstNonFlagAfter(rest, "submodule");
  if (name == "git" &&
      ((ContainsAny(rest, {"submodule"}) && submodule != "status" && submodule != "summary") ||
       (ContainsAny(rest, {"worktree"}) && ContainsAny(rest, {"add"})))) {
    return "git submodule and git worktree add change git's own files, which a command run "
           "without asking cannot write";
  }
  // Here just scripts that run something count. A script that writes, as in "sed -n 'w out' f",
  // yields no reason here, while AssessSimpleCommand still refuses it.
  if (IsReadOnlyCommand(name)) {
    ScriptEffect effect = EffectOfScript(name, rest);
    if (effect.kind == ScriptEffect::Kind::kRuns) return effect.reason;
  }
  // ContainsAnyOption also finds a letter inside a cluster, so "perl -pe s/a/b/ f" counts as -e.
  // That is why it is used here in place of ContainsAny.
  bool inline_code =
      ((name == "python" || name == "python3") && ContainsAnyOption(rest, {"-c"})) ||
      (name == "node" && ContainsAnyOption(rest, {"-e", "--eval", "-p", "--print"})) ||
      (name == "perl" && ContainsAnyOption(rest, {"-e", "-E"})) ||
      (name == "ruby" && ContainsAnyOption(rest, {"-e"})) ||
      (name == "php" && ContainsAnyOption(rest, {"-r"}));
  if (inline_code) return name + " executes inline code";
  return "";
}

// The approval key of one simple command.
std::string ScopeKey(const Words& words) {
  std::string name = WordName(words[0]);
  Words rest = Tail(words);
  // Flags are left out of the key, and for a package manager's "run" the script name is added:
  // "pnpm --silent run -r lint" becomes "pnpm run lint". Without the script name, an answer about
  // one script would cover the others.
  auto with_first_non_flag = [&](std::string key) {
    std::string sub = FirstNonFlag(rest);
    if (sub.empty()) return key;
    key += " " + sub;
    if ((name == "npm" || name == "pnpm" || name == "yarn") && sub == "run") {
      std::string script = FirstNonFlagAfter(rest, "run");
      if (!script.empty()) key += " " + script;
    }
    return key;
  };
  static constexpr std::string_view kTools[] = {"go",   "git",   "npm",    "pnpm",    "yarn",
                                                "make", "cargo", "docker", "kubectl", "composer"};
  for (std::string_view tool : kTools) {
    if (name == tool) return with_first_non_flag(name);
  }
  // Must come before the general php case below, which would stop at "php artisan" and lose the
  // artisan command. "php artisan migrate --force" gives "php artisan migrate"; with a flag in
  // third place, as in "php artisan --help", the key stays "php artisan".
  if (name == "php" && words.size() > 1 && WordName(words[1]) == "artisan") {
    std::string key = "php artisan";
    if (words.size() > 2 && !platform::StartsWith(words[2], "-")) key += " " + words[2];
    return key;
  }
  if (name == "php" || name == "node" || name == "ruby" || name == "perl" || name == "python" ||
      name == "python3") {
    return with_first_non_flag(name);
  }
  return name;
}

// True when `needle` stands in `text` as a whole path: not continued by
// another character of a file name.
bool NamesFolder(std::string_view text, std::string_view needle) {
  // A hit followed by a name character is skipped and the search goes on one position later, so in
  // "cat .sshd_config .ssh" the second ".ssh" is still found. The text before a hit is not tested,
  // which lets "/home/u/.ssh" match ".ssh".
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    size_t end = at + needle.size();
    if (end == text.size()) return true;
    char next = text[end];
    bool name_char = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                     (next >= '0' && next <= '9') || next == '_' || next == '-' || next == '.';
    if (!name_char) return true;
  }
  return false;
}

}  // namespace

FloorFinding TouchesSomethingPrivate(std::string_view command) {
  // Both readings are searched: the raw text as typed, and the dequoted one for names split by
  // quotes, such as '.s''sh'.
  std::string raw = WithoutHome(command);
  std::string dequoted = WithoutHome(Dequoted(command));
  // The first entry in list order that matches is reported, wherever it stands in the command, so
  // reordering the list changes the messages.
  for (std::string_view path : CredentialFragments()) {
    std::string_view needle = path;
    // Without the leading slash, "cd / && cat etc/shadow" matches the entry "/etc/shadow" too.
    if (!needle.empty() && needle[0] == '/') needle.remove_prefix(1);
    bool found =
        raw.find(needle) != std::string::npos || dequoted.find(needle) != std::string::npos;
    // A folder is named by itself as well: "tar czf k.tgz ~/.ssh".
    if (!found && needle.size() > 1 && needle.back() == '/') {
      std::string_view folder = needle.substr(0, needle.size() - 1);
      found = NamesFolder(raw, folder) || NamesFolder(dequoted, folder);
    }
    if (found) return {true, "touches " + std::string(path) + ", which holds credentials"};
  }
  // The program's own folders, wherever they were configured.
  const char* home = std::getenv("HOME");
  // An unset or relative HOME leaves the prefix empty, and then folders are matched by their
  // absolute path alone.
  const std::string home_prefix =
      home != nullptr && home[0] == '/' ? std::string(home) + "/" : std::string();
  for (const std::string& folder : PrivateFolders()) {
    // Needs a non-empty absolute path: the first character is dropped as its slash, and substr(1)
    // on an empty string would throw.
    std::vector<std::string> needles = {folder.substr(1)};
    // "~/x/y" reads as "x/y" once the home is removed; a single plain word
    // would match far too much, so only a dotted or nested one counts.
    if (!home_prefix.empty() && folder.compare(0, home_prefix.size(), home_prefix) == 0) {
      // With HOME "/home/u", the folder "/home/u/.local/share/x" also gives the needle
      // ".local/share/x", while "/home/u/store" gives no second one because "store" is a plain
      // word.
      std::string below = folder.substr(home_prefix.size());
      if (!below.empty() && (below[0] == '.' || below.find('/') != std::string::npos)) {
        needles.push_back(below);
      }
    }
    for (const std::string& needle : needles) {
      if (NamesFolder(raw, needle) || NamesFolder(dequoted, needle)) {
        return {true, "touches " + folder + ", which holds credentials"};
      }
    }
  }
  return {};
}

FloorFinding OnTheFloor(std::string_view command) {
  if (FloorFinding found = TouchesSomethingPrivate(command); found.found) return found;
  for (const std::string& part : SplitCommands(command)) {
    Words assignments;
    Words words = PeelCommand(ShellWords(part), &assignments);
    // Assignment builtins set variables as well.
    if (!words.empty() && IsAssignmentBuiltin(AfterLastSlash(words[0]))) {
      // "export EDITOR=x" peels to the command "export" with "EDITOR=x" as an argument, so its
      // arguments join the assignments that stood before the command.
      for (size_t i = 1; i < words.size(); ++i) assignments.push_back(words[i]);
    }
    // The command name is judged before the assignments of its part, so "env -i PATH=/bin sudo ls"
    // reports sudo and not PATH. A part of assignments alone has no words and goes straight to the
    // loop below.
    if (!words.empty()) {
      std::string name(AfterLastSlash(words[0]));
      if (std::string_view reason = FloorReason(name); !reason.empty()) {
        return {true, name + " " + std::string(reason)};
      }
    }
    for (const std::string& assignment : assignments) {
      std::string variable = AssignedName(assignment);
      // The "=" is required because a builtin may name a variable without setting it, as in
      // "export EDITOR".
      if (!variable.empty() && VariableRunsPrograms(variable) &&
          assignment.find('=') != std::string::npos) {
        return {true, "sets " + variable + ", which can make another program run"};
      }
    }
  }
  return {};
}

Decision AssessBash(std::string_view arguments) {
  std::string command;
  if (!ReadCommand(arguments, &command)) {
    return Decision::Risky({"the arguments could not be read, so the command is unknown"});
  }
  if (command.empty()) return Decision::Risky({"no command was given"});
  return AssessCommand(command);
}

Decision AssessCommand(std::string_view command) {
  if (HasCommandSubstitution(command)) {
    return Decision::Risky(
        {"runs a command inside another command, which cannot be read reliably"});
  }
  if (HasWriteRedirect(command)) return Decision::Risky({"redirects output to a file"});
  if (FloorFinding floor = OnTheFloor(command); floor.found) return Decision::Risky({floor.reason});
  std::vector<std::string> parts = SplitCommands(command);
  // Text such as ";;" splits into no parts. Without this return the loop would judge nothing and
  // the line would come out as "safe".
  if (parts.empty()) return Decision::Risky({"the command could not be read"});
  std::vector<std::string> reasons;
  for (const std::string& part : parts) {
    Decision d = AssessSimpleCommand(part);
    // One refused part decides the whole line, and the parts after it are not looked at.
    if (!d.Allowed()) return Decision::Risky({d.Explain()});
    reasons.insert(reasons.end(), d.reasons.begin(), d.reasons.end());
  }
  // A single command keeps its own reason, such as "ls". Several are merged without repeats, so
  // "ls && ls" gives "read-only: ls".
  if (parts.size() == 1) return Decision::Safe({reasons.empty() ? "" : reasons[0]});
  return Decision::Safe({"read-only: " + platform::Join(Unique(reasons), ", ")});
}

Decision AssessSimpleCommand(std::string_view part) {
  Words words = ShellWords(part);
  // Wrappers and assignments can alternate, so both are peeled until a round drops no assignment.
  // "nohup A=1 timeout 5 B=2 rm -rf ~" loses "nohup A=1", then "timeout 5 B=2", and ends at rm.
  // Each further round follows a removal, so the loop ends.
  for (;;) {
    words = StripWrappers(std::move(words));
    if (words.empty()) return Decision::Risky({"empty command"});
    size_t before = words.size();
    words = DropAssignments(std::move(words));
    if (words.empty()) return Decision::Risky({"only environment assignments, no command"});
    if (words.size() == before) break;
  }
  // A reference into words, which must not be changed from here on.
  const std::string& first = words[0];
  std::string name = first;
  if (first.find('/') != std::string::npos) {
    if (StartsWithAny(first, {"./", "../", "/tmp/", "/var/"})) {
      return Decision::Risky({"runs " + first + " from a writable location"});
    }
    name = std::string(AfterLastSlash(first));
  }
  Words rest = Tail(words);
  // The table is asked before the read-only list, so for a command that has one the table alone
  // decides.
  if (const SubcommandTable* table = SubcommandReads(name)) {
    return AssessSubcommand(name, rest, *table);
  }
  if (IsReadOnlyCommand(name)) {
    bool abbreviated = AbbreviatesLongOptions(name);
    for (std::string_view flag : WriteFlags(name)) {
      for (const std::string& word : rest) {
        bool long_flag = platform::StartsWith(flag, "--");
        // The reason names the table's flag and not the word typed: "grep -rn" reports "grep -r",
        // and "sed --in" reports "sed --in-place".
        if (MatchesOption(word, flag) ||
            (abbreviated && long_flag && MatchesLongOption(word, flag))) {
          return Decision::Risky({name + " " + std::string(flag) + " changes files"});
        }
      }
    }
    // Any effect refuses the command here, whether the script writes or runs something.
    if (ScriptEffect effect = EffectOfScript(name, rest); !effect.reason.empty()) {
      return Decision::Risky({effect.reason});
    }
    return Decision::Safe({name});
  }
  return Decision::Risky({platform::Quote(name) + " is not a recognised read-only command"});
}

Decision AssessSubcommand(std::string_view name, const Words& words, const SubcommandTable& table) {
  std::string n(name);
  for (const std::string& word : words) {
    // Both lists are tried before flags are skipped, so a listed flag decides: "node --version"
    // reads. The first word that is neither listed nor a flag ends the search, so "git -C app
    // status" is refused at "app".
    if (Contains(table.reads, word)) return Decision::Safe({n + " " + word + " reads"});
    if (Contains(table.changes, word)) return Decision::Risky({n + " " + word + " changes things"});
    if (platform::StartsWith(word, "-")) continue;
    return Decision::Risky({n + " " + word + " is not a recognised read-only subcommand"});
  }
  return Decision::Risky({n + " with no subcommand does nothing useful"});
}

FreshApproval RequiresFreshApproval(std::string_view tool, std::string_view arguments) {
  if (tool != "bash") return {};
  std::string command;
  // Unreadable or empty text asks again, since there is nothing to judge a remembered answer by.
  if (!ReadCommand(arguments, &command)) return {true, "the Bash arguments could not be read"};
  if (command.empty()) return {true, "the Bash command is empty"};
  if (HasCommandSubstitution(command))
    return {true, "the command runs hidden command substitution"};
  if (HasWriteRedirect(command)) return {true, "the command redirects output to a file"};
  if (FloorFinding floor = OnTheFloor(command); floor.found) return {true, floor.reason};
  for (const Words& words : CommandWords(command)) {
    if (std::string reason = FreshReason(words); !reason.empty()) return {true, reason};
  }
  return {};
}

std::string ApprovalScope(std::string_view tool, std::string_view arguments) {
  if (tool != "bash") return std::string(tool);
  std::string command;
  if (!ReadCommand(arguments, &command)) return "bash:unreadable";
  std::vector<std::string> keys;
  // Repeats and order are kept, so "ls && ls" has the key "bash:ls+ls", different from "bash:ls".
  for (const Words& words : CommandWords(command)) keys.push_back(ScopeKey(words));
  if (keys.empty()) return "bash:empty";
  return "bash:" + platform::Join(keys, "+");
}

}  // namespace audit
