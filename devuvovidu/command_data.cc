// The words of a command that its program reads as data, never as a path:
// messages, test-name filters and search patterns (command_rules.h).
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/command_rules.h"

namespace devuvovidu {
namespace {

using Names = std::vector<std::string_view>;

bool In(std::string_view word, const Names& set) {
  for (std::string_view s : set) {
    if (word == s) return true;
  }
  return false;
}

// The options of one program: flags, options with a value that is judged as
// usual (a path, a number), and options whose value is data. Long options
// take their value after "=" or as the next word; short ones attached or as
// the next word, and may be clustered ("-am msg").
struct OptionTable {
  std::string_view short_flags;
  std::string_view short_values;
  std::string_view short_data;
  Names long_flags;
  Names long_values;
  Names long_data;
};

// The outcome of reading the options of a command from `from` on.
struct Parsed {
  bool understood = true;  // false: a word was not understood
  std::vector<size_t> operands;
  bool data_option_seen = false;
  std::string short_seen;              // every short option met
  std::vector<std::string> long_seen;  // every long option met, without its value
};

// Reads every word from `from` on. On a word it does not understand, stops
// there with `understood` false; the marks made before it stand, as each
// word's meaning depends only on the words before it.
Parsed ReadOptions(const std::vector<std::string>& words, size_t from, const OptionTable& t,
                   std::vector<bool>* data) {
  Parsed p;
  bool options = true;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!options || w.size() < 2 || w[0] != '-') {
      p.operands.push_back(i);
      continue;
    }
    if (w == "--") {
      options = false;
      continue;
    }
    if (w[1] == '-') {
      const size_t eq = w.find('=');
      const std::string_view name = std::string_view(w).substr(0, eq);
      const bool is_data = In(name, t.long_data);
      p.long_seen.emplace_back(name);
      // "--color" alone or with its optional value.
      const bool optional_value = name == "--color" || name == "--colour";
      if (In(name, t.long_flags) && (eq == std::string::npos || optional_value)) continue;
      if (!is_data && !In(name, t.long_values)) {
        p.understood = false;
        return p;
      }
      if (is_data) p.data_option_seen = true;
      if (eq != std::string::npos) {
        if (is_data) (*data)[i] = true;
        continue;
      }
      if (i + 1 >= words.size()) continue;
      ++i;
      if (is_data) (*data)[i] = true;
      continue;
    }
    // A cluster of short options.
    for (size_t j = 1; j < w.size(); ++j) {
      const char c = w[j];
      p.short_seen.push_back(c);
      if (t.short_flags.find(c) != std::string_view::npos) continue;
      const bool is_data = t.short_data.find(c) != std::string_view::npos;
      if (!is_data && t.short_values.find(c) == std::string_view::npos) {
        p.understood = false;
        return p;
      }
      if (is_data) p.data_option_seen = true;
      if (j + 1 < w.size()) {
        if (is_data) (*data)[i] = true;  // "-mfix", "-rne/api": the rest is the value
      } else if (i + 1 < words.size()) {
        ++i;
        if (is_data) (*data)[i] = true;
      }
      break;
    }
  }
  return p;
}

