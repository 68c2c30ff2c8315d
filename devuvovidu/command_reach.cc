// Whether the words of an assessment form stay inside the project folder,
// judged as bash will pass them on: after quote removal, with every unquoted
// glob counted as each name it could match, and with the values inside a
// word (after "=", ":", ",", "@", an attached short option, ...) judged as
// paths of their own.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/command_rules.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/project_command.h"
#include "internal/audit/words.h"
#include "platform/credential_paths.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/url.h"

namespace devuvovidu {
namespace {

using BashWord = WorkerWord;

bool IsGlobByte(char c) { return c == '*' || c == '?' || c == '['; }

// An unquoted "*" or "?", or an unquoted "[" that an unquoted "]" closes
// within the same path piece ("[" alone is the test command's name).
bool HasGlob(const BashWord& w, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (w.literal[i]) continue;
    const char c = w.text[i];
    if (c == '*' || c == '?') return true;
    if (c != '[') continue;
    for (size_t j = i + 2; j < to && w.text[j] != '/'; ++j) {
      if (w.text[j] == ']' && !w.literal[j]) return true;
    }
  }
  return false;
}

// Bytes after which a program may read the rest of a word as a value of its
// own: "--out=/x", "a:/x", "x,/y", "@/x", "a b" inside a quoted word, and
// the punctuation of scripts handed to another interpreter.
bool IsValueBreak(char c) {
  return c != '\0' && std::strchr(" \t\n=:,@;|&<>(){}'\"`$!", c) != nullptr;
}

// One token of a glob piece.
struct GlobToken {
  enum Kind { kByte, kAny, kStar, kSet } kind;
  char byte = 0;
  bool set[256] = {};
};

std::vector<GlobToken> ParseGlob(const BashWord& w, size_t from, size_t to) {
  std::vector<GlobToken> tokens;
  size_t i = from;
  while (i < to) {
    const char c = w.text[i];
    GlobToken t{GlobToken::kByte};
    if (!w.literal[i] && c == '*') {
      t.kind = GlobToken::kStar;
      ++i;
    } else if (!w.literal[i] && c == '?') {
      t.kind = GlobToken::kAny;
      ++i;
    } else if (!w.literal[i] && c == '[') {
      // A bracket expression when an unquoted "]" closes it; its members are
      // counted generously (classes and ranges match every byte they might).
      size_t j = i + 1;
      bool negate = false;
      if (j < to && (w.text[j] == '!' || w.text[j] == '^') && !w.literal[j]) {
        negate = true;
        ++j;
      }
      size_t close = j < to && w.text[j] == ']' ? j + 1 : j;
      while (close < to && !(w.text[close] == ']' && !w.literal[close])) {
        if (w.text[close] == '[' && close + 1 < to && w.text[close + 1] == ':') {
          size_t end = w.text.find(":]", close + 2);
          if (end != std::string::npos && end + 2 <= to) {
            close = end + 2;
            continue;
          }
        }
        ++close;
      }
      if (close >= to) {
        t.byte = c;
        ++i;
        tokens.push_back(t);
        continue;
      }
      t.kind = GlobToken::kSet;
      bool members[256] = {};
      for (size_t k = j; k < close; ++k) {
        const unsigned char m = static_cast<unsigned char>(w.text[k]);
        if (m == '[' && k + 1 < close && w.text[k + 1] == ':') {
          std::fill(std::begin(members), std::end(members), true);
          break;
        }
        if (k + 2 < close && w.text[k + 1] == '-') {
          const unsigned char hi = static_cast<unsigned char>(w.text[k + 2]);
          for (unsigned v = m; v <= hi; ++v) members[v] = true;
          k += 2;
          continue;
        }
        members[m] = true;
      }
      for (int v = 0; v < 256; ++v) t.set[v] = negate ? !members[v] : members[v];
      i = close + 1;
    } else {
      t.byte = c;
      ++i;
    }
    tokens.push_back(t);
  }
  return tokens;
}

bool TokenMatches(const GlobToken& t, char c) {
  const unsigned char lower =
      static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
  const unsigned char upper =
      static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
  switch (t.kind) {
    case GlobToken::kByte:
      return std::tolower(static_cast<unsigned char>(t.byte)) == lower;
    case GlobToken::kAny:
    case GlobToken::kStar:
      return true;
    case GlobToken::kSet:
      return t.set[lower] || t.set[upper];
  }
  return false;
}

// Whether the tokens from `ti` can match `name` from `ni` (ignoring case).
// With `prefix` set, reaching the end of the name is enough: the rest of the
// glob can always match some further text. A leading "." must be matched by
// a literal dot, as in bash, unless `dot_glob`.
class GlobMatcher {
 public:
  GlobMatcher(const std::vector<GlobToken>& tokens, std::string_view name, bool prefix,
              bool dot_glob)
      : tokens_(tokens),
        name_(name),
        prefix_(prefix),
        dot_glob_(dot_glob),
        seen_((tokens.size() + 1) * (name.size() + 1), false) {}

