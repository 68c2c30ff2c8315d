/*
 * Decides from a command's words whether its script or options make it only read, write files or
 * run other commands. EffectOfScript picks a handler by name: for sed and awk the words are sorted
 * into options, scripts and operands, and the script text goes on to SedScriptEffect or
 * AwkProgramEffect, while for rg, sort and man only certain options count. The worst effect found
 * is the answer. A sed script must be followed to its end to count as harmless, whereas an awk
 * program is scanned for the signs of a pipe, a redirection or loaded code.
 */
#include "internal/audit/script_effects.h"

#include <vector>

#include "platform/text.h"

namespace audit {
namespace {

using Kind = ScriptEffect::Kind;

// Relies on the enumerators standing from mildest to worst: kReads, kWrites, kRuns. Reordering
// them would change the verdicts.
Kind Worse(Kind a, Kind b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) {
  return c == '_' || IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A sed script read by GNU sed's grammar. Anything it cannot follow makes
// the whole script count as one that runs commands.
class SedReader {
 public:
  // Keeps only a view, so the script text must outlive the reader.
  explicit SedReader(std::string_view s) : s_(s) {}

  // Each turn reads optional addresses, any "!" and one command with its arguments. "1,/x/{p;}"
  // takes three turns: "1,/x/{", then "p", then "}". The first thing that cannot be read ends the
  // loop with kRuns, whatever was found before.
  Kind Read() {
    while (true) {
      SkipWhile(" \t\n;");
      if (AtEnd()) return kind_;
      if (Peek() == '#') {
        SkipToLineEnd();
        continue;
      }
      if (!Address()) return Kind::kRuns;
      SkipWhile(" \t");
      if (Peek() == ',') {
        ++i_;
        SkipWhile(" \t");
        // The second address may be "+N" or "~N"; the sign is passed here and Address reads the
        // digits.
        if (Peek() == '+' || Peek() == '~') ++i_;
        if (!Address()) return Kind::kRuns;
      }
      SkipWhile(" \t");
      while (Peek() == '!') {
        ++i_;
        SkipWhile(" \t");
      }
      // An address with no command after it, such as a lone "5", cannot be read. This test also
      // guards Command, which takes a character without checking for the end.
      if (AtEnd() || !Command()) return Kind::kRuns;
    }
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  // The '\0' at the end matches none of the characters callers compare with, so they need no end
  // test of their own.
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  void SkipWhile(std::string_view set) {
    while (!AtEnd() && set.find(s_[i_]) != std::string_view::npos) ++i_;
  }
  void SkipToLineEnd() {
    while (!AtEnd() && s_[i_] != '\n') ++i_;
  }
  // Text up to the end of the line, a backslash before the newline going on
  // to the next ("a", "i", "c").
  void SkipText() {
    while (!AtEnd() && s_[i_] != '\n') {
      // Steps over the backslash, and the next line steps over the character it protects. In
      // "1i\", newline, "header w e", the newline is crossed and the header stays text. The
      // position may land one past the end, which AtEnd allows for.
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
  }
  void SkipLabel() {
    // A label also ends at ";", so in "btop;s/ e//" the substitution is still read as a command.
    SkipWhile(" \t");
    while (!AtEnd() && s_[i_] != '\n' && s_[i_] != ';') ++i_;
  }

  // Up to the unescaped `delim`; false at the end of the text, or at a
  // newline when newlines may not appear.
  bool Delimited(char delim, bool newline_ok) {
    while (!AtEnd()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (AtEnd()) return false;
        // The escaped character is passed unseen, so "\/" does not close a pattern delimited by
        // "/".
        ++i_;
        continue;
      }
      if (c == delim) return true;
      if (c == '\n' && !newline_ok) return false;
    }
    return false;
  }

  // Moves past one address if there is one. Having none is fine too; false means a pattern address
  // that is not closed on its line.
  bool Address() {
    char c = Peek();
    if (IsDigit(c)) {
      while (IsDigit(Peek())) ++i_;
      // The "first~step" form, as in "0~2p".
      if (Peek() == '~') {
        ++i_;
        while (IsDigit(Peek())) ++i_;
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') {
      ++i_;
      char delim = '/';
      if (c == '\\') {
        if (AtEnd() || Peek() == '\n') return false;
        // In "\,x,d" the character after the backslash becomes the delimiter.
        delim = s_[i_++];
      }
      if (!Delimited(delim, false)) return false;
      while (Peek() == 'I' || Peek() == 'M') ++i_;
      return true;
    }
    return true;  // no address
  }

  // Reads one command letter and its arguments, leaving the position where the next command may
  // start. False means an unknown letter or arguments that are cut short.
  bool Command() {
    char c = s_[i_++];
    switch (c) {
      // Braces are passed like commands without arguments, so the commands of a block are read by
      // the same loop in Read.
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        return true;
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        SkipWhile(" \t");
        while (IsDigit(Peek())) ++i_;
        return true;
      case 'a':
      case 'i':
      case 'c':
        // Letters in the text are not commands, so "w" and "e" there have no effect.
        SkipText();
        return true;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        SkipLabel();
        return true;
      case 'r':
      case 'R':
        // The file name takes the rest of the line, any ";" included.
        SkipToLineEnd();
        return true;
      case 'w':
      case 'W':
        // Worse keeps a kRuns found earlier from being lowered to kWrites.
        kind_ = Worse(kind_, Kind::kWrites);
        SkipToLineEnd();
        return true;
      case 'e':
        kind_ = Kind::kRuns;
        SkipToLineEnd();
        return true;
      case 'y': {
        if (AtEnd() || Peek() == '\n' || Peek() == '\\') return false;
        char delim = s_[i_++];
        // The first call stops after the middle delimiter and the second starts right behind it:
        // "abc/" and then "xyz/" for "y/abc/xyz/".
        return Delimited(delim, false) && Delimited(delim, false);
      }
      case 's': {
        if (AtEnd() || Peek() == '\n' || Peek() == '\\') return false;
        char delim = s_[i_++];
        // Only the replacement may contain a bare newline; one in the pattern makes the script
        // unreadable.
        if (!Delimited(delim, false) || !Delimited(delim, true)) return false;
        // Reads the flags one by one. In "s/a/b/gw out" the "g" is passed and "w" takes the rest
        // of the line as a file name. A character that is no flag, such as ";" or "}", is left for
        // Read.
        while (!AtEnd()) {
          char f = Peek();
          if (f == 'e') {
            kind_ = Kind::kRuns;
          } else if (f == 'w') {
            kind_ = Worse(kind_, Kind::kWrites);
            SkipToLineEnd();
            return true;
          } else if (!(f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
                       IsDigit(f))) {
            return true;
          }
          ++i_;
        }
        return true;
      }
      default:
        return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  Kind kind_ = Kind::kReads;
};

// Has to tell scripts from operands as sed does, since a file name read as a script, or the
// reverse, would give a wrong verdict.
ScriptEffect Sed(const Words& rest) {
  std::vector<std::string> scripts;
  bool from_file = false;
  bool script_option = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < rest.size(); ++i) {
    std::string_view w = rest[i];
    if (w == "--") {
      for (++i; i < rest.size(); ++i) positional.push_back(rest[i]);
      break;
    }
    if (platform::StartsWith(w, "--")) {
      size_t eq = w.find('=');
      bool attached = eq != std::string_view::npos;
      std::string value = attached ? std::string(w.substr(eq + 1)) : "";
      auto take = [&] {
        // A value in the next word is consumed by moving `i`, so it is not seen again as an
        // operand.
        if (!attached && i + 1 < rest.size()) value = rest[++i];
      };
      if (MatchesLongOption(w, "--expression")) {
        take();
        scripts.push_back(value);
        script_option = true;
      } else if (MatchesLongOption(w, "--file")) {
        take();
        from_file = true;
        script_option = true;
      } else if (MatchesLongOption(w, "--line-length")) {
        take();
      }
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      // Walks a cluster until a letter that takes a value: in "-nes/a/b/e" the "n" is passed and
      // "e" takes "s/a/b/e" as its script.
      for (size_t j = 1; j < w.size(); ++j) {
        char c = w[j];
        if (c == 'e' || c == 'f' || c == 'l') {
          std::string value(w.substr(j + 1));
          if (value.empty() && i + 1 < rest.size()) value = rest[++i];
          if (c == 'e') scripts.push_back(value);
          if (c == 'f') from_file = true;
          // "-l" takes a value but gives no script, so in "sed -l 5 e" the operand "e" is still
          // the script.
          script_option = script_option || c != 'l';
          break;
        }
        if (c == 'i') break;  // the rest is the backup suffix
      }
      continue;
    }
    positional.emplace_back(w);
  }
  // The first operand is the script only when no option gave one; otherwise the operands are input
  // files.
  if (!script_option && !positional.empty()) scripts.push_back(positional[0]);
  if (from_file)
    return {Kind::kRuns, "sed runs a script from a file, which cannot be checked here"};
  // Joined by newlines, as sed joins several "-e" values, so a text command split over two of them
  // is read whole.
  Kind kind = SedScriptEffect(platform::Join(scripts, "\n"));
  if (kind == Kind::kRuns) return {kind, "sed runs a command from its script"};
  if (kind == Kind::kWrites) return {kind, "sed writes files from its script"};
  return {};
}

// Sorts the words as Sed does, but here some options write files by themselves and several bring
// in code from elsewhere.
ScriptEffect Awk(const Words& rest) {
  std::vector<std::string> programs;
  bool from_file = false;
  bool writes = false;
  bool program_option = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < rest.size(); ++i) {
    std::string_view w = rest[i];
    if (w == "--") {
      for (++i; i < rest.size(); ++i) positional.push_back(rest[i]);
      break;
    }
    if (platform::StartsWith(w, "--")) {
      size_t eq = w.find('=');
      bool attached = eq != std::string_view::npos;
      std::string value = attached ? std::string(w.substr(eq + 1)) : "";
      auto take = [&] {
        if (!attached && i + 1 < rest.size()) value = rest[++i];
      };
      if (MatchesLongOption(w, "--source")) {
        take();
        programs.push_back(value);
        program_option = true;
      } else if (MatchesLongOption(w, "--file") || MatchesLongOption(w, "--exec") ||
                 MatchesLongOption(w, "--include") || MatchesLongOption(w, "--load")) {
        take();
        // The code lies outside the words, so it gets the worst verdict.
        from_file = true;
        program_option = true;
      } else if (MatchesLongOption(w, "--assign") || MatchesLongOption(w, "--field-separator")) {
        // The value is taken only to get past it; otherwise it could be mistaken for the program.
        take();
      } else if (MatchesLongOption(w, "--pretty-print") || MatchesLongOption(w, "--profile") ||
                 MatchesLongOption(w, "--dump-variables")) {
        writes = true;
      }
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      for (size_t j = 1; j < w.size(); ++j) {
        char c = w[j];
        if (c == 'o' || c == 'p' || c == 'd') {
          writes = true;  // gawk's profile, pretty-print and variable dumps
          break;
        }
        if (c == 'e' || c == 'f' || c == 'E' || c == 'i' || c == 'l' || c == 'F' || c == 'v' ||
            c == 'W') {
          std::string value(w.substr(j + 1));
          // Also keeps the "|" of "-F |" and the "x=|" of "-v x=|" from being read as the program.
          if (value.empty() && i + 1 < rest.size()) value = rest[++i];
          if (c == 'e') {
            programs.push_back(value);
            program_option = true;
          }
          if (c == 'f' || c == 'E' || c == 'i' || c == 'l' ||
              (c == 'W' && platform::StartsWith(value, "e"))) {
            from_file = true;  // mawk's -W exec as well
            program_option = true;
          }
          break;
        }
      }
      continue;
    }
    positional.emplace_back(w);
  }
  if (!program_option && !positional.empty()) programs.push_back(positional[0]);
  if (from_file) {
    return {Kind::kRuns, "awk runs a program from a file, which cannot be checked here"};
  }
  // An option that writes sets the lower bound, and the programs can only raise it.
  Kind kind = writes ? Kind::kWrites : Kind::kReads;
  for (const std::string& p : programs) kind = Worse(kind, AwkProgramEffect(p));
  if (kind == Kind::kRuns) return {kind, "awk runs a command from its program"};
  if (kind == Kind::kWrites) return {kind, "awk writes files from its program"};
  return {};
}

// The first of `flags` that some word gives, as a long option (abbreviated
// when `abbreviated`) or inside a short-option cluster; empty when none.
std::string_view GivenOption(const Words& rest, std::initializer_list<std::string_view> flags,
                             bool abbreviated) {
  for (const std::string& w : rest) {
    if (w == "--") break;
    for (std::string_view f : flags) {
      bool match = abbreviated && platform::StartsWith(f, "--") ? MatchesLongOption(w, f)
                                                                : MatchesOption(w, f);
      // The view points at the caller's string literal, so it stays valid after the list is gone.
      if (match) return f;
    }
  }
  return {};
}

}  // namespace

bool MatchesLongOption(std::string_view word, std::string_view flag) {
  if (!platform::StartsWith(word, "--") || word.size() < 3) return false;
  // Without a "=" the whole word is the name. "--in=.bak" is cut to "--in", which begins
  // "--in-place", while "--inx" does not.
  std::string_view name = word.substr(0, word.find('='));
  // The length test rejects "--=x", whose name "--" would begin any long option.
  return name.size() >= 3 && platform::StartsWith(flag, name);
}

ScriptEffect::Kind SedScriptEffect(std::string_view script) { return SedReader(script).Read(); }

ScriptEffect::Kind AwkProgramEffect(std::string_view p) {
  Kind kind = Kind::kReads;
  // system() is found anywhere, strings and regular expressions included.
  for (size_t at = p.find("system"); at != std::string_view::npos; at = p.find("system", at + 1)) {
    // Passes the six letters of "system" and then blanks, so "system (" is found as well.
    size_t k = at + 6;
    while (k < p.size() && (p[k] == ' ' || p[k] == '\t')) ++k;
    if (k < p.size() && p[k] == '(') return Kind::kRuns;
  }
  if (p.find("@load") != std::string_view::npos || p.find("@include") != std::string_view::npos) {
    return Kind::kRuns;
  }
  // Pipes and print redirections are looked for outside strings and regular
  // expressions. A "/" counts as the start of one only where awk reads it
  // so; elsewhere it is a division and what follows is read as code.
  bool regex_ok = true;
  // True from print or printf until the statement ends. `print_depth` is the bracket depth where
  // it began, so in "print ($1 > 2)" the ">" stands at depth 1 against 0 and is a comparison.
  bool in_print = false;
  int depth = 0;
  int print_depth = 0;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == ' ' || c == '\t') {
      // Blanks leave `regex_ok` alone, so the "/" in "a / b" is still a division.
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < p.size() && p[i + 1] == '\n') {
      // A continued line does not end the statement, so `in_print` must survive it.
      i += 2;
      continue;
    }
    if (c == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || (c == '/' && regex_ok)) {
      // An unescaped newline ends the literal too, so one that is never closed does not hide the
      // lines after it.
      for (++i; i < p.size() && p[i] != c && p[i] != '\n'; ++i) {
        if (p[i] == '\\') ++i;
      }
      ++i;
      // A literal is a value, and a "/" after a value divides.
      regex_ok = false;
      continue;
    }
    if (IsWordChar(c)) {
      size_t start = i;
      while (i < p.size() && IsWordChar(p[i])) ++i;
      std::string_view word = p.substr(start, i - start);
      if (word == "print" || word == "printf") {
        in_print = true;
        print_depth = depth;
      }
      // After these words an expression may begin, so "/" opens a regular expression; after any
      // other name or a number it divides.
      regex_ok = word == "print" || word == "printf" || word == "return" || word == "in" ||
                 word == "case" || word == "do" || word == "else";
      continue;
    }
    ++i;
    switch (c) {
      case '|':
        // "||" is the logical or. A single "|" is a pipe in either direction, and "|&" ends here
        // as well.
        if (i < p.size() && p[i] == '|') {
          ++i;
          break;
        }
        return Kind::kRuns;
      case '>':
        // The scan goes on, because a pipe further along would still raise the verdict to kRuns.
        if (in_print && depth == print_depth) kind = Kind::kWrites;
        break;
      case '(':
      case '[':
        ++depth;
        break;
      case ')':
      case ']':
        --depth;
        // The closing bracket ends a value, and `continue` avoids the reset of `regex_ok` below
        // the switch.
        regex_ok = false;
        continue;
      case '\n':
      case ';':
      case '{':
      case '}':
        in_print = false;
        break;
      case '+':
      case '-':
        if (i < p.size() && p[i] == c) {
          ++i;
          // "x++ / 2" divides, so the doubled sign is treated as the end of a value.
          regex_ok = false;
          continue;
        }
        break;
      case '$':
        continue;  // the field operator leaves the reading as it was
      default:
        break;
    }
    // After the other operators and separators an operand is expected, so a "/" would open a
    // regular expression.
    regex_ok = true;
  }
  return kind;
}

ScriptEffect EffectOfScript(std::string_view name, const Words& rest) {
  if (name == "sed") return Sed(rest);
  if (name == "awk") return Awk(rest);
  std::string_view flag;
  if (name == "rg") {
    // The false makes only the full "--pre" count, while sort and man below also match
    // abbreviations.
    flag = GivenOption(rest, {"--pre"}, false);
  } else if (name == "sort") {
    flag = GivenOption(rest, {"--compress-program"}, true);
  } else if (name == "man") {
    flag = GivenOption(rest, {"-P", "--pager", "-H", "--html"}, true);
  }
  // Names without a rule end up here too and count as reading.
  if (flag.empty()) return {};
  return {Kind::kRuns, std::string(name) + " " + std::string(flag) + " runs another command"};
}

}  // namespace audit