void GitData(const std::vector<std::string>& words, std::vector<bool>* data) {
  size_t sub = 1;
  if (sub < words.size() && words[sub] == "--no-pager") ++sub;
  if (sub >= words.size()) return;
  const std::string& name = words[sub];
  if (name == "commit") {
    static const OptionTable& kCommit = *new OptionTable{
        "aqvnseiopz",
        "cCFt",
        "m",
        {"--all",
         "--quiet",
         "--verbose",
         "--no-verify",
         "--verify",
         "--signoff",
         "--edit",
         "--no-edit",
         "--include",
         "--only",
         "--patch",
         "--amend",
         "--allow-empty",
         "--allow-empty-message",
         "--no-status",
         "--status",
         "--dry-run",
         "--short",
         "--branch",
         "--porcelain",
         "--long",
         "--null",
         "--reset-author",
         "--no-gpg-sign",
         "--no-post-rewrite"},
        {"--author", "--date", "--cleanup", "--fixup", "--squash", "--trailer", "--file",
         "--template", "--reuse-message", "--reedit-message", "--pathspec-from-file"},
        {"--message"}};
    ReadOptions(words, sub + 1, kCommit, data);
  } else if (name == "tag") {
    static const OptionTable& kTag = *new OptionTable{
        "asfdvl",
        "uF",
        "m",
        {"--annotate", "--sign", "--no-sign", "--force", "--delete", "--verify", "--list"},
        {"--local-user", "--file", "--cleanup", "--sort", "--format", "--contains", "--no-contains",
         "--merged", "--no-merged", "--points-at"},
        {"--message"}};
    ReadOptions(words, sub + 1, kTag, data);
  } else if (name == "stash") {
    size_t from = sub + 1;
    if (from < words.size() && words[from] == "push") ++from;
    if (from < words.size() && words[from].rfind("-", 0) != 0 && from == sub + 1) return;
    static const OptionTable& kStash =
        *new OptionTable{"pkuaqS",
                         "",
                         "m",
                         {"--patch", "--keep-index", "--no-keep-index", "--include-untracked",
                          "--all", "--quiet", "--staged"},
                         {"--pathspec-from-file"},
                         {"--message"}};
    ReadOptions(words, from, kStash, data);
  } else if (name == "log" || name == "shortlog") {
    static const OptionTable& kLog =
        *new OptionTable{"piEFP",
                         "nSG",
                         "",
                         {"--oneline",
                          "--stat",
                          "--shortstat",
                          "--numstat",
                          "--graph",
                          "--all",
                          "--patch",
                          "--decorate",
                          "--no-decorate",
                          "--no-merges",
                          "--merges",
                          "--reverse",
                          "--regexp-ignore-case",
                          "--all-match",
                          "--invert-grep",
                          "--extended-regexp",
                          "--fixed-strings",
                          "--perl-regexp",
                          "--name-only",
                          "--name-status",
                          "--first-parent",
                          "--abbrev-commit",
                          "--follow",
                          "--date-order",
                          "--topo-order",
                          "--no-color",
                          "--summary",
                          "--numbered",
                          "--email"},
                         {"--max-count", "--author", "--committer", "--since", "--until", "--after",
                          "--before", "--skip", "--format", "--pretty", "--date"},
                         {"--grep", "--grep-reflog"}};
    ReadOptions(words, sub + 1, kLog, data);
  }
}

// Whether the options of grep or rg give the pattern themselves (-e, -f,
// --regexp, --file), so that every operand is a file.
bool PatternGiven(const Parsed& p) {
  if (p.data_option_seen || p.short_seen.find('f') != std::string::npos) return true;
  for (const std::string& option : p.long_seen) {
    if (option == "--file") return true;
  }
  return false;
}

void MarkFirstOperand(const Parsed& p, std::vector<bool>* data) {
  if (!p.operands.empty()) (*data)[p.operands[0]] = true;
}

// grep, egrep and fgrep: the values of -e and --regexp, or else the first
// operand. GNU grep reads options after operands too, so every word must be
// understood before the first operand counts as the pattern.
void GrepData(const std::vector<std::string>& words, std::vector<bool>* data) {
  static const OptionTable& kGrep =
      *new OptionTable{"abcEFGHhIiLlnoPqRrsTUuVvwxyZz0123456789",
                       "ABCDdfm",
                       "e",
                       {"--extended-regexp",
                        "--fixed-strings",
                        "--basic-regexp",
                        "--perl-regexp",
                        "--ignore-case",
                        "--no-ignore-case",
                        "--word-regexp",
                        "--line-regexp",
                        "--null-data",
                        "--no-messages",
                        "--invert-match",
                        "--byte-offset",
                        "--line-number",
                        "--no-line-number",
                        "--line-buffered",
                        "--with-filename",
                        "--no-filename",
                        "--only-matching",
                        "--quiet",
                        "--silent",
                        "--binary",
                        "--text",
                        "--files-without-match",
                        "--files-with-matches",
                        "--count",
                        "--initial-tab",
                        "--null",
                        "--recursive",
                        "--dereference-recursive",
                        "--color",
                        "--colour"},
                       {"--file", "--max-count", "--after-context", "--before-context", "--context",
                        "--label", "--binary-files", "--devices", "--directories", "--exclude",
                        "--exclude-from", "--exclude-dir", "--include", "--group-separator"},
                       {"--regexp"}};
  std::vector<bool> marks(words.size(), false);
  Parsed p = ReadOptions(words, 1, kGrep, &marks);
  if (!p.understood) return;
  *data = marks;
  if (!PatternGiven(p)) MarkFirstOperand(p, data);
}