  bool Match(size_t ti, size_t ni) {
    if (ni == name_.size() && prefix_) return true;
    if (ti == tokens_.size()) return ni == name_.size();
    const size_t key = ti * (name_.size() + 1) + ni;
    if (seen_[key]) return false;
    seen_[key] = true;
    const GlobToken& t = tokens_[ti];
    const bool guarded_dot = ni == 0 && !dot_glob_ && !name_.empty() && name_[0] == '.';
    if (t.kind == GlobToken::kStar) {
      if (Match(ti + 1, ni)) return true;
      if (ni < name_.size() && !guarded_dot) return Match(ti, ni + 1);
      return false;
    }
    if (ni == name_.size()) return false;
    if (guarded_dot && t.kind != GlobToken::kByte) return false;
    return TokenMatches(t, name_[ni]) && Match(ti + 1, ni + 1);
  }

 private:
  const std::vector<GlobToken>& tokens_;
  std::string_view name_;
  bool prefix_;
  bool dot_glob_;
  std::vector<bool> seen_;
};

// Names that a command run unasked never touches besides those of the
// credential list, in any letter case: repository and team metadata,
// environment files and the system's password files.
constexpr std::string_view kMetadataNames[] = {"..",   ".git",   ".quarnel",
                                               ".env", "shadow", "sudoers"};

// The credential list split for globs: its one-piece names, and the entries
// of several pieces (".config/gh"), each as its pieces.
struct CredentialGlobNames {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> runs;
};

const CredentialGlobNames& CredentialNamesForGlobs() {
  static const CredentialGlobNames* table = [] {
    auto* t = new CredentialGlobNames;
    for (const platform::CredentialPath& entry : platform::CredentialPaths()) {
      if (!entry.path.empty() && entry.path[0] == '/') continue;  // pieces say enough
      std::vector<std::string> pieces = platform::Split(entry.path, "/");
      if (pieces.size() == 1) {
        t->names.push_back(platform::ToLowerASCII(pieces[0]));
      } else {
        for (std::string& piece : pieces) piece = platform::ToLowerASCII(piece);
        t->runs.push_back(std::move(pieces));
      }
    }
    return t;
  }();
  return *table;
}

[[maybe_unused]] const bool kCredentialNamesReady = (CredentialNamesForGlobs(), true);

bool GlobCanMatchProtected(const BashWord& w, size_t from, size_t to, bool dot_glob) {
  if (to - from > 1024) return true;
  std::vector<GlobToken> tokens = ParseGlob(w, from, to);
  for (std::string_view name : kMetadataNames) {
    if (GlobMatcher(tokens, name, false, dot_glob).Match(0, 0)) return true;
  }
  for (const std::string& name : CredentialNamesForGlobs().names) {
    if (GlobMatcher(tokens, name, false, dot_glob).Match(0, 0)) return true;
  }
  // A glob without a leading dot matches "id_rsa" and friends only as
  // exact names: "*.js" would otherwise count as a key's name.
  if (GlobMatcher(tokens, ".env", true, dot_glob).Match(0, 0)) return true;
  return false;
}

// Whether consecutive pieces of the word between `s` and `e`, globs among
// them, can spell an entry of several pieces (".config/g*" reaches
// .config/gh).
bool GlobRunCanMatchCredential(const BashWord& w, size_t s, size_t e, bool dot_glob) {
  std::vector<std::pair<size_t, size_t>> pieces;
  for (size_t i = s; i <= e;) {
    size_t sep = i;
    while (sep < e && w.text[sep] != '/' && w.text[sep] != '\\') ++sep;
    if (sep > i) pieces.emplace_back(i, sep);
    i = sep + 1;
  }
  auto piece_matches = [&](const std::pair<size_t, size_t>& piece, const std::string& name) {
    if (HasGlob(w, piece.first, piece.second)) {
      if (piece.second - piece.first > 1024) return true;
      return GlobMatcher(ParseGlob(w, piece.first, piece.second), name, false, dot_glob)
          .Match(0, 0);
    }
    return platform::EqualFoldASCII(
        std::string_view(w.text).substr(piece.first, piece.second - piece.first), name);
  };
  for (const std::vector<std::string>& run : CredentialNamesForGlobs().runs) {
    for (size_t i = 0; i + run.size() <= pieces.size(); ++i) {
      size_t k = 0;
      while (k < run.size() && piece_matches(pieces[i + k], run[k])) ++k;
      if (k == run.size()) return true;
    }
  }
  return false;
}

// Resolves the links of a folder; false when it cannot be resolved.
bool ResolveFolder(const std::string& folder, std::string* out) {
  char buf[PATH_MAX];
  if (::realpath(folder.c_str(), buf) == nullptr) return false;
  *out = buf;
  return true;
}

// A confined, resolved path may be used unasked: nothing on its way below
// the root is a protected name (a link inside the project may lead into
// .git) and it is no secret folder of the program.
bool ResolvedPathAllowed(const std::string& root, const std::string& resolved) {
  std::string rel;
  if (!RelativeInside(root, CleanPath(resolved), &rel)) return false;
  if (rel != "." && workerProtectedPath(rel)) return false;
  return !workerSecretPath(root, resolved);
}

class WordJudge {
 public:
  WordJudge(std::string root, bool dot_glob) : root_(std::move(root)), dot_glob_(dot_glob) {}

