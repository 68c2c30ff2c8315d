#include "internal/audit/command_line.h"

#include <cstdint>

#include "platform/text.h"

namespace audit {
namespace {

enum class QuoteState { kNone, kSingle, kDouble, kAnsi };

enum class UnitKind {
  kPlain,         // outside quotes, unescaped: the only characters with a meaning
  kEscaped,       // outside quotes: a backslash and the character it escapes
  kContinuation,  // a backslash before a newline, outside single quotes
  kOpenQuote,     // a quote character that opens a quote
  kCloseQuote,    // a quote character that closes a quote
  kQuoted,        // inside quotes: one character, or a backslash pair
};

struct Unit {
  UnitKind kind = UnitKind::kPlain;
  std::string_view bytes;                // the raw bytes of the unit
  char32_t rune = 0;                     // the unit's (last) code point
  QuoteState quote = QuoteState::kNone;  // the quote the unit lies in (or opens/closes)
  bool after_dollar = false;             // an opening quote directly after an unquoted "$"
};

// Walks a command line unit by unit with bash's quote state.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Next(Unit* unit) {
    if (pos_ >= text_.size()) return false;
    size_t start = pos_;
    platform::DecodedRune r = platform::DecodeRune(text_, pos_);
    pos_ += r.size;
    unit->rune = r.rune;
    unit->after_dollar = false;
    bool dollar_before = dollar_pending_;
    dollar_pending_ = false;
    switch (quote_) {
      case QuoteState::kNone:
        unit->quote = QuoteState::kNone;
        if (r.rune == '\\' && pos_ < text_.size()) {
          unit->kind = TakeEscaped(unit);
        } else if (r.rune == '\'') {
          unit->kind = UnitKind::kOpenQuote;
          quote_ = dollar_before ? QuoteState::kAnsi : QuoteState::kSingle;
          unit->quote = quote_;
          unit->after_dollar = dollar_before;
        } else if (r.rune == '"') {
          unit->kind = UnitKind::kOpenQuote;
          quote_ = QuoteState::kDouble;
          unit->quote = quote_;
          unit->after_dollar = dollar_before;
        } else {
          unit->kind = UnitKind::kPlain;
          // "$$" is a parameter of its own, so only a lone "$" starts $'...'.
          dollar_pending_ = r.rune == '$' && !dollar_before;
        }
        break;
      case QuoteState::kSingle:
        unit->quote = quote_;
        unit->kind = r.rune == '\'' ? UnitKind::kCloseQuote : UnitKind::kQuoted;
        break;
      case QuoteState::kDouble:
      case QuoteState::kAnsi: {
        unit->quote = quote_;
        char32_t closer = quote_ == QuoteState::kDouble ? U'"' : U'\'';
        if (r.rune == '\\' && pos_ < text_.size()) {
          unit->kind = TakeEscaped(unit);
          if (unit->kind == UnitKind::kEscaped) unit->kind = UnitKind::kQuoted;
          if (unit->kind == UnitKind::kContinuation && quote_ == QuoteState::kAnsi) {
            unit->kind = UnitKind::kQuoted;
          }
        } else if (r.rune == closer) {
          unit->kind = UnitKind::kCloseQuote;
        } else {
          unit->kind = UnitKind::kQuoted;
        }
        break;
      }
    }
    if (unit->kind == UnitKind::kCloseQuote) quote_ = QuoteState::kNone;
    unit->bytes = text_.substr(start, pos_ - start);
    return true;
  }

  // Whether the next unit is an unquoted, unescaped `c`.
  bool NextIsPlain(char32_t c) const {
    if (quote_ != QuoteState::kNone || pos_ >= text_.size()) return false;
    return platform::DecodeRune(text_, pos_).rune == c && c != '\\' && c != '\'' && c != '"';
  }

 private:
  // Consumes the character after a backslash; the unit's rune becomes it.
  UnitKind TakeEscaped(Unit* unit) {
    platform::DecodedRune next = platform::DecodeRune(text_, pos_);
    pos_ += next.size;
    unit->rune = next.rune;
    return next.rune == '\n' ? UnitKind::kContinuation : UnitKind::kEscaped;
  }

  std::string_view text_;
  size_t pos_ = 0;
  QuoteState quote_ = QuoteState::kNone;
  bool dollar_pending_ = false;
};

void EndPart(std::string& current, std::vector<std::string>& parts) {
  std::string_view trimmed = platform::TrimSpace(current);
  if (!trimmed.empty()) parts.emplace_back(trimmed);
  current.clear();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of $'...' as bash does; a NUL ends the text.
std::string DecodeAnsi(std::string_view body) {
  std::string out;
  size_t i = 0;
  auto take_digits = [&](int base, size_t max) -> uint32_t {
    uint32_t value = 0;
    size_t n = 0;
    while (n < max && i < body.size()) {
      int d =
          base == 8 ? (body[i] >= '0' && body[i] <= '7' ? body[i] - '0' : -1) : HexValue(body[i]);
      if (d < 0) break;
      value = value * base + d;
      ++i;
      ++n;
    }
    return n == 0 ? UINT32_MAX : value;
  };
  while (i < body.size()) {
    char c = body[i++];
    if (c != '\\' || i >= body.size()) {
      out.push_back(c);
      continue;
    }
    char e = body[i++];
    uint32_t value = 0;
    bool byte = true;
    switch (e) {
      case 'a':
        value = 7;
        break;
      case 'b':
        value = 8;
        break;
      case 'e':
      case 'E':
        value = 27;
        break;
      case 'f':
        value = 12;
        break;
      case 'n':
        value = 10;
        break;
      case 'r':
        value = 13;
        break;
      case 't':
        value = 9;
        break;
      case 'v':
        value = 11;
        break;
      case '\\':
      case '\'':
      case '"':
      case '?':
        value = static_cast<unsigned char>(e);
        break;
      case 'c':
        if (i >= body.size()) {
          out += "\\c";
          continue;
        }
        value = static_cast<unsigned char>(body[i++]) & 0x1f;
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t max = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        value = take_digits(16, max);
        if (value == UINT32_MAX) {
          out.push_back('\\');
          out.push_back(e);
          continue;
        }
        byte = e == 'x';
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          --i;
          value = take_digits(8, 3) & 0xff;
          break;
        }
        out.push_back('\\');
        out.push_back(e);
        continue;
    }
    if (value == 0) return out;
    if (byte) {
      out.push_back(static_cast<char>(value & 0xff));
    } else {
      platform::AppendRune(out, static_cast<char32_t>(value));
    }
  }
  return out;
}

