/*
 * Reduces a command already split into words to the program it runs, and tests the words that are
 * left. PeelCommand alternates between removing wrappers (reserved words, env, nice, timeout and
 * the like) and removing leading assignments, until a round leaves the number of words unchanged.
 * The helpers that shorten a list take it by value and return the rest, so a caller moves its list
 * in and uses only the result. Assignments taken off are copied to an optional list; apart from
 * that list the functions share no state.
 */
#include "internal/audit/words.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "internal/audit/command_line.h"
#include "platform/text.h"

namespace audit {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a leading drive ("C:") or network share ("\\host\share").
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') return 2;
  if (path.size() < 5 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || IsSeparator(path[2])) {
    return 0;
  }
  size_t host_end = 2;
  while (host_end < path.size() && !IsSeparator(path[host_end])) ++host_end;
  if (host_end + 1 >= path.size() || IsSeparator(path[host_end + 1])) return 0;
  size_t share_end = host_end + 1;
  while (share_end < path.size() && !IsSeparator(path[share_end])) ++share_end;
  // For "\\srv\pub\x" the host ends at 5 and the share at 9, so 9 is returned.
  return share_end;
}

bool StartsWithDash(std::string_view word) { return !word.empty() && word[0] == '-'; }

bool Listed(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

Words Rest(Words words, size_t from) {
  // The limit matters because DropFlags may step past the end: "nice -n" with no value gives 3 for
  // a list of two.
  words.erase(words.begin(), words.begin() + std::min(from, words.size()));
  return words;
}

// The shell's reserved words that may come before a command and do not
// change what it runs.
bool IsLeadingReservedWord(std::string_view word) {
  return Listed(word, {"!", "{", "}", "if", "then", "elif", "else", "fi", "do", "done", "while",
                       "until", "coproc"});
}

// env: its options (with -S splitting its value into words as env does,
// quotes included), then leading assignments.
Words DropEnv(Words words, Words* assignments) {
  Words out;
  size_t i = 1;
  for (; i < words.size() && StartsWithDash(words[i]); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    std::string split;
    if (w == "-S" || w == "--split-string") {
      if (i + 1 < words.size()) split = words[++i];
    } else if (platform::StartsWith(w, "--split-string=")) {
      split = std::string(w.substr(15));
    } else if (platform::StartsWith(w, "-S")) {
      split = std::string(w.substr(2));
    } else if (Listed(w, {"-u", "--unset", "-C", "--chdir"})) {
      ++i;
    }
    if (!split.empty()) {
      // With -S "A=1 ls -l" followed by /tmp, out becomes A=1, ls, -l, /tmp, and the last step
      // then takes off A=1.
      for (std::string& f : ShellWords(split)) out.push_back(std::move(f));
      ++i;
      break;  // the split text holds the command
    }
  }
  for (; i < words.size(); ++i) out.push_back(std::move(words[i]));
  return DropAssignments(std::move(out), assignments);
}

Words StripWrappersInto(Words words, Words* assignments) {
  while (!words.empty()) {
    const std::string& first = words[0];
    if (IsLeadingReservedWord(first)) {
      words = Rest(std::move(words), 1);
      continue;
    }
    // A reduced copy, so "/usr/bin/env" is seen as "env". The branches below replace words, after
    // which first must not be read.
    std::string name = WordName(first);
    if (first == "time") {
      words = DropFlags(std::move(words));
    } else if (name == "env") {
      words = DropEnv(std::move(words), assignments);
    } else if (name == "nice") {
      words = DropFlags(std::move(words), {"-n", "--adjustment"});
    } else if (name == "ionice") {
      words = DropFlags(std::move(words), {"-c", "--class", "-n", "--classdata", "-p", "--pid",
                                           "-P", "--pgid", "-u", "--uid"});
    } else if (name == "stdbuf") {
      words = DropFlags(std::move(words), {"-i", "--input", "-o", "--output", "-e", "--error"});
    } else if (name == "caffeinate") {
      words = DropFlags(std::move(words), {"-t", "-w"});
    } else if (name == "nohup" || name == "builtin" || name == "command") {
      words = DropFlags(std::move(words));
    } else if (name == "timeout") {
      words = DropFlagsAndOneValue(std::move(words), {"-s", "--signal", "-k", "--kill-after"});
    } else {
      break;
    }
  }
  return words;
}

}  // namespace

std::string WordName(std::string_view word) {
  while (!word.empty() && IsSeparator(word.back())) word.remove_suffix(1);
  // Trailing separators are already gone, so "/usr/bin/" gives "bin". The volume goes before the
  // search for the last separator, so that "C:rm" gives "rm".
  word.remove_prefix(VolumeLength(word));
  size_t last = word.find_last_of("/\\");
  if (last != std::string_view::npos) word.remove_prefix(last + 1);
  // Stands for a word with no name in it, such as "/" or an empty one, so the result is never
  // empty.
  if (word.empty()) return "\\";
  return std::string(word);
}