  // After a command that may create or replace links, the paths that later
  // commands of the same line name cannot be judged by what is on disk now.
  // `words` are the command's own: the names it may create count as paths.
  void LinksMayChange(const std::vector<std::string>& words) {
    links_may_change_ = true;
    for (size_t k = 1; k < words.size(); ++k) {
      if (words[k].empty() || words[k][0] == '-') continue;
      new_names_.push_back(FirstPiece(words[k]));
    }
  }

  // Whether an unquoted glob is judged by the names it matches on disk now
  // (true) or by every name it could match (false, the default).
  void JudgeGlobsOnDisk(bool on_disk) { on_disk_ = on_disk; }

  // The names bash gives for the word now, relative ones relative to the
  // root, when its glob matches any; false when it matches none, when it
  // holds no glob, or when the names cannot be read.
  bool ExpandNow(const BashWord& w, std::vector<std::string>* names) const {
    if (!HasGlob(w, 0, w.text.size())) return false;
    names->clear();
    glob_t found{};
    if (::glob(DiskPattern(w, 0, w.text.size()).c_str(), GlobFlags(), nullptr, &found) != 0) {
      return false;
    }
    const std::string prefix = w.text[0] == '/' ? std::string() : root_ + "/";
    bool ok = found.gl_pathc <= 4096;
    for (size_t k = 0; ok && k < found.gl_pathc; ++k) {
      std::string_view name = found.gl_pathv[k];
      if (name.compare(0, prefix.size(), prefix) != 0) {
        ok = false;
      } else {
        names->emplace_back(name.substr(prefix.size()));
      }
    }
    ::globfree(&found);
    if (!ok) names->assign(1, std::string());  // no name is allowed
    return true;
  }

  bool Allowed(const BashWord& w) const {
    // bash passes the names a glob matches instead of the word; a word that
    // matches nothing reaches the program as written and is judged by every
    // name it could match.
    std::vector<std::string> names;
    if (on_disk_ && ExpandNow(w, &names)) {
      for (const std::string& name : names) {
        // A name that reads as an option ("--checkpoint-action=...") would
        // be a command line the rules never saw.
        if (name.empty() || name[0] == '-') return false;
        BashWord literal{name, std::vector<bool>(name.size(), true)};
        if (!Allowed(literal)) return false;
      }
      return true;
    }
    const std::string& t = w.text;
    std::vector<size_t> starts = {0};
    for (size_t i = 0; i < t.size(); ++i) {
      if (IsValueBreak(t[i])) starts.push_back(i + 1);
    }
    // An attached value of a short option: "-C/", "-xf/tmp/a", "-I../inc".
    if (t.size() > 2 && t[0] == '-' && t[1] != '-') {
      for (size_t k = 2; k <= t.size() && std::isalnum(static_cast<unsigned char>(t[k - 1])); ++k) {
        starts.push_back(k);
      }
    }
    // The word as a whole, so that a glob's brackets are read across the
    // value breaks inside them (".en[!x]", "[[:alpha:]]").
    if (!PiecesAllowed(w, 0, t.size(), nullptr)) return false;
    std::sort(starts.begin(), starts.end());
    size_t url_end = 0;  // values inside a URL are the URL's own
    for (size_t s : starts) {
      if (s < url_end) continue;
      if (s > 0 && s - 1 < url_end) continue;
      size_t e = s;
      while (e < t.size() && !IsValueBreak(t[e])) ++e;
      if (size_t end = UrlEnd(t, s); end > s) {
        if (!UrlAllowed(t.substr(s, end - s))) return false;
        url_end = end;
        continue;
      }
      if (e > s && !ValueAllowed(w, s, e)) return false;
    }
    return true;
  }

