#include "internal/audit/command_line.h"

#include <algorithm>
#include <cstdint>

#include "platform/text.h"

namespace audit {
namespace {

// kDoubleParameter: inside "${" within double quotes, up to its "}".
enum class QuoteState { kNone, kSingle, kDouble, kAnsi, kDoubleParameter };

enum class UnitKind {
  kPlain,         // outside quotes, unescaped: the only characters with a meaning
  kEscaped,       // outside quotes: a backslash and the character it escapes
  kContinuation,  // a backslash before a newline, outside single quotes
  kOpenQuote,     // a quote character that opens a quote
  kCloseQuote,    // a quote character that closes a quote
  kQuoted,        // inside quotes: one character, or a backslash pair
  kComment,       // "#" at the start of a word up to (not including) the newline
  kHereDoc,       // the body lines of a here-document, its delimiter line included
  kFunsubOpen,    // "${ " or "${|": a command substitution run in this shell
  kFunsubClose,   // the "}" that closes one
};

struct Unit {
  UnitKind kind = UnitKind::kPlain;
  std::string_view bytes;                // the raw bytes of the unit
  char32_t rune = 0;                     // the unit's (last) code point
  QuoteState quote = QuoteState::kNone;  // the quote the unit lies in (or opens/closes)
  bool after_dollar = false;             // an opening quote directly after an unquoted "$"
  bool expands = false;                  // a here-document whose body is expanded
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Characters that end a word for bash (besides blanks and newlines).
bool IsMetacharacter(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

struct PendingHereDoc {
  std::string delimiter;
  bool strip_tabs = false;
  bool expands = true;
};

// Reads the delimiter word of a here-document starting at `pos` (after the
// operator and blanks) as bash does: quote removal, and any quoting keeps
// the body from being expanded. False when there is no word.
bool ReadDelimiter(std::string_view text, size_t pos, PendingHereDoc* doc) {
  std::string word;
  bool any = false;
  while (pos < text.size()) {
    char c = text[pos];
    if (IsBlank(c) || c == '\n' || IsMetacharacter(c)) break;
    any = true;
    if (c == '\\' && pos + 1 < text.size()) {
      doc->expands = false;
      word.push_back(text[pos + 1]);
      pos += 2;
    } else if (c == '\'' || c == '"') {
      doc->expands = false;
      size_t close = pos + 1;
      while (close < text.size() && text[close] != c) {
        if (c == '"' && text[close] == '\\' && close + 1 < text.size()) ++close;
        word.push_back(text[close]);
        ++close;
      }
      pos = close + 1;
    } else if (c == '$' && pos + 1 < text.size() &&
               (text[pos + 1] == '\'' || text[pos + 1] == '"')) {
      ++pos;  // $'...' and $"...": the quote follows
    } else {
      word.push_back(c);
      ++pos;
    }
  }
  doc->delimiter = std::move(word);
  return any;
}

// Walks a command line unit by unit with bash's quote state, its comments,
// here-documents and the stretches in which neither exists (arithmetic,
// parameter expansions, backquotes).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Next(Unit* unit) {
    if (bodies_follow_) {
      bodies_follow_ = false;
      if (TakeHereDocs(unit)) return true;
    }
    if (pos_ >= text_.size()) return false;
    size_t start = pos_;
    platform::DecodedRune r = platform::DecodeRune(text_, pos_);
    pos_ += r.size;
    unit->rune = r.rune;
    unit->after_dollar = false;
    unit->expands = false;
    bool dollar_before = dollar_pending_;
    dollar_pending_ = false;
    QuoteState quote = quotes_.empty() ? QuoteState::kNone : quotes_.back();
    switch (quote) {
      case QuoteState::kNone:
        unit->quote = QuoteState::kNone;
        if (r.rune == '\\' && pos_ < text_.size()) {
          unit->kind = TakeEscaped(unit);
        } else if (r.rune == '\'') {
          unit->kind = UnitKind::kOpenQuote;
          quotes_.push_back(dollar_before ? QuoteState::kAnsi : QuoteState::kSingle);
          unit->quote = quotes_.back();
          unit->after_dollar = dollar_before;
        } else if (r.rune == '"') {
          unit->kind = UnitKind::kOpenQuote;
          quotes_.push_back(QuoteState::kDouble);
          unit->quote = QuoteState::kDouble;
          unit->after_dollar = dollar_before;
        } else {
          unit->kind = Plain(r.rune, dollar_before);
          // "$$" is a parameter of its own, so only a lone "$" starts $'...'.
          dollar_pending_ = r.rune == '$' && !dollar_before;
        }
        break;
      case QuoteState::kSingle:
        unit->quote = quote;
        unit->kind = r.rune == '\'' ? UnitKind::kCloseQuote : UnitKind::kQuoted;
        break;
      case QuoteState::kDouble:
      case QuoteState::kAnsi: {
        unit->quote = quote;
        char32_t closer = quote == QuoteState::kDouble ? U'"' : U'\'';
        if (r.rune == '\\' && pos_ < text_.size()) {
          unit->kind = TakeEscaped(unit);
          if (unit->kind == UnitKind::kEscaped) unit->kind = UnitKind::kQuoted;
          if (unit->kind == UnitKind::kContinuation && quote == QuoteState::kAnsi) {
            unit->kind = UnitKind::kQuoted;
          }
        } else if (r.rune == closer) {
          unit->kind = UnitKind::kCloseQuote;
        } else {
          unit->kind = UnitKind::kQuoted;
          if (quote == QuoteState::kDouble && r.rune == '$' && RawAt(pos_) == '{') {
            ++pos_;
            quotes_.push_back(QuoteState::kDoubleParameter);
          }
        }
        break;
      }
      case QuoteState::kDoubleParameter:
        // "${...}" inside double quotes: quotes nest, and the first "}"
        // outside them closes it.
        unit->quote = QuoteState::kDouble;
        unit->kind = UnitKind::kQuoted;
        if (r.rune == '\\' && pos_ < text_.size()) {
          unit->kind = TakeEscaped(unit);
          if (unit->kind == UnitKind::kEscaped) unit->kind = UnitKind::kQuoted;
        } else if (r.rune == '\'' || r.rune == '"') {
          unit->kind = UnitKind::kOpenQuote;
          quotes_.push_back(r.rune == '"' ? QuoteState::kDouble : QuoteState::kSingle);
          unit->quote = quotes_.back();
        } else if (r.rune == '$' && RawAt(pos_) == '{') {
          ++pos_;
          quotes_.push_back(QuoteState::kDoubleParameter);
        } else if (r.rune == '}') {
          quotes_.pop_back();
        }
        break;
    }
    if (unit->kind == UnitKind::kCloseQuote) quotes_.pop_back();
    unit->bytes = text_.substr(start, pos_ - start);
    // A backslash-newline is removed before bash cuts words, so it keeps
    // whether a word starts next.
    if (unit->kind != UnitKind::kContinuation) {
      bool plain = unit->kind == UnitKind::kPlain;
      word_start_ = unit->kind == UnitKind::kFunsubOpen ||
                    (plain && (r.rune == ' ' || r.rune == '\t' || r.rune == '\n' ||
                               (r.rune < 0x80 && IsMetacharacter(static_cast<char>(r.rune)))));
    }
    prev_plain_ = unit->kind == UnitKind::kPlain ? r.rune : 0;
    return true;
  }

