/*
 * Judges a shell command by its text and produces a simplified form of it for later checks;
 * nothing is executed here. The root is resolved, heredocs are blanked, and the text is split into
 * parts that carry byte offsets. A series of passes then either rejects the command or records
 * ranges to be replaced by neutral text, and the last step applies them all. The passes share the
 * list of ranges and mostly skip parts already covered, so their order matters.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "devuvovidu/command_rules.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/patterns.h"
#include "internal/audit/words.h"
#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

// One replacement of the assessment form; it always covers whole parts.
struct Range {
  // Byte offsets into the command text, half-open: `end` is one past the last byte replaced.
  size_t start;
  size_t end;
  std::string replacement;
};

// realpath follows links and needs an existing path, so a missing folder gives false and leaves
// `out` alone.
bool Resolve(const std::string& folder, std::string* out) {
  char buf[PATH_MAX];
  if (::realpath(folder.c_str(), buf) == nullptr) return false;
  *out = buf;
  return true;
}

// These builtins run text that the checks do not see as commands, or change how bash reads later
// words, so CommandWords rejects them outright.
bool IsForbiddenCommand(std::string_view w) {
  return w == "." || w == "eval" || w == "exec" || w == "alias" || w == "shopt" || w == "enable" ||
         w == "source" || w == "unalias";
}

// After a change of folder, relative paths would no longer mean what they mean against the root,
// where the checks resolve them.
bool IsFolderCommand(std::string_view w) { return w == "cd" || w == "pushd" || w == "popd"; }

// Accepts the bare name or one of the two system folders in front: "/bin/ls" matches, "/tmp/ls"
// does not.
bool IsMetadataCommand(std::string_view w) {
  for (std::string_view prefix : {"", "/bin/", "/usr/bin/"}) {
    if (w.size() < prefix.size() || w.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = w.substr(prefix.size());
    if (rest == "ls" || rest == "stat" || rest == "test" || rest == "[") return true;
  }
  return false;
}

// A word whose unquoted text holds one of these stays quoted in the
// assessment form. "#" is among them: unquoted it would start a comment and
// hide the rest of the line from the audit ("find . '#' -delete").
bool KeepsQuotes(std::string_view word) {
  return word.find_first_of(" \t\n|&;<>$`\\\"'(){}*?[]#") != std::string_view::npos;
}

// A path that ends in a slash gives an empty element, so "x/.env.example/" does not count as the
// template file.
std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True for a word that the later checks must see as written: a piece of it
// is "..", a protected name (.git, .quarnel, .env, credentials) or holds a
// glob character, which bash expands to names SafePath never saw.
bool KeptForLaterChecks(std::string_view path) {
  return path.find_first_of("*?[") != std::string_view::npos || workerProtectedPath(path);
}

class Assessment {
 public:
  Assessment(std::string root, std::string command, std::vector<ShellPart> parts)
      : root_(std::move(root)), command_(std::move(command)), parts_(std::move(parts)) {}

  // The leading cd is recorded first, so that CommandWords can let it pass. Redirects come before
  // previews, which are judged without them. Quotes are stripped last, from words that no other
  // rule has claimed. `form` is written only once everything has succeeded.
  bool Run(std::string* form) {
    LeadingChangeOfFolder();
    if (!Redirects()) return false;
    PreviewRequests();
    EnvironmentTemplateCopies();
    TemplateAndMetadataArguments();
    if (!CommandWords()) return false;
    DataWords();
    QuotedWords();
    return Apply(form);
  }

 private:
  std::string_view Text(size_t i) const {
    return std::string_view(command_).substr(parts_[i].start, parts_[i].end - parts_[i].start);
  }
  // Text is the part as written, Word its value as the shell reads it. Rules match on Word so that
  // quoting a name does not hide it.
  std::string Word(size_t i) const { return workerShellWord(Text(i)); }
  // Redirect operators are deliberately not separators: they belong to the command around them and
  // do not start a new one.
  bool IsSeparator(size_t i) const {
    if (!parts_[i].is_operator) return false;
    std::string_view t = Text(i);
    return t == "&&" || t == "||" || t == ";" || t == "|" || t == "\n";
  }
  bool AtCommandPosition(size_t i) const { return i == 0 || IsSeparator(i - 1); }
  bool InsideRange(size_t i) const {
    for (const Range& r : ranges_) {
      if (r.start <= parts_[i].start && r.end >= parts_[i].end) return true;
    }
    return false;
  }
  // Takes part indexes, both inclusive, and stores byte offsets. In "cd /p && ls", parts 0 to 2
  // become bytes 0 to 8.
  void Record(size_t from, size_t to, std::string replacement) {
    ranges_.push_back({parts_[from].start, parts_[to].end, std::move(replacement)});
  }

  // "cd <root> &&" at the start changes nothing.
  void LeadingChangeOfFolder() {
    if (parts_.size() < 3 || Word(0) != "cd" || !parts_[2].is_operator || Text(2) != "&&") return;
    std::string folder = Word(1);
    // A relative folder is taken from the project root, not from the folder of this process.
    if (folder.empty() || folder.front() != '/') folder = platform::JoinPath(root_, folder);
    std::string a, b;
    // Both sides are resolved, so "." or a link to the root also matches. Any other folder stays
    // unrecorded, and CommandWords then rejects the command.
    if (Resolve(root_, &a) && Resolve(folder, &b) && a == b) Record(0, 2, " ");
  }

  bool Redirects() {
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (!parts_[i].is_operator) continue;
      std::string_view op = Text(i);
      if (op != ">" && op != ">>" && op != ">&" && op != "&>") continue;
      // A redirect with no word after it cannot be judged, so the whole command is rejected.
      if (i + 1 >= parts_.size() || parts_[i + 1].is_operator) return false;
      std::string target = Word(i + 1);
      if (op == ">&") {
        // Only ">&1" and ">&2" pass; any other target of this operator, a file name included, is
        // rejected.
        if (target != "1" && target != "2") return false;
      } else if (!localWorkerOutput(root_, target)) {
        return false;
      } else if (target != "/dev/null" && target != "/dev/stdout" && target != "/dev/stderr") {
        writes_files_ = true;
      }
      size_t from = i;
      // Digits that touch the operator are its descriptor and go with it: "make 2>&1" leaves
      // "make". In "echo 2 >log" the space makes the 2 an argument, which stays.
      if (i > 0 && !parts_[i - 1].is_operator && parts_[i - 1].end == parts_[i].start &&
          RE2::FullMatch(Text(i - 1), DigitsPattern())) {
        from = i - 1;
      }
      Record(from, i + 1, " ");
      ++i;
    }
    return true;
  }

  void PreviewRequests() {
    size_t begin = 0;
    // Runs one step past the last part to close the final segment, which has no separator after
    // it.
    for (size_t i = 0; i <= parts_.size(); ++i) {
      if (i < parts_.size() && !IsSeparator(i)) continue;
      if (i > begin) PreviewSegment(begin, i - 1);
      begin = i + 1;
    }
  }

  // Parts already covered, such as accepted redirects, are left out of the words, so the request
  // is judged as if it stood alone.
  void PreviewSegment(size_t first, size_t last) {
    std::vector<std::string> words;
    for (size_t i = first; i <= last; ++i) {
      if (!InsideRange(i)) words.push_back(Word(i));
    }
    if (!localPreviewRequest(words)) return;
    const size_t start = parts_[first].start, end = parts_[last].end;
    // The new range covers the whole segment, so ranges inside it must go. Apply works from the
    // end and would take an inner range first, then skip the enclosing one as overlapping. Ranges
    // that merely touch the segment are kept.
    std::erase_if(ranges_, [&](const Range& r) { return !(r.end <= start || r.start >= end); });
    Record(first, last, "true");
  }

  // "cp [-n] [--] .env.example .env" while the project has its template and
  // no .env yet.
  void EnvironmentTemplateCopies() {
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (Word(i) != "cp") continue;
      // The copy must be a whole command: not fed by a pipe here, and with no further operand,
      // redirect or pipe after its two names below. A copy that fails any condition keeps its text
      // for the later checks.
      if (i > 0 && (!IsSeparator(i - 1) || Text(i - 1) == "|")) continue;
      size_t j = i + 1;
      bool no_clobber = false;
      if (j < parts_.size() && Text(j) == "-n") {
        no_clobber = true;
        ++j;
      }
      if (j < parts_.size() && Text(j) == "--") ++j;
      if (j + 1 >= parts_.size() || Word(j) != ".env.example" || Word(j + 1) != ".env") continue;
      if (j + 2 < parts_.size() && (!IsSeparator(j + 2) || Text(j + 2) == "|")) continue;
      platform::Result<std::string> source = SafeWorkerPath(root_, ".env.example");
      struct stat st;
      if (!source.ok() || ::stat(source->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string env = platform::JoinPath(root_, ".env");
      // lstat does not follow links, so a link named .env counts as present even when its target
      // is missing. An existing regular file is accepted only with -n, which makes cp leave it
      // alone. An error other than ENOENT leaves it unknown whether the file exists, so the copy
      // is not accepted.
      if (::lstat(env.c_str(), &st) == 0) {
        if (!no_clobber || !S_ISREG(st.st_mode)) continue;
      } else if (errno != ENOENT) {
        continue;
      }
      Record(i, j + 1, "true");
    }
  }

  void TemplateAndMetadataArguments() {
    bool metadata = false;
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (IsSeparator(i)) {
        metadata = false;
        continue;
      }
      if (AtCommandPosition(i)) {
        // Holds for the rest of the segment and is cleared at the next separator.
        metadata = IsMetadataCommand(Word(i));
        continue;
      }
      if (InsideRange(i)) continue;
      std::string word = Word(i);
      // bash resolves "out/.." through the link "out", not lexically, and
      // the team and repository folders stay in sight of the later checks.
      if (KeptForLaterChecks(word)) continue;
      // Words with "=" are left alone because the last element can mislead: "if=a/.env.example"
      // ends in the template's name but is no plain path.
      if (word.find('=') == std::string::npos && LastElement(word) == ".env.example") {
        platform::Result<std::string> path = SafeWorkerPath(root_, word);
        // The name is tested again on the returned path, which may differ from the one written.
        if (path.ok() && LastElement(*path) == ".env.example") {
          Record(i, i, "worker-env-template");
          continue;
        }
      }
      // Options stay visible to the later checks. A plain argument turns neutral only if SafePath
      // accepts it and it is no secret path, since these commands report on files by name.
      if (metadata && !word.empty() && word.front() != '-') {
        platform::Result<std::string> path = SafePath(root_, word);
        if (path.ok() && !workerSecretPath(root_, *path)) Record(i, i, "worker-local-metadata");
      }
    }
  }

  // Forbidden commands are rejected even inside a recorded range. A change of folder passes only
  // when a range covers it, as the leading cd to the root does.
  bool CommandWords() const {
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (!AtCommandPosition(i)) continue;
      std::string word = Word(i);
      if (IsForbiddenCommand(word)) return false;
      if (IsFolderCommand(word) && !InsideRange(i)) return false;
    }
    return true;
  }

  // Messages, test-name filters and search patterns are no paths: they read
  // as a neutral word, unless an unquoted glob makes bash expand them.
  void DataWords() {
    size_t begin = 0;
    for (size_t i = 0; i <= parts_.size(); ++i) {
      if (i < parts_.size() && !IsSeparator(i)) continue;
      std::vector<size_t> at;
      std::vector<std::string> words;
      for (size_t k = begin; k < i; ++k) {
        if (parts_[k].is_operator || InsideRange(k)) continue;
        at.push_back(k);
        words.push_back(Word(k));
      }
      begin = i + 1;
      const std::vector<std::string> command = audit::PeelCommand(words);
      // PeelCommand may drop words from the front, and the offset maps the rest back to their
      // parts. With six words and a command of four, the offset is 2 and data[3] belongs to at[5].
      // `data` must not be longer than `command`, or `at` would be read past its end.
      const size_t offset = words.size() - command.size();
      const std::vector<bool> data = workerDataWords(command);
      for (size_t k = 0; k < data.size(); ++k) {
        if (data[k] && !HasUnquotedGlob(Text(at[offset + k]))) {
          Record(at[offset + k], at[offset + k], std::string(kWorkerDataWord));
        }
      }
    }
  }

  // Needs the raw text, because Word no longer tells quoted characters from bare ones: a* counts
  // as a glob, 'a*' does not.
  static bool HasUnquotedGlob(std::string_view word) {
    WorkerWord w = workerShellWordQuoting(word);
    for (size_t i = 0; i < w.text.size(); ++i) {
      if (!w.literal[i] && (w.text[i] == '*' || w.text[i] == '?' || w.text[i] == '[')) return true;
    }
    return false;
  }

  void QuotedWords() {
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (InsideRange(i)) continue;
      std::string word = Word(i);
      // A difference from the raw text means that quotes or escapes were used. "src" in quotes
      // becomes plain src, while 'a b' stays, as it would split in two. An empty word keeps its
      // quotes, or the argument would vanish.
      if (word != Text(i) && !word.empty() && !KeepsQuotes(word)) Record(i, i, word);
    }
  }

  bool Apply(std::string* form) {
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    std::string out = command_;
    size_t limit = out.size();
    // Replacing from the end backwards keeps the offsets of earlier ranges valid, although
    // replacements differ in length from what they cover.
    for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
      if (it->end > limit) continue;  // overlaps a later range; the rules never make one
      out.replace(it->start, it->end - it->start, it->replacement);
      limit = it->start;
    }
    std::string trimmed(platform::TrimSpace(out));
    // A command that was nothing but a redirect shrinks to blanks and is rejected, as there is
    // nothing left to assess.
    if (trimmed.empty()) return false;
    *form = std::move(trimmed);
    return true;
  }

  std::string root_;
  std::string command_;
  std::vector<ShellPart> parts_;
  std::vector<Range> ranges_;
  // Set by Redirects only; a command that writes files through its own arguments leaves it false.
  bool writes_files_ = false;

 public:
  bool writes_files() const { return writes_files_; }
};

}  // namespace

// Both outputs may be null and are written only on success, so after false the caller's values are
// unchanged.
bool workerAutoCommand(std::string_view root, std::string_view command, std::string* form,
                       bool* writes_files) {
  std::string resolved;
  if (!Resolve(std::string(root), &resolved)) return false;
  std::string blanked;
  // Heredocs are blanked before the split, so that their bodies are not read as commands.
  if (!workerLiteralHeredocs(resolved, command, &blanked)) return false;
  std::vector<ShellPart> parts;
  if (!workerShellParts(blanked, &parts)) return false;
  // The offsets in `parts` refer to the blanked text, so that string goes in with them and not the
  // original command.
  Assessment assessment(resolved, std::move(blanked), std::move(parts));
  std::string out;
  if (!assessment.Run(&out)) return false;
  if (form != nullptr) *form = std::move(out);
  if (writes_files != nullptr) *writes_files = assessment.writes_files();
  return true;
}

}  // namespace devuvovidu