 private:
  // The end of a URL with a network scheme starting at `s`, or `s`.
  static size_t UrlEnd(const std::string& t, size_t s) {
    size_t i = s;
    if (i >= t.size() || !std::isalpha(static_cast<unsigned char>(t[i]))) return s;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' ||
                            t[i] == '-' || t[i] == '.')) {
      ++i;
    }
    if (t.compare(i, 3, "://") != 0) return s;
    if (platform::ToLowerASCII(t.substr(s, i - s)) == "file") return s;  // a local path
    while (i < t.size() && std::strchr(" \t\n'\"`<>|;&", t[i]) == nullptr) ++i;
    return i;
  }

  // A URL may be named unasked when it points at this machine.
  static bool UrlAllowed(const std::string& url) {
    platform::Result<platform::Url> parsed = platform::ParseUrl(url);
    if (!parsed.ok()) return false;
    if (parsed->user.has_value()) return false;
    const std::string host = platform::ToLowerASCII(parsed->Hostname());
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
  }

  // Every piece between separators: a parent step or a protected name,
  // literal or reachable by a glob, keeps the command from running unasked.
  // `glob_ends` receives the end of every piece that holds a glob.
  bool PiecesAllowed(const BashWord& w, size_t s, size_t e, std::vector<size_t>* glob_ends) const {
    size_t i = s;
    while (i <= e) {
      size_t sep = i;
      while (sep < e && w.text[sep] != '/' && w.text[sep] != '\\') ++sep;
      if (sep > i) {
        if (HasGlob(w, i, sep)) {
          if (GlobCanMatchProtected(w, i, sep, dot_glob_)) return false;
          if (glob_ends != nullptr) glob_ends->push_back(sep);
        } else if (workerProtectedName(std::string_view(w.text).substr(i, sep - i))) {
          return false;
        }
      }
      i = sep + 1;
    }
    if (HasGlob(w, s, e) && GlobRunCanMatchCredential(w, s, e, dot_glob_)) return false;
    return true;
  }

  bool ValueAllowed(const BashWord& w, size_t s, size_t e) const {
    std::string_view value = std::string_view(w.text).substr(s, e - s);
    if (value == "/dev/null" || value == "/dev/stdout" || value == "/dev/stderr") return true;
    std::vector<size_t> glob_ends;
    if (!PiecesAllowed(w, s, e, &glob_ends)) return false;
    // The literal part must stay inside the root, also through links.
    std::string literal(value);
    if (!glob_ends.empty()) {
      size_t first = glob_ends[0];
      while (first > s && w.text[first - 1] != '/' && w.text[first - 1] != '\\') --first;
      literal = w.text.substr(s, first - s);
    }
    if (literal.empty()) literal = ".";
    if (links_may_change_ && LooksLikePath(value)) return false;
    platform::Result<std::string> confined = SafePath(root_, literal);
    if (!confined.ok() || !ResolvedPathAllowed(root_, *confined)) return false;
    // Each folder a glob reaches now, and each name it matches, as well.
    for (size_t end : glob_ends) {
      if (!MatchesAllowed(w, s, end)) return false;
    }
    return true;
  }

  // The glob(3) pattern of the word's bytes [s, e), relative ones below the
  // root: the bytes that were quoted are escaped, so that only what bash
  // would expand is a pattern.
  std::string DiskPattern(const BashWord& w, size_t s, size_t e) const {
    std::string pattern;
    if (s >= w.text.size() || w.text[s] != '/') {
      for (char c : root_) {
        if (IsGlobByte(c) || c == ']' || c == '\\') pattern.push_back('\\');
        pattern.push_back(c);
      }
      pattern.push_back('/');
    }
    for (size_t i = s; i < e; ++i) {
      const char c = w.text[i];
      if (w.literal[i] && (IsGlobByte(c) || c == ']' || c == '\\')) pattern.push_back('\\');
      pattern.push_back(c);
    }
    return pattern;
  }

  int GlobFlags() const {
    int flags = GLOB_NOSORT;
#ifdef GLOB_PERIOD
    if (dot_glob_) flags |= GLOB_PERIOD;
#endif
    return flags;
  }

  bool MatchesAllowed(const BashWord& w, size_t s, size_t e) const {
    glob_t found{};
    const int rc = ::glob(DiskPattern(w, s, e).c_str(), GlobFlags(), nullptr, &found);
    bool allowed = rc == 0 || rc == GLOB_NOMATCH;
    if (rc == 0 && found.gl_pathc > 4096) allowed = false;
    for (size_t k = 0; allowed && rc == 0 && k < found.gl_pathc; ++k) {
      platform::Result<std::string> confined = SafePath(root_, found.gl_pathv[k]);
      allowed = confined.ok() && ResolvedPathAllowed(root_, *confined);
    }
    if (rc == 0) ::globfree(&found);
    return allowed;
  }

  static std::string FirstPiece(std::string_view path) {
    while (path.size() > 2 && path.substr(0, 2) == "./") path.remove_prefix(2);
    return std::string(path.substr(0, path.find_first_of("/\\")));
  }

  bool LooksLikePath(std::string_view value) const {
    if (value.find_first_of("/\\*?[") != std::string_view::npos) return true;
    for (const std::string& name : new_names_) {
      if (FirstPiece(value) == name) return true;
    }
    struct stat st;
    return ::lstat(platform::JoinPath(root_, value).c_str(), &st) == 0;
  }

  std::string root_;
  bool dot_glob_;
  bool on_disk_ = false;
  bool links_may_change_ = false;
  std::vector<std::string> new_names_;
};