  // Whether the next unit is an unquoted, unescaped `c`.
  bool NextIsPlain(char32_t c) const {
    if (!quotes_.empty() || pos_ >= text_.size() || bodies_follow_) return false;
    return platform::DecodeRune(text_, pos_).rune == c && c != '\\' && c != '\'' && c != '"' &&
           c != '#';
  }

 private:
  enum class Context { kParameter, kArithmetic, kBracket, kBackquote, kFunsub, kGroup };
  struct Open {
    Context context;
    int depth = 0;
  };

  // Comments and here-documents exist only where bash reads commands.
  bool InCommands() const {
    return open_.empty() || open_.back().context == Context::kFunsub ||
           open_.back().context == Context::kGroup;
  }
  bool Top(Context c) const { return !open_.empty() && open_.back().context == c; }
  char RawAt(size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }

  // The kind of an unquoted, unescaped character, keeping track of what it
  // opens and closes.
  UnitKind Plain(char32_t c, bool dollar_before) {
    if (Top(Context::kArithmetic)) {
      if (c == '(') ++open_.back().depth;
      if (c == ')' && --open_.back().depth == 0) open_.pop_back();
      return UnitKind::kPlain;
    }
    if (Top(Context::kBracket)) {
      if (c == '[') ++open_.back().depth;
      if (c == ']' && --open_.back().depth == 0) open_.pop_back();
      return UnitKind::kPlain;
    }
    // Backquoted text is read as one string first, comments and
    // here-documents inside it included.
    if (c == '`') {
      if (Top(Context::kBackquote)) {
        open_.pop_back();
      } else {
        open_.push_back({Context::kBackquote});
      }
      return UnitKind::kPlain;
    }
    if (c == '(' && RawAt(pos_) == '(') {
      open_.push_back({Context::kArithmetic, 1});
      return UnitKind::kPlain;
    }
    if (c == '[' && dollar_before) {
      open_.push_back({Context::kBracket, 1});
      return UnitKind::kPlain;
    }
    if (c == '{' && dollar_before) {
      char after = RawAt(pos_);
      if (IsBlank(after) || after == '\n' || after == '|') {
        if (after == '|') ++pos_;
        open_.push_back({Context::kFunsub});
        return UnitKind::kFunsubOpen;
      }
      open_.push_back({Context::kParameter});
      return UnitKind::kPlain;
    }
    if (c == '}') {
      if (Top(Context::kParameter)) {
        open_.pop_back();
      } else if (word_start_ && Top(Context::kFunsub)) {
        open_.pop_back();
        return UnitKind::kFunsubClose;
      } else if (word_start_ && Top(Context::kGroup)) {
        open_.pop_back();
      }
      return UnitKind::kPlain;
    }
    if (!InCommands()) return UnitKind::kPlain;
    if (c == '{' && word_start_ && (IsBlank(RawAt(pos_)) || RawAt(pos_) == '\n')) {
      open_.push_back({Context::kGroup});
    } else if (c == '#' && word_start_) {
      size_t end = text_.find('\n', pos_);
      pos_ = end == std::string_view::npos ? text_.size() : end;
      return UnitKind::kComment;
    } else if (c == '<' && prev_plain_ != '<' && RawAt(pos_) == '<' && RawAt(pos_ + 1) != '<') {
      PendingHereDoc doc;
      size_t at = pos_ + 1;
      if (RawAt(at) == '-') {
        doc.strip_tabs = true;
        ++at;
      }
      while (IsBlank(RawAt(at))) ++at;
      if (ReadDelimiter(text_, at, &doc)) pending_.push_back(std::move(doc));
    } else if (c == '\n' && !pending_.empty()) {
      bodies_follow_ = true;
    }
    return UnitKind::kPlain;
  }