// "2" in "2<f", "{fd}" in "{fd}<f".
bool IsDescriptorName(std::string_view word) {
  if (word.empty()) return false;
  if (word.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (word.size() < 3 || word.front() != '{' || word.back() != '}') return false;
  std::string_view name = word.substr(1, word.size() - 2);
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name) {
    bool ok =
        c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

bool EscapableInDoubleQuotes(char32_t c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

std::vector<std::string> SplitCommands(std::string_view command) {
  std::vector<std::string> parts;
  std::string current;
  bool after_input_redirect = false;
  Scanner scanner(command);
  Unit unit;
  while (scanner.Next(&unit)) {
    if (unit.kind != UnitKind::kPlain) {
      current += unit.bytes;
      after_input_redirect = false;
      continue;
    }
    switch (unit.rune) {
      case ';':
      case '\n':
      case '(':
      case ')':
        EndPart(current, parts);
        break;
      case '&':
        // "<&" duplicates a descriptor for reading; it does not end the command.
        if (after_input_redirect) {
          current += unit.bytes;
          break;
        }
        [[fallthrough]];
      case '|':
        EndPart(current, parts);
        if (scanner.NextIsPlain(unit.rune)) scanner.Next(&unit);
        break;
      default:
        current += unit.bytes;
    }
    after_input_redirect = unit.kind == UnitKind::kPlain && unit.rune == '<';
  }
  EndPart(current, parts);
  return parts;
}

bool HasWriteRedirect(std::string_view command) {
  Scanner scanner(command);
  Unit unit;
  while (scanner.Next(&unit)) {
    if (unit.kind == UnitKind::kPlain && unit.rune == '>') return true;
  }
  return false;
}

bool HasCommandSubstitution(std::string_view command) {
  return command.find("$(") != std::string_view::npos ||
         command.find('`') != std::string_view::npos;
}

std::vector<std::string> ShellWords(std::string_view part) {
  std::vector<std::string> words;
  std::string current;
  std::string ansi;
  bool in_word = false;
  // An input redirection ("<f", "2<f", "<<EOF", "<<<text", "<&0") is no
  // word: its operator and its target are dropped, wherever they stand.
  enum class Redirect { kNone, kOperator, kTarget } redirect = Redirect::kNone;
  std::string redirect_operator;
  bool drop_word = false;
  Scanner scanner(part);
  Unit unit;
  auto end_word = [&] {
    if (in_word && !drop_word) words.push_back(std::move(current));
    current.clear();
    in_word = false;
    drop_word = false;
  };
  while (scanner.Next(&unit)) {
    bool plain = unit.kind == UnitKind::kPlain;
    if (redirect == Redirect::kOperator) {
      if (plain && (unit.rune == '<' || unit.rune == '&' || unit.rune == '>' ||
                    (unit.rune == '-' && redirect_operator == "<<"))) {
        redirect_operator += static_cast<char>(unit.rune);
        continue;
      }
      redirect = Redirect::kTarget;
    }
    if (redirect == Redirect::kTarget) {
      if (plain && platform::IsSpace(unit.rune)) continue;
      redirect = Redirect::kNone;
      if (!(plain && unit.rune == '<')) {
        in_word = true;
        drop_word = true;
      }
    }
    if (plain && unit.rune == '<') {
      // Digits ("2<") or a {name} directly before the operator name the
      // descriptor; any other text is a word of its own ("rm<f").
      if (in_word && !drop_word && IsDescriptorName(current)) drop_word = true;
      end_word();
      redirect = Redirect::kOperator;
      redirect_operator = "<";
      continue;
    }
    switch (unit.kind) {
      case UnitKind::kPlain:
        if (platform::IsSpace(unit.rune)) {
          end_word();
        } else {
          current += unit.bytes;
          in_word = true;
        }
        break;
      case UnitKind::kEscaped:
        current += unit.bytes.substr(1);
        in_word = true;
        break;
      case UnitKind::kContinuation:
        break;
      case UnitKind::kOpenQuote:
        // $'...' and $"..." lose their "$".
        if (unit.after_dollar && !current.empty() && current.back() == '$') current.pop_back();
        in_word = true;
        break;
      case UnitKind::kCloseQuote:
        if (unit.quote == QuoteState::kAnsi) {
          current += DecodeAnsi(ansi);
          ansi.clear();
        }
        break;
      case UnitKind::kQuoted:
        if (unit.quote == QuoteState::kAnsi) {
          ansi += unit.bytes;
        } else if (unit.quote == QuoteState::kDouble && unit.bytes.size() > 1 &&
                   unit.bytes[0] == '\\') {
          if (EscapableInDoubleQuotes(unit.rune)) {
            current += unit.bytes.substr(1);
          } else {
            current += unit.bytes;
          }
        } else {
          current += unit.bytes;
        }
        break;
    }
  }
  if (!ansi.empty()) current += DecodeAnsi(ansi);
  end_word();
  return words;
}

}  // namespace audit