// The words of one simple command of the form, after quote removal, and
// the number of the pipeline it belongs to (its commands run at once).
struct Segment {
  std::vector<BashWord> words;
  size_t pipeline = 0;
};

std::vector<Segment> Segments(std::string_view form, const std::vector<ShellPart>& parts) {
  std::vector<Segment> out(1);
  for (const ShellPart& part : parts) {
    std::string_view text = form.substr(part.start, part.end - part.start);
    if (part.is_operator) {
      if (text == "|" || text == ";" || text == "\n" || text == "&&" || text == "||") {
        const size_t pipeline = out.back().pipeline + (text == "|" ? 0 : 1);
        out.emplace_back();
        out.back().pipeline = pipeline;
      }
      continue;
    }
    out.back().words.push_back(workerShellWordQuoting(text));
  }
  return out;
}

// Commands that create no file and no link (so that the globs of the
// commands after them can be judged by what is on disk).
bool CreatesNothing(std::string_view name, const std::vector<std::string>& words) {
  static constexpr std::string_view kReaders[] = {
      "cat",      "ls",      "head",     "tail",     "wc",   "grep",  "egrep",
      "fgrep",    "echo",    "printf",   "pwd",      "true", "false", "test",
      "[",        "stat",    "file",     "diff",     "cmp",  "cut",   "tr",
      "basename", "dirname", "realpath", "readlink", "du",   "which", "sleep"};
  for (std::string_view reader : kReaders) {
    if (name == reader) return true;
  }
  if (name == "rg") {
    // --pre runs a program of the model's choosing on every file.
    for (const std::string& w : words) {
      if (w.rfind("--pre", 0) == 0) return false;
    }
    return true;
  }
  // Not git grep: its -O opens the matches in a program of the model's choosing.
  if (name == "git" && words.size() > 1) {
    // diff, log and show write their output to a file of any name.
    for (const std::string& w : words) {
      if (w.rfind("--output", 0) == 0) return false;
    }
    static constexpr std::string_view kReading[] = {
        "status", "diff", "log", "show", "ls-files", "rev-parse", "blame", "shortlog", "describe"};
    for (std::string_view sub : kReading) {
      if (words[1] == sub) return true;
    }
  }
  return false;
}

// Words after which bash's globs no longer match as they do by default:
// shell options (dotglob, nocaseglob, globstar, noglob) and GLOBIGNORE.
bool ChangesGlobbing(std::string_view word) {
  return word == "set" || word == "shopt" || word.find("GLOBIGNORE") != std::string_view::npos ||
         word.find("BASHOPTS") != std::string_view::npos ||
         word.find("SHELLOPTS") != std::string_view::npos;
}

