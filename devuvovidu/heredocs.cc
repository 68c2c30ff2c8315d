/*
 * Replaces quoted heredocs in a shell command with spaces and fails on one it cannot accept.
 * workerLiteralHeredocs scans the original command for an unquoted "<" and passes it to
 * OneHeredoc, which edits a copy of equal length, so offsets hold in both strings. A cat body is
 * not inspected, while a python body must pass workerReadOnlyLogBody. The caller's output is
 * written only when the whole scan succeeds.
 */
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/command_rules.h"
#include "devuvovidu/patterns.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

constexpr size_t kMaxScriptBytes = 4096;

bool IsDelimiterByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsReservedName(std::string_view name) {
  return name == "print" || name == "max" || name == "open";
}

// Overwrites rather than erases, which keeps later offsets valid. Newlines inside the range become
// spaces too.
void Blank(std::string& text, size_t from, size_t to) {
  for (size_t i = from; i < to && i < text.size(); ++i) text[i] = ' ';
}

// Handles the heredoc whose operator starts at `at`; on success blanks it in
// `copy` and sets `*resume` to the end of its terminator line.
bool OneHeredoc(std::string_view root, std::string_view command, size_t at, std::string& copy,
                size_t* resume) {
  std::vector<ShellPart> parts;
  if (!workerShellParts(std::string_view(copy).substr(0, at), &parts)) return false;
  // Index of the first part after the last separator: "cd x; cat" splits into cd, x, ; and cat, so
  // first becomes 3.
  size_t first = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view text =
        std::string_view(copy).substr(parts[i].start, parts[i].end - parts[i].start);
    if (parts[i].is_operator && (text == ";" || text == "&&" || text == "||" || text == "|")) {
      first = i + 1;
    }
  }
  std::string name;
  size_t name_start = 0;
  for (size_t i = first; i < parts.size(); ++i) {
    std::string word = workerShellWord(
        std::string_view(copy).substr(parts[i].start, parts[i].end - parts[i].start));
    if (!word.empty()) {
      name = word;
      name_start = parts[i].start;
      break;
    }
  }
  const bool cat = name == "cat";
  const bool python = name == "python" || name == "python3";
  if (!cat && !python) return false;

  const size_t n = command.size();
  size_t j = at + 2;
  while (j < n && (command[j] == ' ' || command[j] == '\t')) ++j;
  // The shell expands the body of an unquoted heredoc, so only a quoted delimiter makes it
  // literal. This also refuses "<<-" and "<<<".
  if (j >= n || (command[j] != '\'' && command[j] != '"')) return false;
  const char quote = command[j];
  const size_t delim_start = ++j;
  while (j < n && IsDelimiterByte(command[j])) ++j;
  if (j == delim_start || j >= n || command[j] != quote) return false;
  const std::string_view delimiter = command.substr(delim_start, j - delim_start);
  const size_t close = j;
  const size_t after = close + 1;
  if (after < n) {
    char c = command[after];
    // Text touching the closing quote would extend the delimiter: 'EOF'x ends at a line "EOFx",
    // not "EOF".
    if (c != ' ' && c != '\t' && c != '\n' && c != '|' && c != '&' && c != ';' && c != '>') {
      return false;
    }
  }
  const size_t line_end = command.find('\n', after);
  if (line_end == std::string_view::npos) return false;
  // The scan resumes after the terminator and never sees the rest of this line, so another "<"
  // here must be refused now.
  if (command.substr(after, line_end - after).find('<') != std::string_view::npos) return false;

  const size_t body_start = line_end + 1;
  size_t term_start = std::string_view::npos, term_end = 0;
  // The terminator must be the entire line; an indented "EOF" is still body. The last line may
  // lack a newline.
  for (size_t line = body_start; line <= n;) {
    size_t end = command.find('\n', line);
    if (end == std::string_view::npos) end = n;
    if (command.substr(line, end - line) == delimiter) {
      term_start = line;
      term_end = end;
      break;
    }
    if (end >= n) break;
    line = end + 1;
  }
  if (term_start == std::string_view::npos) return false;

  if (cat) {
    // Piped into another program the body is that program's input, often
    // code ("cat <<'EOF' | python3"); only a body that goes to a file or to
    // the output is data.
    std::vector<ShellPart> rest;
    const std::string_view line_rest = command.substr(after, line_end - after);
    if (!workerShellParts(line_rest, &rest)) return false;
    for (const ShellPart& part : rest) {
      if (!part.is_operator) continue;
      std::string_view op = line_rest.substr(part.start, part.end - part.start);
      if (op == "|") return false;
      // A pipe after one of these belongs to a later command, as in "cat <<'EOF' && ls | wc".
      if (op == "&&" || op == "||" || op == ";") break;
    }
    Blank(copy, at, close + 1);
  } else {
    // The script is read from the input: exactly "python -" or "python3 -".
    size_t words = parts.size() - first;
    if (words != 2) return false;
    const ShellPart& dash = parts[first + 1];
    if (dash.is_operator || copy.substr(dash.start, dash.end - dash.start) != "-") return false;
    // The name may come from a later part when earlier ones gave an empty word; python must be the
    // very first.
    if (name_start != parts[first].start) return false;
    if (!workerReadOnlyLogBody(root, command.substr(body_start, term_start - body_start))) {
      return false;
    }
    Blank(copy, name_start, close + 1);
    // Both names are longer than four bytes, so the length stays: "python3 - <<'EOF'" becomes
    // "true" and 13 spaces.
    copy.replace(name_start, 4, "true");
  }
  // The newlines before the body and after the terminator stay, so a following command still
  // starts on its own line.
  Blank(copy, body_start, term_end);
  *resume = term_end;
  return true;
}