// rg: as grep, with its own options; "--files" lists files and has no
// pattern.
void RipgrepData(const std::vector<std::string>& words, std::vector<bool>* data) {
  static const OptionTable& kRipgrep = *new OptionTable{
      "abcFHhIiLlNnopqSsUuvwxz0.",
      "ABCEfgjMmrtTd",
      "e",
      {"--files",
       "--hidden",
       "--no-ignore",
       "--no-ignore-vcs",
       "--files-with-matches",
       "--files-without-match",
       "--count",
       "--count-matches",
       "--fixed-strings",
       "--smart-case",
       "--ignore-case",
       "--case-sensitive",
       "--line-number",
       "--no-line-number",
       "--word-regexp",
       "--line-regexp",
       "--json",
       "--vimgrep",
       "--no-heading",
       "--heading",
       "--follow",
       "--multiline",
       "--stats",
       "--invert-match",
       "--only-matching",
       "--with-filename",
       "--no-filename",
       "--text",
       "--no-messages",
       "--pretty",
       "--column",
       "--trim",
       "--null",
       "--search-zip",
       "--unrestricted",
       "--no-config"},
      {"--file", "--glob", "--iglob", "--type", "--type-not", "--max-count", "--context",
       "--after-context", "--before-context", "--max-depth", "--replace", "--color", "--colors",
       "--encoding", "--sort", "--sortr", "--max-columns", "--threads", "--max-filesize"},
      {"--regexp"}};
  std::vector<bool> marks(words.size(), false);
  Parsed p = ReadOptions(words, 1, kRipgrep, &marks);
  if (!p.understood) return;
  *data = marks;
  bool listing = false;
  for (const std::string& option : p.long_seen) listing = listing || option == "--files";
  if (!listing && !PatternGiven(p)) MarkFirstOperand(p, data);
}

// jest, vitest, mocha and "playwright test" started directly or through a
// package runner: the value of the test-name filter. Every option before it
// must be a known flag or carry its value after "=", so that the filter's
// option is no value of another.
void TestRunnerData(const std::vector<std::string>& words, std::vector<bool>* data) {
  size_t at = 0;
  if (In(words[0], {"npx", "bunx"})) {
    at = 1;
  } else if (In(words[0], {"yarn", "pnpm"})) {
    at = words.size() > 1 && words[1] == "exec" ? 2 : 1;
  }
  if (at >= words.size()) return;
  std::string_view runner = words[at];
  if (size_t slash = runner.rfind('/'); slash != std::string_view::npos) {
    runner.remove_prefix(slash + 1);
  }
  Names filters;
  Names flags;
  size_t from = at + 1;
  if (runner == "jest" || runner == "vitest") {
    filters = {"-t", "--testNamePattern", "--test-name-pattern"};
    flags = {"--ci",         "--coverage",          "--runInBand",
             "-i",           "--verbose",           "--silent",
             "--watch",      "--watchAll",          "--passWithNoTests",
             "--no-cache",   "--detectOpenHandles", "--forceExit",
             "-u",           "--updateSnapshot",    "--run",
             "--no-coverage"};
    if (runner == "vitest" && from < words.size() && In(words[from], {"run", "watch"})) ++from;
  } else if (runner == "mocha") {
    filters = {"-g", "--grep", "--fgrep"};
    flags = {"--recursive", "--exit", "--bail", "-b", "--parallel", "--invert", "-i"};
  } else if (runner == "playwright" && from < words.size() && words[from] == "test") {
    ++from;
    filters = {"-g", "--grep", "--grep-invert", "-gv"};
    flags = {"--headed",
             "--debug",
             "--ui",
             "-x",
             "--list",
             "--quiet",
             "--forbid-only",
             "--fully-parallel",
             "--pass-with-no-tests",
             "--update-snapshots",
             "-u"};
  } else {
    return;
  }
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return;
    if (w.empty() || w[0] != '-') continue;  // a test path, judged as usual
    const size_t eq = w.find('=');
    const std::string_view name = std::string_view(w).substr(0, eq);
    if (In(name, filters)) {
      if (eq != std::string::npos) {
        (*data)[i] = true;
      } else if (i + 1 < words.size()) {
        (*data)[++i] = true;
      }
      continue;
    }
    if (eq != std::string::npos && name.size() > 2 && name[1] == '-') continue;
    if (In(w, flags)) continue;
    return;  // an option that may take the next word
  }
}

}  // namespace

std::vector<bool> workerDataWords(const std::vector<std::string>& words) {
  std::vector<bool> data(words.size(), false);
  if (words.empty()) return data;
  std::string_view name = words[0];
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name == "git") {
    GitData(words, &data);
  } else if (name == "grep" || name == "egrep" || name == "fgrep") {
    GrepData(words, &data);
  } else if (name == "rg") {
    RipgrepData(words, &data);
  } else {
    std::vector<std::string> runner = words;
    runner[0] = std::string(name);
    TestRunnerData(runner, &data);
  }
  return data;
}

}  // namespace devuvovidu
