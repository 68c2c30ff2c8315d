#include "internal/tools/literal_prefilter.h"

#include <cctype>
#include <cstring>

namespace tools {

namespace {

constexpr const char* kMeta = "\\.+*?()|[]{}^$";

bool IsMeta(char c) { return c != '\0' && std::strchr(kMeta, c) != nullptr; }

// Escapes that match one position or a class of characters and take no
// argument; any other letter or digit after a backslash (\x41, \pL, \Q, \1)
// is read as unknown.
bool IsClassEscape(char c) { return c != '\0' && std::strchr("bBdDwWsSAz", c) != nullptr; }

// The index just past the bracketed class opening at `at`, or npos.
size_t SkipClass(std::string_view expr, size_t at) {
  size_t i = at + 1;
  if (i < expr.size() && expr[i] == '^') ++i;
  if (i < expr.size() && expr[i] == ']') ++i;  // a leading ] is a member
  while (i < expr.size()) {
    if (expr[i] == '\\') {
      i += 2;
      continue;
    }
    if (expr[i] == '[' && i + 1 < expr.size() && expr[i + 1] == ':') {
      size_t close = expr.find(":]", i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 2;
      continue;
    }
    if (expr[i] == ']') return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

bool IsQuantifier(char c) { return c == '*' || c == '?' || c == '{' || c == '+'; }

}  // namespace

std::optional<std::vector<std::string>> LiteralAlternatives(std::string_view expr) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < expr.size(); ++i) {
    char c = expr[i];
    if (c == '|') {
      if (out.back().empty()) return std::nullopt;
      out.emplace_back();
    } else if (c == '\\') {
      if (i + 1 >= expr.size()) return std::nullopt;
      char next = expr[++i];
      if (std::isalnum(static_cast<unsigned char>(next)) ||
          !std::isprint(static_cast<unsigned char>(next))) {
        return std::nullopt;
      }
      out.back() += next;
    } else if (IsMeta(c)) {
      return std::nullopt;
    } else {
      out.back() += c;
    }
  }
  if (out.back().empty()) return std::nullopt;
  return out;
}

std::string RequiredLiteral(std::string_view expr) {
  // Flags may change how letters match, and a top-level "|" makes every
  // piece optional: leave both to the expression.
  if (expr.find("(?") != std::string_view::npos) return "";
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  size_t i = 0;
  while (i < expr.size()) {
    char c = expr[i];
    // The piece at `i` is either one literal character (`lit`, all of its
    // bytes) or something else; a repetition after it decides whether it is
    // required.
    bool literal = false;
    std::string_view lit;
    size_t next = i + 1;
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A character of several bytes is one piece: a repetition after it
      // repeats all of it, not its last byte.
      while (next < expr.size() && (static_cast<unsigned char>(expr[next]) & 0xC0) == 0x80) ++next;
      literal = true;
      lit = expr.substr(i, next - i);
    } else if (c == '\\') {
      if (i + 1 >= expr.size()) return "";
      char e = expr[i + 1];
      next = i + 2;
      if (std::isalnum(static_cast<unsigned char>(e))) {
        if (!IsClassEscape(e)) return "";
      } else if (std::isprint(static_cast<unsigned char>(e))) {
        literal = true;
        lit = expr.substr(i + 1, 1);
      } else {
        return "";
      }
    } else if (c == '[') {
      next = SkipClass(expr, i);
      if (next == std::string_view::npos) return "";
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return "";
    } else if (c == '|') {
      if (depth == 0) return "";
    } else if (!IsMeta(c)) {
      literal = true;
      lit = expr.substr(i, 1);
    }
    bool counted = depth == 0 && literal;
    if (next < expr.size() && IsQuantifier(expr[next])) {
      char q = expr[next];
      // Skip the repetition and a lazy mark after it.
      if (q == '{') {
        size_t close = expr.find('}', next);
        if (close == std::string_view::npos) return "";
        next = close + 1;
      } else {
        ++next;
      }
      if (next < expr.size() && expr[next] == '?') ++next;
      if (counted && q == '+') run += lit;
      end_run();
    } else if (counted) {
      run += lit;
    } else {
      end_run();
    }
    i = next;
  }
  end_run();
  return best;
}

}  // namespace tools