  // Reads the bodies of the here-documents begun on the line just ended.
  // When a delimiter line never comes, the rest is read as commands: bash
  // would take it as data, so nothing it runs is missed.
  bool TakeHereDocs(Unit* unit) {
    std::vector<PendingHereDoc> docs = std::move(pending_);
    pending_.clear();
    size_t start = pos_;
    size_t at = pos_;
    bool expands = false;
    for (const PendingHereDoc& doc : docs) {
      expands = expands || doc.expands;
      bool found = false;
      std::string joined;
      while (at < text_.size()) {
        size_t end = text_.find('\n', at);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view line = text_.substr(at, end - at);
        at = end < text_.size() ? end + 1 : end;
        // In an expanded body a backslash-newline joins the lines first.
        size_t backslashes = 0;
        while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') {
          ++backslashes;
        }
        if (doc.expands && backslashes % 2 == 1 && end < text_.size()) {
          joined += line.substr(0, line.size() - 1);
          continue;
        }
        joined += line;
        std::string_view candidate = joined;
        if (doc.strip_tabs) {
          while (!candidate.empty() && candidate[0] == '\t') candidate.remove_prefix(1);
        }
        if (candidate == doc.delimiter) {
          found = true;
          break;
        }
        joined.clear();
      }
      if (!found) return false;
    }
    pos_ = at;
    unit->kind = UnitKind::kHereDoc;
    unit->bytes = text_.substr(start, at - start);
    unit->rune = '\n';
    unit->quote = QuoteState::kNone;
    unit->after_dollar = false;
    unit->expands = expands;
    word_start_ = true;
    prev_plain_ = 0;
    return true;
  }