std::string NameOf(std::string_view word) {
  size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  return platform::ToLowerASCII(word);
}

// git works on the repository of the root: the root holds its own .git.
// Without one git looks in the folders above (refused when one of them holds
// a repository) and takes the root itself for a bare repository when it
// looks like one, whose settings (written by an earlier command of the same
// line, perhaps) start programs: a pager, a file-system monitor.
bool GitStaysInRoot(const std::string& root, bool first_segment) {
  struct stat st;
  if (::lstat(platform::JoinPath(root, ".git").c_str(), &st) == 0) return true;
  if (!first_segment) return false;
  // git takes a folder for a repository when it holds HEAD, objects and refs.
  int repository_parts = 0;
  for (std::string_view name : {"HEAD", "objects", "refs"}) {
    if (::lstat(platform::JoinPath(root, name).c_str(), &st) == 0) ++repository_parts;
  }
  if (repository_parts == 3) return false;
  std::string folder = root;
  while (folder != "/" && !folder.empty()) {
    folder = platform::DirName(folder);
    if (::lstat(platform::JoinPath(folder, ".git").c_str(), &st) == 0) return false;
  }
  return true;
}

// "ln -s": a relative link target is read from the link's folder, not from
// the working folder; it must stay inside the root from there as well.
bool SymbolicLinkConfined(const std::string& root, const std::vector<std::string>& words) {
  bool symbolic = false;
  std::vector<std::string> operands;
  bool options = true;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && w.size() > 1 && w[0] == '-') {
      if (w == "--symbolic" || (w[1] != '-' && w.find('s') != std::string::npos)) symbolic = true;
      if (w == "-t" || w == "--target-directory" || w.rfind("--target-directory=", 0) == 0 ||
          (w[1] != '-' && w.find('t') != std::string::npos)) {
        return false;  // the folder of the links is given apart; ask
      }
      continue;
    }
    operands.push_back(w);
  }
  if (!symbolic || operands.size() < 2) return true;
  const std::string& last = operands.back();
  const std::string folders[] = {platform::DirName(platform::JoinPath(root, last)),
                                 platform::JoinPath(root, last)};
  for (size_t k = 0; k + 1 < operands.size(); ++k) {
    const std::string& target = operands[k];
    if (!target.empty() && target[0] == '/') continue;  // judged as a word already
    for (const std::string& folder : folders) {
      platform::Result<std::string> confined = SafePath(root, platform::JoinPath(folder, target));
      if (!confined.ok() || !ResolvedPathAllowed(root, *confined)) return false;
    }
  }
  return true;
}

// Whether a folder holds a protected name anywhere below it (`rel` is the
// folder's path below the root, empty for the root, so that entries of
// several pieces such as .config/gh count); a folder too large to look
// through within the budget counts as one that does.
bool TreeHoldsProtected(const std::string& folder, const std::string& rel, size_t* budget) {
  // A folder that cannot be opened or read through counts as one that does.
  platform::Result<std::vector<std::string>> names = platform::ListDir(folder);
  if (!names.ok()) return true;
  std::vector<std::pair<std::string, std::string>> children;
  for (const std::string& name : *names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (*budget == 0 || workerProtectedName(name) || platform::IsCredentialPath(child_rel)) {
      return true;
    }
    --*budget;
    const std::string path = platform::JoinPath(folder, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      children.emplace_back(path, child_rel);
  }
  for (const auto& [path, child_rel] : children) {
    if (TreeHoldsProtected(path, child_rel, budget)) return true;
  }
  return false;
}

// Commands that read every file below the folders they are given and show
// or pack their contents: recursive grep, tar and zip. A folder that holds
// .env, .git, the team folder or credentials makes them ask.
bool ReadsTreeContents(std::string_view name, const std::vector<std::string>& words) {
  const audit::Words rest(words.begin() + 1, words.end());
  if (name == "grep" || name == "egrep" || name == "fgrep") {
    bool recurse =
        audit::ContainsAnyOption(rest, {"-r", "-R", "--recursive", "--dereference-recursive"});
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == "--directories=recurse" ||
          (rest[k] == "-d" && k + 1 < rest.size() && rest[k + 1] == "recurse")) {
        recurse = true;
      }
    }
    return recurse;
  }
  if (name == "rgrep") return true;
  if (name == "tar" || name == "bsdtar") {
    if (audit::ContainsAnyOption(rest, {"-c", "--create", "-r", "--append", "-u", "--update"})) {
      return true;
    }
    return !rest.empty() && !rest[0].empty() && rest[0][0] != '-' &&
           rest[0].find_first_of("cru") != std::string::npos;
  }
  if (name == "zip") return audit::ContainsAnyOption(rest, {"-r", "--recurse-paths", "-R"});
  if (name == "diff") return audit::ContainsAnyOption(rest, {"-r", "--recursive"});
  return false;
}