// Unlike WordName, this does not split at backslashes and gives an empty view for "a/b/". The
// result points into word's storage.
std::string_view AfterLastSlash(std::string_view word) {
  size_t last = word.rfind('/');
  return last == std::string_view::npos ? word : word.substr(last + 1);
}

Words DropAssignments(Words words, Words* dropped) {
  size_t i = 0;
  while (i < words.size() && words[i].find('=') != std::string::npos && words[i][0] != '=') {
    if (dropped) dropped->push_back(words[i]);
    ++i;
  }
  return Rest(std::move(words), i);
}

Words DropFlags(Words words, std::initializer_list<std::string_view> value_options) {
  size_t i = 1;
  while (i < words.size() && StartsWithDash(words[i])) {
    if (words[i] == "--") {
      ++i;
      break;
    }
    // An option in the list takes the next word with it: "nice -n 5 make" leaves "make", while
    // "-n5" is not in the list and counts as one word.
    i += Listed(words[i], value_options) ? 2 : 1;
  }
  return Rest(std::move(words), i);
}

Words DropFlagsAndOneValue(Words words, std::initializer_list<std::string_view> value_options) {
  // For "timeout -k 5 10 ls" this leaves "10 ls"; the next step removes the duration.
  words = DropFlags(std::move(words), value_options);
  return Rest(std::move(words), 1);
}

Words StripWrappers(Words words) { return StripWrappersInto(std::move(words), nullptr); }

Words PeelCommand(Words words, Words* assignments) {
  for (;;) {
    size_t before = words.size();
    words = DropAssignments(StripWrappersInto(std::move(words), assignments), assignments);
    // "A=1 env ls" needs two rounds: the first removes A=1, the second env, and a third finds
    // nothing to do.
    if (words.size() == before) return words;
  }
}

std::string FirstNonFlag(const Words& words) {
  for (const std::string& w : words) {
    if (!StartsWithDash(w)) return WordName(w);
  }
  return "";
}

// For "find . -exec /bin/rm x" and the marker "-exec" this gives "rm"; an empty result means the
// marker is absent or only flags follow it.
std::string FirstNonFlagAfter(const Words& words, std::string_view marker) {
  auto it = std::find(words.begin(), words.end(), marker);
  if (it == words.end()) return "";
  return FirstNonFlag(Words(it + 1, words.end()));
}

bool ContainsAny(const Words& words, std::initializer_list<std::string_view> flags) {
  for (const std::string& w : words) {
    for (std::string_view f : flags) {
      if (w == f || (platform::StartsWith(w, f) && w.size() > f.size() && w[f.size()] == '=')) {
        return true;
      }
    }
  }
  return false;
}

bool MatchesOption(std::string_view word, std::string_view flag) {
  if (word == flag) return true;
  if (platform::StartsWith(word, flag) && word.size() > flag.size() && word[flag.size()] == '=') {
    return true;
  }
  bool short_flag = flag.size() == 2 && flag[0] == '-' && flag[1] != '-';
  bool cluster = word.size() > 2 && word[0] == '-' && word[1] != '-';
  // A single-letter flag also matches inside a cluster: "-ni" matches "-i" here, though not in
  // ContainsAny. Longer flags such as "-exec" need the whole word or a "=" after it.
  return short_flag && cluster && word.find(flag[1], 1) != std::string_view::npos;
}

bool ContainsAnyOption(const Words& words, std::initializer_list<std::string_view> flags) {
  for (const std::string& w : words) {
    for (std::string_view f : flags) {
      if (MatchesOption(w, f)) return true;
    }
  }
  return false;
}

std::string AssignedName(std::string_view word) {
  // Stops at a subscript or plus too, so "A[0]=1" and "A+=x" both give "A".
  size_t end = word.find_first_of("=[+");
  if (end == std::string_view::npos || end == 0) return "";
  return std::string(word.substr(0, end));
}

bool VariableRunsPrograms(std::string_view name) {
  if (platform::StartsWith(name, "GIT_")) return true;
  // The length test keeps the subtraction from wrapping below zero; "PAGER" itself matches as well
  // as "MANPAGER".
  if (name.size() >= 5 && name.substr(name.size() - 5) == "PAGER") return true;
  return Listed(name,
                {"LD_PRELOAD", "LD_LIBRARY_PATH", "EDITOR", "VISUAL", "BASH_ENV", "ENV",
                 "PROMPT_COMMAND", "PATH", "PERL5OPT", "PYTHONSTARTUP", "NODE_OPTIONS", "IFS"});
}

std::vector<std::string> Unique(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& t : texts) {
    // insert reports false for a repeat, so the first copy keeps its place: a, b, a gives a, b.
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

}  // namespace audit