  // Consumes the character after a backslash; the unit's rune becomes it.
  UnitKind TakeEscaped(Unit* unit) {
    platform::DecodedRune next = platform::DecodeRune(text_, pos_);
    pos_ += next.size;
    unit->rune = next.rune;
    return next.rune == '\n' ? UnitKind::kContinuation : UnitKind::kEscaped;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<QuoteState> quotes_;  // innermost last
  bool dollar_pending_ = false;
  bool word_start_ = true;
  char32_t prev_plain_ = 0;
  std::vector<Open> open_;
  std::vector<PendingHereDoc> pending_;
  bool bodies_follow_ = false;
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

// How deep command substitutions inside here-documents are followed; a
// deeper one is kept whole as a part of its own.
constexpr int kMaxNesting = 8;

std::vector<std::string> SplitCommandsAtDepth(std::string_view command, int depth);

// The commands of the substitutions in an expanded here-document body:
// "$(...)", "${ ...; }" and backquoted text.
void AddSubstitutions(std::string_view body, int depth, std::vector<std::string>& parts) {
  auto add = [&](std::string_view inner) {
    if (depth >= kMaxNesting) {
      std::string_view trimmed = platform::TrimSpace(inner);
      if (!trimmed.empty()) parts.emplace_back(trimmed);
      return;
    }
    for (std::string& p : SplitCommandsAtDepth(inner, depth + 1)) parts.push_back(std::move(p));
  };
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '`') {
      size_t end = i + 1;
      while (end < body.size() && body[end] != '`') end += body[end] == '\\' ? 2 : 1;
      end = std::min(end, body.size());
      add(body.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    bool paren = c == '$' && i + 1 < body.size() && body[i + 1] == '(';
    bool brace = c == '$' && i + 2 < body.size() && body[i + 1] == '{' &&
                 (IsBlank(body[i + 2]) || body[i + 2] == '\n' || body[i + 2] == '|');
    if (!paren && !brace) {
      ++i;
      continue;
    }
    char open = paren ? '(' : '{';
    char close = paren ? ')' : '}';
    size_t from = i + 2;
    size_t end = from;
    int level = 1;
    for (; end < body.size(); ++end) {
      if (body[end] == open) ++level;
      if (body[end] == close && --level == 0) break;
    }
    add(body.substr(from, std::min(end, body.size()) - from));
    i = end + 1;
  }
}

std::vector<std::string> SplitCommandsAtDepth(std::string_view command, int depth) {
  std::vector<std::string> parts;
  std::string current;
  bool after_input_redirect = false;
  Scanner scanner(command);
  Unit unit;
  while (scanner.Next(&unit)) {
    switch (unit.kind) {
      case UnitKind::kComment:
        continue;
      case UnitKind::kHereDoc:
        if (unit.expands) AddSubstitutions(unit.bytes, depth, parts);
        continue;
      case UnitKind::kFunsubOpen:
      case UnitKind::kFunsubClose:
        EndPart(current, parts);
        after_input_redirect = false;
        continue;
      case UnitKind::kPlain:
        break;
      default:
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

}  // namespace

std::vector<std::string> SplitCommands(std::string_view command) {
  return SplitCommandsAtDepth(command, 0);
}

bool HasWriteRedirect(std::string_view command) {
  Scanner scanner(command);
  Unit unit;
  while (scanner.Next(&unit)) {
    // Comments and here-document bodies are data.
    if (unit.kind == UnitKind::kPlain && unit.rune == '>') return true;
  }
  return false;
}

bool HasCommandSubstitution(std::string_view command) {
  if (command.find("$(") != std::string_view::npos) return true;
  if (command.find('`') != std::string_view::npos) return true;
  for (size_t at = command.find("${"); at != std::string_view::npos;
       at = command.find("${", at + 2)) {
    char next = at + 2 < command.size() ? command[at + 2] : '\0';
    if (IsBlank(next) || next == '\n' || next == '|') return true;
  }
  return false;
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
      case UnitKind::kComment:
        end_word();
        break;
      case UnitKind::kHereDoc:
        break;
      case UnitKind::kFunsubOpen:
      case UnitKind::kFunsubClose:
        current += unit.bytes;
        in_word = true;
        break;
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