bool TreeReadConfined(const std::string& root, const std::vector<std::string>& words) {
  std::vector<std::string> folders;
  for (size_t k = 1; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (w.empty() || w[0] == '-' || w == kWorkerDataWord) continue;
    platform::Result<std::string> path = SafePath(root, w);
    if (!path.ok()) return false;
    struct stat st;
    if (::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(*path);
  }
  if (folders.empty()) folders.push_back(root);  // grep -r with no folder reads "."
  size_t budget = 20000;
  for (const std::string& folder : folders) {
    std::string rel;
    if (!RelativeInside(root, folder, &rel)) return false;
    if (rel == ".") rel.clear();
    if (TreeHoldsProtected(folder, rel, &budget)) return false;
  }
  return true;
}

// NAME=value, NAME+=value: an assignment as bash reads one in front of a
// command.
bool IsAssignmentWord(std::string_view word) {
  if (word.empty() || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) {
    return false;
  }
  size_t i = 1;
  while (i < word.size() && (std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) {
    ++i;
  }
  if (i < word.size() && word[i] == '+') ++i;
  return i < word.size() && word[i] == '=';
}

// Commands that can create or replace symbolic links in the project: ln,
// copies that keep links, patches and git commands that write files from
// the repository (a committed link to / included).
bool MayMakeLinks(std::string_view name, const std::vector<std::string>& words) {
  const audit::Words rest(words.begin() + 1, words.end());
  if (name == "ln" || name == "patch") return true;
  if (name == "cp") {
    return audit::ContainsAnyOption(
        rest, {"-r", "-R", "-a", "-P", "-d", "-s", "--recursive", "--archive", "--no-dereference",
               "--symbolic-link", "--preserve"});
  }
  if (name == "git") {
    for (const std::string& w : rest) {
      if (w.empty() || w[0] == '-') continue;
      return w == "checkout" || w == "switch" || w == "restore" || w == "reset" || w == "stash" ||
             w == "apply" || w == "am" || w == "merge" || w == "rebase" || w == "cherry-pick" ||
             w == "revert";
    }
  }
  return false;
}

}  // namespace

bool workerProtectedName(std::string_view piece) {
  const std::string lower = platform::ToLowerASCII(piece);
  for (std::string_view name : kMetadataNames) {
    if (lower == name) return true;
  }
  if (lower.compare(0, 4, ".env") == 0 && lower != ".env.example") return true;
  return platform::IsCredentialName(lower);
}

bool workerProtectedPath(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t sep = path.find_first_of("/\\", i);
    if (sep == std::string_view::npos) sep = path.size();
    std::string_view piece = path.substr(i, sep - i);
    i = sep + 1;
    if (!piece.empty() && workerProtectedName(piece)) return true;
  }
  return platform::IsCredentialPath(path);
}

namespace {

std::mutex& ProgramFoldersMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::vector<std::string>& ProgramFolders() {
  static auto* folders = new std::vector<std::string>;
  return *folders;
}

}  // namespace

void ProtectProgramFolder(std::string_view folder) {
  if (folder.empty()) return;
  std::lock_guard<std::mutex> lock(ProgramFoldersMutex());
  ProgramFolders().emplace_back(folder);
}

bool workerSecretPath(std::string_view root, std::string_view path) {
  std::vector<std::string> folders;
  {
    std::lock_guard<std::mutex> lock(ProgramFoldersMutex());
    folders = ProgramFolders();
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    folders.push_back(platform::JoinPath(home, ".ulmor"));
  }
  if (const char* store = std::getenv("GORVANE_STORE"); store != nullptr && *store != '\0') {
    folders.push_back(store);
  }
  const std::string clean_root = CleanPath(root);
  const std::string clean_path = CleanPath(path);
  for (const std::string& folder : folders) {
    std::string candidates[2] = {CleanPath(folder), ""};
    ResolveFolder(folder, &candidates[1]);
    for (const std::string& secret : candidates) {
      if (secret.empty() || secret.front() != '/') continue;
      // A root inside the secret folder reaches none of its other files
      // without a parent step, which the rules refuse anyway.
      std::string rel;
      if (RelativeInside(secret, clean_root, &rel) && rel != ".") continue;
      if (RelativeInside(secret, clean_path, nullptr)) return true;
    }
  }
  return false;
}