// Drops blank lines and indentation; the views point into the caller's body.
std::vector<std::string_view> ScriptLines(std::string_view body) {
  std::vector<std::string_view> lines;
  body = platform::TrimSpace(body);
  size_t i = 0;
  while (i <= body.size()) {
    size_t nl = body.find('\n', i);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = platform::TrimSpace(body.substr(i, nl - i));
    if (!line.empty()) lines.push_back(line);
    i = nl + 1;
  }
  return lines;
}

}  // namespace

bool workerLiteralHeredocs(std::string_view root, std::string_view command, std::string* out) {
  std::string copy(command);
  enum { kNone, kSingle, kDouble } quote = kNone;
  const size_t n = command.size();
  size_t i = 0;
  while (i < n) {
    char c = command[i];
    if (quote == kSingle) {
      if (c == '\'') quote = kNone;
      ++i;
      continue;
    }
    // A backslash hides the next byte, except inside single quotes, handled above.
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (quote == kDouble) {
      if (c == '"') quote = kNone;
      ++i;
      continue;
    }
    if (c == '\'') {
      quote = kSingle;
    } else if (c == '"') {
      quote = kDouble;
    } else if (c == '<') {
      if (i + 1 >= n || command[i + 1] != '<') return false;  // input redirection
      size_t resume = 0;
      if (!OneHeredoc(root, command, i, copy, &resume)) return false;
      // Jumping past the body keeps its quotes from changing the quote state.
      i = resume;
      continue;
    }
    ++i;
  }
  *out = std::move(copy);
  return true;
}

bool workerReadOnlyLogBody(std::string_view root, std::string_view body) {
  if (body.size() > kMaxScriptBytes) return false;
  std::vector<std::string_view> lines = ScriptLines(body);
  if (lines.size() != 2 && lines.size() != 3) return false;

  std::string name, q1, path, q2;
  if (!RE2::FullMatch(lines[0], FileReaderPattern(), &name, &q1, &path, &q2)) return false;
  // Assigning to one of these names would rebind a builtin that the script calls.
  if (q1 != q2 || IsReservedName(name)) return false;
  if (!workerLogPath(root, path)) return false;

  int a = 0, b = 0;
  if (lines.size() == 2) {
    // With the name d, "print(d[-200:])" matches and gives a = 200.
    const RE2 last("^print\\(" + RE2::QuoteMeta(name) + "\\[-(\\d{1,4}):\\]\\)$");
    if (!last.ok() || !RE2::FullMatch(lines[1], last, &a)) return false;
  } else {
    std::string found, of, f1, text, f2;
    if (!RE2::FullMatch(lines[1], FinderPattern(), &found, &of, &f1, &text, &f2)) return false;
    if (of != name || f1 != f2 || found == name || IsReservedName(found)) return false;
    const std::string n1 = RE2::QuoteMeta(name), n2 = RE2::QuoteMeta(found);
    // With the names s and i, "print(s[max(0, i - 300): i + 700])" gives a = 300, b = 700 and a
    // sum of 1000.
    const RE2 last("^print\\(" + n1 + "\\[max\\(0,\\s*" + n2 + "\\s*-\\s*(\\d{1,4})\\):\\s*" + n2 +
                   "\\s*\\+\\s*(\\d{1,4})\\]\\)$");
    if (!last.ok() || !RE2::FullMatch(lines[2], last, &a, &b)) return false;
  }
  const int sum = a + b;
  // Zero must fail: in Python, [-0:] is the whole text. Four digits at most per number keep the
  // sum from overflowing.
  return sum >= 1 && sum <= 4096;
}

}  // namespace devuvovidu
