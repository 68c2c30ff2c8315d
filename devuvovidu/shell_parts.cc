/*
 * Splits a worker's shell command into words and operators and takes the quotes off single words.
 * workerShellParts answers byte ranges into the command with the quotes still inside, and refuses
 * what it does not model, such as expansions, groups and background jobs. A word cut out by such a
 * range can then go to workerShellWordQuoting, which also records for each byte whether it was
 * quoted or escaped.
 */
#include <string_view>
#include <vector>

#include "devuvovidu/command_rules.h"

namespace devuvovidu {
namespace {

bool IsOperatorByte(char c) { return c == '|' || c == '&' || c == ';' || c == '>' || c == '\n'; }

bool IsTwoByteOperator(char a, char b) {
  return (a == '&' && b == '&') || (a == '>' && b == '&') || (a == '&' && b == '>') ||
         (a == '>' && b == '>') || (a == '|' && b == '|');
}

}  // namespace

// Answers false for a refused command and leaves `parts` alone then; a null `parts` only asks
// whether the command splits. Example: a "b c">x gives the words [0,1), [2,7) and [8,9) and the
// operator [7,8).
bool workerShellParts(std::string_view command, std::vector<ShellPart>* parts) {
  std::vector<ShellPart> out;
  const size_t n = command.size();
  size_t i = 0;
  while (i < n) {
    char c = command[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (IsOperatorByte(c)) {
      // Two bytes are tried first, or ">>" would split into two operators and "&&" would be
      // refused as a background job.
      if (i + 1 < n && IsTwoByteOperator(c, command[i + 1])) {
        out.push_back({i, i + 2, true});
        i += 2;
      } else if (c == '&') {
        return false;  // a command sent to the background
      } else {
        out.push_back({i, i + 1, true});
        ++i;
      }
      continue;
    }
    enum { kNone, kSingle, kDouble } quote = kNone;
    const size_t start = i;
    while (i < n) {
      char ch = command[i];
      // Inside single quotes only the closing quote counts, so this comes before the test for "$"
      // and the backquote, which still expand inside double quotes.
      if (quote == kSingle) {
        if (ch == '\'') quote = kNone;
        ++i;
        continue;
      }
      if (ch == '\r' || ch == '$' || ch == '`') return false;
      if (ch == '\\') {
        if (i + 1 >= n || command[i + 1] == '\n' || command[i + 1] == '\r') return false;
        i += 2;
        continue;
      }
      if (quote == kDouble) {
        if (ch == '"') quote = kNone;
        ++i;
        continue;
      }
      if (ch == ' ' || ch == '\t' || IsOperatorByte(ch)) break;
      if (ch == '\'') {
        quote = kSingle;
      } else if (ch == '"') {
        quote = kDouble;
      } else if (ch == '#' || ch == '(' || ch == ')' || ch == '<' || ch == '{' || ch == '}' ||
                 ch == '~') {
        return false;
      }
      ++i;
    }
    if (quote != kNone) return false;
    out.push_back({start, i, false});
  }
  if (parts != nullptr) *parts = std::move(out);
  return true;
}

WorkerWord workerShellWordQuoting(std::string_view word) {
  WorkerWord out;
  auto add = [&](char c, bool literal) {
    out.text.push_back(c);
    out.literal.push_back(literal);
  };
  enum { kNone, kSingle, kDouble } quote = kNone;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '\\' && quote != kSingle && i + 1 < word.size()) {
      char next = word[i + 1];
      // Inside double quotes a backslash escapes only these four; before another byte it stays in
      // the text, so "\d" keeps both characters.
      if (quote == kNone || next == '$' || next == '`' || next == '"' || next == '\\') {
        add(next, true);
        ++i;
      } else {
        add(c, true);
      }
      continue;
    }
    if (quote == kNone) {
      if (c == '\'') {
        quote = kSingle;
      } else if (c == '"') {
        quote = kDouble;
      } else {
        add(c, false);
      }
      continue;
    }
    if ((quote == kSingle && c == '\'') || (quote == kDouble && c == '"')) {
      quote = kNone;
      continue;
    }
    add(c, true);
  }
  return out;
}

std::string workerShellWord(std::string_view word) { return workerShellWordQuoting(word).text; }

}  // namespace devuvovidu