bool workerWordsConfined(std::string_view root, std::string_view form, bool writes_files) {
  std::string resolved;
  if (!ResolveFolder(std::string(root), &resolved)) return false;
  std::vector<ShellPart> parts;
  if (!workerShellParts(form, &parts)) return false;
  // GLOBIGNORE makes bash's globs match leading dots.
  const bool dot_glob = form.find("GLOBIGNORE") != std::string_view::npos;
  WordJudge judge(resolved, dot_glob);
  const std::vector<Segment> segments = Segments(form, parts);

  // A glob is judged by the names it matches on disk while nothing on the
  // line before it, and nothing running beside it in its pipeline, may have
  // created other names; after that, and wherever the shell's globbing may
  // have been changed, by every name it could match.
  bool globbing_changed = writes_files;
  for (const char* variable : {"GLOBIGNORE", "BASHOPTS", "SHELLOPTS"}) {
    if (std::getenv(variable) != nullptr) globbing_changed = true;
  }
  std::vector<bool> creates(segments.size(), false);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::vector<std::string> words;
    for (const BashWord& w : segments[i].words) {
      words.push_back(w.text);
      if (ChangesGlobbing(w.text)) globbing_changed = true;
    }
    const std::vector<std::string> command = audit::PeelCommand(words);
    creates[i] = !command.empty() && !CreatesNothing(NameOf(command[0]), command);
  }
  std::vector<bool> on_disk(segments.size(), !globbing_changed);
  bool created_before = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (created_before) on_disk[i] = false;
    for (size_t j = i; j < segments.size() && segments[j].pipeline == segments[i].pipeline; ++j) {
      if (creates[j]) on_disk[i] = false;
    }
    if (creates[i]) created_before = true;
  }

  bool first_segment = true;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::vector<BashWord>& segment = segments[i].words;
    judge.JudgeGlobsOnDisk(on_disk[i]);
    const bool first = first_segment;
    first_segment = false;
    std::vector<std::string> words;
    std::vector<std::string> expanded;  // as bash passes them on, where known
    bool leading = true;
    for (const BashWord& w : segment) {
      // bash expands no glob in the assignments in front of a command.
      leading = leading && IsAssignmentWord(w.text);
      BashWord judged = w;
      if (leading) judged.literal.assign(judged.literal.size(), true);
      if (!judge.Allowed(judged)) return false;
      words.push_back(w.text);
      std::vector<std::string> names;
      if (on_disk[i] && !leading && judge.ExpandNow(w, &names)) {
        expanded.insert(expanded.end(), names.begin(), names.end());
      } else {
        expanded.push_back(w.text);
      }
    }
    const std::vector<std::string> command = audit::PeelCommand(words);
    if (command.empty()) continue;
    // A glob in the command's name expands to whatever file names exist
    // when it runs ("r?" becomes rm once a file "rm" is there), and then
    // runs that program: the rules never saw its name.
    const size_t command_at = words.size() - command.size();
    for (size_t k = 0; k <= command_at; ++k) {
      if (k < command_at && IsAssignmentWord(words[k])) continue;  // not expanded
      if (HasGlob(segment[k], 0, segment[k].text.size())) return false;
    }
    const std::string name = NameOf(command[0]);
    if (name == "git" && !GitStaysInRoot(resolved, first)) return false;
    if (name == "ln" && !SymbolicLinkConfined(resolved, command)) return false;
    if (ReadsTreeContents(name, command)) {
      // The command's own words as bash passes them: the folders a glob
      // names are read whole.
      const std::vector<std::string> operands(expanded.begin() + command_at, expanded.end());
      if (!TreeReadConfined(resolved, operands)) return false;
    }
    if (MayMakeLinks(name, command)) {
      // The operands of ln and cp are the names they create.
      judge.LinksMayChange(name == "ln" || name == "cp" ? command : std::vector<std::string>{});
    }
  }
  return true;
}

}  // namespace devuvovidu
