// FilteredToml: a small TOML reader that keeps what it read as a tree of
// keys and values, and a writer that spells every key quoted and every
// string as a basic string.
#include <optional>

#include "internal/boundary/shown_formats.h"
#include "platform/text.h"

namespace boundary {
namespace {

bool TomlDigit(char c) { return c >= '0' && c <= '9'; }
bool TomlAlnum(char c) { return TomlDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct TomlValue {
  enum class Kind { kScalar, kString, kArray, kTable };
  Kind kind = Kind::kScalar;
  std::string text;  // kScalar: as written; kString: decoded
  std::vector<TomlValue> items;
  // kTable: the members' keys, and their values in `items`.
  std::vector<std::vector<std::string>> keys;
};

// A cursor over the text: its methods read at `i_` and move it past what they took. Failure is an
// empty optional or false, and the cursor is not put back, so a caller has to give up on the whole
// text rather than try another reading.
class TomlReader {
 public:
  explicit TomlReader(std::string_view text) : s_(text) {}

  bool AtEnd() const { return i_ >= s_.size(); }
  // The end reads as '\0', the same as a NUL byte in the text, so the loops that consume
  // characters test `i_` against the size and not this result.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  void SkipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Blanks, comments and line ends (inside arrays and between lines).
  void SkipAll() {
    for (;;) {
      SkipBlanks();
      if (Peek() == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (Peek() == '\n' || Peek() == '\r') {
        // '\r' and '\n' are skipped one at a time, so "\r\n" simply takes two turns of the loop.
        ++i_;
      } else {
        return;
      }
    }
  }
  // The end of a line: a comment at most.
  bool LineEnd() {
    SkipBlanks();
    if (Peek() == '#') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    }
    if (Peek() == '\r') ++i_;
    // The last line needs no line break. Anything else left on the line, as in `a = 1 b`, makes
    // the result false.
    if (AtEnd()) return true;
    if (Peek() != '\n') return false;
    ++i_;
    return true;
  }
  // Moves only on a match, so callers can test for one character after another at the same place.
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // Near the end, compare() sees fewer characters than `what` has and reports a difference. It
  // throws for a position past the end, so `i_` must never go beyond the size.
  bool Starts(std::string_view what) const { return s_.compare(i_, what.size(), what) == 0; }

  // Reads a dotted key into its pieces, with blanks allowed around each dot: `a . "b.c"` gives {a,
  // b.c}, because a dot inside quotes does not split. Blanks after the last piece are taken too,
  // so the caller can test for `]` or `=` at once.
  std::optional<std::vector<std::string>> Key() {
    std::vector<std::string> key;
    for (;;) {
      SkipBlanks();
      std::optional<std::string> piece;
      if (Peek() == '"') {
        piece = BasicString();
      } else if (Peek() == '\'') {
        piece = LiteralString();
      } else {
        std::string bare;
        while (i_ < s_.size() && (TomlAlnum(s_[i_]) || s_[i_] == '-' || s_[i_] == '_')) {
          bare += s_[i_++];
        }
        if (!bare.empty()) piece = std::move(bare);
      }
      // A missing piece fails the key: `a.` and `.a` both end here, while a quoted empty piece is
      // accepted.
      if (!piece) return std::nullopt;
      key.push_back(std::move(*piece));
      SkipBlanks();
      if (!Eat('.')) return key;
    }
  }

  std::optional<TomlValue> Value(int depth) {
    // The outermost value has depth 0 and each array or inline table adds one, so level 65 is
    // refused. This bounds the recursion here, and also in TomlShown, which walks the same tree.
    if (depth > 64) return std::nullopt;
    TomlValue v;
    // Three quotes must be tested before one, or `"""` would be read as an empty string followed
    // by a stray quote.
    if (Starts("\"\"\"") || Peek() == '"') {
      std::optional<std::string> text = Starts("\"\"\"") ? MultiBasic() : BasicString();
      if (!text) return std::nullopt;
      v.kind = TomlValue::Kind::kString;
      v.text = std::move(*text);
      return v;
    }
    if (Starts("'''") || Peek() == '\'') {
      std::optional<std::string> text = Starts("'''") ? MultiLiteral() : LiteralString();
      if (!text) return std::nullopt;
      v.kind = TomlValue::Kind::kString;
      v.text = std::move(*text);
      return v;
    }
    if (Eat('[')) {
      v.kind = TomlValue::Kind::kArray;
      for (;;) {
        SkipAll();
        // Tested again after each comma, so `[1, 2,]` is accepted as well as `[]`.
        if (Eat(']')) return v;
        std::optional<TomlValue> item = Value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
        SkipAll();
        if (Eat(']')) return v;
        if (!Eat(',')) return std::nullopt;
      }
    }
    if (Eat('{')) {
      v.kind = TomlValue::Kind::kTable;
      SkipAll();
      if (Eat('}')) return v;
      for (;;) {
        SkipAll();
        // Unlike in an array, a comma must be followed by another key: in `{a = 1,}` Key() finds
        // `}` and the value fails.
        std::optional<std::vector<std::string>> key = Key();
        if (!key) return std::nullopt;
        SkipBlanks();
        if (!Eat('=')) return std::nullopt;
        SkipBlanks();
        std::optional<TomlValue> member = Value(depth + 1);
        if (!member) return std::nullopt;
        v.keys.push_back(std::move(*key));
        v.items.push_back(std::move(*member));
        SkipAll();
        if (Eat('}')) return v;
        if (!Eat(',')) return std::nullopt;
      }
    }
    // A number, a boolean, a date or a time, as written.
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // A date and time may be parted by one blank. With `1979-05-27 07:32:00`, ten characters are
      // held when the blank comes, the fifth is '-', and a digit follows, so the blank is kept.
      // Other blanks end the value.
      const bool date_blank = c == ' ' && !v.text.empty() && v.text.size() == 10 &&
                              v.text[4] == '-' && i_ + 1 < s_.size() && TomlDigit(s_[i_ + 1]);
      if (!(TomlAlnum(c) || c == '_' || c == '+' || c == '-' || c == '.' || c == ':' ||
            date_blank)) {
        break;
      }
      v.text += c;
      ++i_;
    }
    if (v.text.empty()) return std::nullopt;
    const char first = v.text[0];
    // Only the start is checked for numbers and dates, and a sign lets `+inf` through. A bare word
    // such as `yes` is refused.
    if (!(TomlDigit(first) || first == '+' || first == '-' || v.text == "true" ||
          v.text == "false" || v.text == "inf" || v.text == "nan")) {
      return std::nullopt;
    }
    return v;
  }

 private:
  // Writes a code point in one to four bytes: the lead byte tells the length and each later byte
  // carries six bits. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One escape after the backslash; false when it is none of TOML's.
  bool Escape(std::string& out) {
    if (AtEnd()) return false;
    const char c = s_[i_++];
    switch (c) {
      case 'b':
        out += '\b';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 'e':
        out += '\x1b';
        return true;
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'x':
      case 'u':
      case 'U': {
        // The digit count is fixed by the letter, and eight hex digits just fill `cp`, so the sum
        // below cannot overflow.
        const size_t digits = c == 'x' ? 2 : (c == 'u' ? 4 : 8);
        if (i_ + digits > s_.size()) return false;
        uint32_t cp = 0;
        for (size_t k = 0; k < digits; ++k) {
          const char h = s_[i_ + k];
          int d = TomlDigit(h)             ? h - '0'
                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                           : -1;
          if (d < 0) return false;
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        i_ += digits;
        // Surrogates and values past the Unicode range have no UTF-8 form, so they fail the string
        // before AppendUtf8 sees them.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        AppendUtf8(out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  std::optional<std::string> BasicString() {
    ++i_;  // the opening quote
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      // A one-line string may not run over a line end; a missing closing quote therefore fails
      // here instead of swallowing the next lines.
      if (c == '\n') return std::nullopt;
      if (c == '\\') {
        if (!Escape(out)) return std::nullopt;
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }
  std::optional<std::string> LiteralString() {
    ++i_;
    // The search stops at a quote or a line end, whichever comes first. No escapes exist here, so
    // a backslash is copied as it is.
    const size_t end = s_.find_first_of("'\n", i_);
    if (end == std::string_view::npos || s_[end] != '\'') return std::nullopt;
    std::string out(s_.substr(i_, end - i_));
    i_ = end + 1;
    return out;
  }
  std::optional<std::string> MultiBasic() {
    i_ += 3;
    // A line break directly after the opening quotes is not part of the string.
    if (Peek() == '\r') ++i_;
    if (Peek() == '\n') ++i_;
    std::string out;
    while (i_ < s_.size()) {
      if (Starts("\"\"\"")) {
        i_ += 3;
        // Up to two quotes right before the end belong to the string.
        for (int k = 0; k < 2 && Peek() == '"'; ++k, ++i_) out += '"';
        return out;
      }
      const char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash at a line's end joins the lines.
      size_t j = i_;
      while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
      // When no line end follows the blanks, `i_` has not moved, and Escape() judges the character
      // right after the backslash. If one does, all blanks and empty lines up to the next text are
      // dropped.
      if (j < s_.size() && (s_[j] == '\n' || s_[j] == '\r')) {
        i_ = j;
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
          ++i_;
        }
        continue;
      }
      if (!Escape(out)) return std::nullopt;
    }
    return std::nullopt;
  }
  std::optional<std::string> MultiLiteral() {
    i_ += 3;
    if (Peek() == '\r') ++i_;
    if (Peek() == '\n') ++i_;
    const size_t end = s_.find("'''", i_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string out(s_.substr(i_, end - i_));
    i_ = end + 3;
    // The search found the first three quotes of a run, so with five in a row the last two are
    // still ahead and are added to the text.
    for (int k = 0; k < 2 && Peek() == '\''; ++k, ++i_) out += '\'';
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Cargo's settings that run a program.
constexpr std::string_view kCargoPrograms[] = {
    "runner", "linker", "rustc", "rustdoc", "rustc-wrapper", "rustc-workspace-wrapper",
};

// Credential names are looked for in every piece of the path, program names only in the last:
// `build.linker` is refused by its end, whatever its case. An empty path, as for keys before the
// first table header, has no last piece.
bool TomlKeyRefused(const std::vector<std::string>& path) {
  for (const std::string& piece : path) {
    if (CredentialKeyName(piece)) return true;
  }
  if (path.empty()) return false;
  const std::string last = platform::ToLowerASCII(path.back());
  for (std::string_view program : kCargoPrograms) {
    if (last == program) return true;
  }
  return false;
}

std::string TomlQuoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that the bytes of UTF-8 text, 0x80 and up, are not negative: they would count as
  // control characters and index `kHex` wrongly.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string TomlKeyText(const std::vector<std::string>& key) {
  std::string out;
  for (const std::string& piece : key) {
    // Even an empty piece is written as two quotes, so `out` is empty only before the first one.
    if (!out.empty()) out += ".";
    out += TomlQuoted(piece);
  }
  return out;
}

// `value` without what the filter drops, written out; nullopt when the
// whole value goes. `path` is the key that holds it.
std::optional<std::string> TomlShown(const TomlValue& value, const std::vector<std::string>& path,
                                     std::vector<std::string>& hosts) {
  switch (value.kind) {
    case TomlValue::Kind::kScalar:
      return value.text;
    case TomlValue::Kind::kString: {
      const std::string clean = WithoutUrlLogins(value.text, hosts);
      // The check and the output both use the text left by WithoutUrlLogins, so a string is judged
      // by what would be shown.
      if (CredentialValue(clean)) return std::nullopt;
      return TomlQuoted(clean);
    }
    case TomlValue::Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const TomlValue& item : value.items) {
        // Items have no key of their own and are judged under the array's path. Dropped ones leave
        // no gap, and an array that loses all of them is still written, as `[]`.
        std::optional<std::string> shown = TomlShown(item, path, hosts);
        if (!shown) continue;
        out += (first ? "" : ", ") + *shown;
        first = false;
      }
      return out + "]";
    }
    case TomlValue::Kind::kTable: {
      std::string out = "{";
      bool first = true;
      for (size_t m = 0; m < value.keys.size() && m < value.items.size(); ++m) {
        const std::vector<std::string>& key = value.keys[m];
        const TomlValue& member = value.items[m];
        // Refusal depends on the whole path from the top, but only the member's own key is
        // written, since the enclosing text already shows the rest.
        std::vector<std::string> full = path;
        full.insert(full.end(), key.begin(), key.end());
        if (TomlKeyRefused(full)) continue;
        std::optional<std::string> shown = TomlShown(member, full, hosts);
        if (!shown) continue;
        out += (first ? " " : ", ") + TomlKeyText(key) + " = " + *shown;
        first = false;
      }
      // With no member written the result is `{}`; otherwise `{ "a" = 1 }`, the opening blank
      // having come with the first member.
      return out + (first ? "}" : " }");
    }
  }
  return std::nullopt;
}

}  // namespace

ShownSettings FilteredToml(std::string_view text) {
  ShownSettings shown;
  // Returned for any text that does not parse, in place of the partly filled `shown`, so lines
  // accepted before the error are not handed out.
  const ShownSettings failed{"", {}, false};
  TomlReader r(text);
  std::vector<std::string> table;
  bool table_refused = false;
  std::string& out = shown.text;
  for (;;) {
    r.SkipAll();
    if (r.AtEnd()) break;
    if (r.Eat('[')) {
      // The second bracket must follow directly, and then two closing ones are required as well.
      const bool array = r.Eat('[');
      std::optional<std::vector<std::string>> key = r.Key();
      if (!key || !r.Eat(']') || (array && !r.Eat(']')) || !r.LineEnd()) return failed;
      // A header names its full path from the top, so it replaces the previous table and is not
      // added to it.
      table = *key;
      table_refused = TomlKeyRefused(table);
      if (!table_refused)
        out += (array ? "[[" : "[") + TomlKeyText(table) + (array ? "]]\n" : "]\n");
      continue;
    }
    std::optional<std::vector<std::string>> key = r.Key();
    if (!key) return failed;
    r.SkipBlanks();
    if (!r.Eat('=')) return failed;
    r.SkipBlanks();
    std::optional<TomlValue> value = r.Value(0);
    if (!value || !r.LineEnd()) return failed;
    // Tested only after the value is read: the cursor has to get past it, and a syntax error
    // inside a refused table still fails the whole text.
    if (table_refused) continue;
    // Under `[build]`, the key `linker` is judged as {build, linker} and dropped. A key that stays
    // is written alone, since the header line already names its table.
    std::vector<std::string> full = table;
    full.insert(full.end(), key->begin(), key->end());
    if (TomlKeyRefused(full)) continue;
    std::optional<std::string> written = TomlShown(*value, full, shown.dropped_logins);
    if (written) out += TomlKeyText(*key) + " = " + *written + "\n";
  }
  return shown;
}

}  // namespace boundary
