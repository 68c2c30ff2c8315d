#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"

namespace platform {

namespace {

// Reads \uXXXX at text[i] (i at the backslash); -1 when it is not one.
int ReadUnicodeEscape(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexDigitValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The largest double of each sign, which a number beyond a double's range
// reads as.
constexpr std::string_view kMaxDoubleText = "1.7976931348623157e308";
constexpr std::string_view kMinDoubleText = "-1.7976931348623157e308";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the number token that starts at text[i] (a '-' or a digit):
// every character a JSON number may hold.
size_t NumberTokenEnd(std::string_view text, size_t i) {
  size_t k = i;
  while (k < text.size()) {
    char c = text[k];
    if (!IsDigit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    ++k;
  }
  return k;
}

// True when `token` is a JSON number whose magnitude is beyond the largest
// double (1e400, -2e308, 0.1e310); such a number is valid JSON that
// nlohmann refuses as an overflow.
bool OverflowsDouble(std::string_view token) {
  size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  // Grammar: int [frac] [exp], int = 0 | [1-9][0-9]*.
  if (i >= token.size() || !IsDigit(token[i])) return false;
  size_t int_start = i;
  if (token[i] == '0') {
    ++i;
  } else {
    while (i < token.size() && IsDigit(token[i])) ++i;
  }
  size_t int_end = i;
  size_t frac_start = i, frac_end = i;
  if (i < token.size() && token[i] == '.') {
    frac_start = ++i;
    while (i < token.size() && IsDigit(token[i])) ++i;
    frac_end = i;
    if (frac_end == frac_start) return false;
  }
  int64_t exponent = 0;
  bool has_exponent = false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    has_exponent = true;
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    size_t exp_start = i;
    while (i < token.size() && IsDigit(token[i])) {
      if (exponent < 1000000) exponent = exponent * 10 + (token[i] - '0');
      ++i;
    }
    if (i == exp_start) return false;
    if (negative) exponent = -exponent;
  }
  if (i != token.size()) return false;
  // Only a large exponent or a long integer part can leave the range.
  if (!has_exponent && int_end - int_start < 309) return false;
  // The power of ten of the first significant digit, roughly: overflow is
  // possible only for numbers of at least 1.
  int64_t magnitude = 0;
  size_t first = int_start;
  while (first < int_end && token[first] == '0') ++first;
  if (first < int_end) {
    magnitude = static_cast<int64_t>(int_end - first);
  } else {
    size_t f = frac_start;
    while (f < frac_end && token[f] == '0') ++f;
    if (f == frac_end) return false;  // zero
    magnitude = -static_cast<int64_t>(f - frac_start);
  }
  if (magnitude + exponent <= 0) return false;
  double value = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), value);
  return r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && std::isinf(value));
}

// What the text needs before nlohmann may parse it, found in one pass.
struct TextCheck {
  bool too_deep = false;
  bool needs_repair = false;  // invalid UTF-8 or a surrogate escape
  bool big_numbers = false;   // a number beyond a double's range
};

// Deeper nesting is refused before parsing: the writer and the readers of a
// value walk it recursively, so a hostile text must not reach them.
constexpr int kMaxJsonDepth = 1000;

TextCheck CheckText(std::string_view text) {
  TextCheck check;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      check.needs_repair = true;
      continue;
    }
    if (in_string) {
      if (c == '\\') {
        if (i + 2 < text.size() && text[i + 1] == 'u' &&
            (text[i + 2] == 'd' || text[i + 2] == 'D')) {
          check.needs_repair = true;
        }
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) {
        check.too_deep = true;
        return check;
      }
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '-' || IsDigit(static_cast<char>(c))) {
      size_t end = NumberTokenEnd(text, i);
      if (OverflowsDouble(text.substr(i, end - i))) check.big_numbers = true;
      i = end - 1;
    }
  }
  return check;
}

// The repaired text of RepairJsonText; `numbers` also clamps numbers beyond
// a double's range, or with `quote` writes them as strings of their text.
std::string Repair(std::string_view text, bool numbers, bool quote = false) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(text, i);
      if (d.rune == 0xFFFD && d.size == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    if (!in_string) {
      if (c == '"') in_string = true;
      if (numbers && (c == '-' || IsDigit(static_cast<char>(c)))) {
        size_t end = NumberTokenEnd(text, i);
        std::string_view token = text.substr(i, end - i);
        if (OverflowsDouble(token) && quote) {
          out += '"';
          out.append(token);  // digits, signs, '.', 'e': nothing to escape
          out += '"';
        } else if (OverflowsDouble(token)) {
          out += token[0] == '-' ? kMinDoubleText : kMaxDoubleText;
        } else {
          out.append(token);
        }
        i = end;
        continue;
      }
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back('"');
      ++i;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int v = ReadUnicodeEscape(text, i);
    if (v >= 0xD800 && v <= 0xDBFF) {
      int low = ReadUnicodeEscape(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    if (v >= 0xDC00 && v <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
      continue;
    }
    // Any other escape: copy the backslash and the next character.
    out.push_back('\\');
    if (i + 1 < text.size()) {
      out.push_back(text[i + 1]);
      i += 2;
    } else {
      i += 1;
    }
  }
  return out;
}

// The member being read at byte `end` of a JSON text, as a path of keys and
// array indices ("accounts.acct_1.access_token", "items[2]"); empty at the
// top level. Only keys that were followed by their colon count, so the text
// of an unfinished key or value never appears. Keys are cut at 64 bytes.
std::string MemberPathAt(std::string_view text, size_t end) {
  struct Frame {
    bool object;
    std::string key;  // object: the key whose value is being read
    bool in_value;    // object: after the colon
    int64_t index;    // array: the element being read
  };
  std::vector<Frame> frames;
  std::string key;
  bool in_string = false, escape = false, string_is_key = false;
  end = std::min(end, text.size());
  for (size_t i = 0; i < end; ++i) {
    char c = text[i];
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
        if (string_is_key) frames.back().key = key;
        continue;
      }
      if (string_is_key && key.size() < 64) key.push_back(c);
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        string_is_key = !frames.empty() && frames.back().object && !frames.back().in_value;
        key.clear();
        break;
      case '{':
      case '[':
        frames.push_back({c == '{', "", false, 0});
        break;
      case '}':
      case ']':
        if (!frames.empty()) frames.pop_back();
        break;
      case ':':
        if (!frames.empty() && frames.back().object) frames.back().in_value = true;
        break;
      case ',':
        if (frames.empty()) break;
        if (frames.back().object) {
          frames.back().in_value = false;
          frames.back().key.clear();
        } else {
          ++frames.back().index;
        }
        break;
      default:
        break;
    }
  }
  std::string path;
  for (const Frame& f : frames) {
    if (f.object) {
      if (!f.in_value) break;
      if (!path.empty()) path += '.';
      path += f.key;
    } else {
      path += fmt::format("[{}]", f.index);
    }
  }
  return path;
}

// The text of a parse error: where it happened (line, column, member) and
// what was wrong, never the text that was being read. nlohmann ends its
// message with "last read: '<token>'", which would put a half-read secret
// into logs and answers; that part is left out.
std::string ParseErrorText(const Json::parse_error& e, std::string_view text) {
  std::string what = e.what();
  size_t colon = what.find(": ");
  std::string detail = colon == std::string::npos ? "" : what.substr(colon + 2);
  size_t last_read = detail.find("; last read: '");
  if (last_read != std::string::npos) {
    std::string tail = detail.substr(last_read);
    detail.resize(last_read);
    // "; expected <token kind>" after the token names no content: keep it.
    static constexpr std::string_view kKinds[] = {
        "true literal", "false literal", "null literal", "string literal",
        "number literal", "'['", "'{'", "']'", "'}'", "':'", "','",
        "end of input", "'[', '{', or a literal"};
    for (std::string_view kind : kKinds) {
      std::string expected = "; expected " + std::string(kind);
      if (tail.size() > expected.size() &&
          tail.compare(tail.size() - expected.size(), expected.size(), expected) == 0) {
        detail += expected;
        break;
      }
    }
  }
  size_t offset = e.byte == 0 ? 0 : static_cast<size_t>(e.byte - 1);
  offset = std::min(offset, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string out = fmt::format("parse error at line {}, column {}", line, offset - line_start + 1);
  if (std::string member = MemberPathAt(text, offset); !member.empty()) {
    out += fmt::format(" (member \"{}\")", member);
  }
  if (!detail.empty()) out += ": " + detail;
  return out;
}

// Parses with the lenient repairs; `*clamped`, when given, tells whether a
// number beyond a double's range was read as the largest double.
Result<Json> Parse(std::string_view text, bool* clamped) {
  TextCheck check = CheckText(text);
  if (check.too_deep) return Error::New("exceeded max depth");
  if (clamped) *clamped = check.big_numbers;
  std::string repaired;
  std::string_view parsed = text;
  if (check.needs_repair || check.big_numbers) {
    repaired = Repair(text, check.big_numbers);
    parsed = repaired;
  }
  try {
    return Json::parse(parsed);
  } catch (const Json::parse_error& e) {
    return Error::New(ParseErrorText(e, parsed));
  } catch (const std::exception&) {
    // Other exceptions of the parser quote the text they stopped at.
    return Error::New("parse error: the text is not valid JSON");
  }
}

// Builds the value like nlohmann's own reader, except that a number that is
// not an integer of 64 bits, as the value of a member named in `keys`,
// becomes a string holding its text.
class NumberTextReader : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  NumberTextReader(Json& root, const std::vector<std::string_view>& keys)
      : json_sax_dom_parser(root), keys_(keys) {}

  bool key(std::string& k) {
    key_ = k;
    return json_sax_dom_parser::key(k);
  }
  bool start_object(std::size_t n) {
    in_object_.push_back(true);
    return json_sax_dom_parser::start_object(n);
  }
  bool end_object() {
    in_object_.pop_back();
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t n) {
    in_object_.push_back(false);
    return json_sax_dom_parser::start_array(n);
  }
  bool end_array() {
    in_object_.pop_back();
    return json_sax_dom_parser::end_array();
  }
  bool number_float(double value, const std::string& text) {
    bool named = !in_object_.empty() && in_object_.back() &&
                 std::find(keys_.begin(), keys_.end(), key_) != keys_.end();
    if (!named) return json_sax_dom_parser::number_float(value, text);
    std::string copy = text;
    return string(copy);
  }

 private:
  const std::vector<std::string_view>& keys_;
  std::string key_;
  std::vector<bool> in_object_;
};

Result<Json> ParseKeepingNumberText(std::string_view text,
                                    const std::vector<std::string_view>& keys) {
  TextCheck check = CheckText(text);
  if (check.too_deep) return Error::New("exceeded max depth");
  // Numbers beyond a double's range become their text before parsing.
  std::string repaired;
  std::string_view parsed = text;
  if (check.needs_repair || check.big_numbers) {
    repaired = Repair(text, check.big_numbers, true);
    parsed = repaired;
  }
  Json result;
  NumberTextReader reader(result, keys);
  try {
    Json::sax_parse(parsed.begin(), parsed.end(), &reader);
  } catch (const Json::parse_error& e) {
    return Error::New(ParseErrorText(e, parsed));
  } catch (const std::exception&) {
    return Error::New("parse error: the text is not valid JSON");
  }
  return result;
}

}  // namespace

Result<Json> ParseJsonKeepingNumberText(std::string_view text,
                                        const std::vector<std::string_view>& keys) {
  return ParseKeepingNumberText(text, keys);
}

std::string RepairJsonText(std::string_view text) {
  TextCheck check = CheckText(text);
  if (!check.needs_repair && !check.big_numbers) return std::string(text);
  return Repair(text, check.big_numbers);
}

Result<Json> ParseJson(std::string_view text) { return Parse(text, nullptr); }

bool IsValidJson(std::string_view text) {
  TextCheck check = CheckText(text);
  if (check.too_deep) return false;
  if (!check.needs_repair && !check.big_numbers) return Json::accept(text);
  return Json::accept(Repair(text, check.big_numbers));
}

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsBareToken(char c) {
  return IsJsonSpace(c) || c == ',' || c == ']' || c == '}' || c == '{' || c == '[' || c == '"';
}

}  // namespace

size_t FirstJsonValueScanner::Scan(std::string_view text) {
  if (end_ != std::string_view::npos) return end_;
  size_t k = pos_;
  if (!started_) {
    while (k < text.size() && IsJsonSpace(text[k])) ++k;
    if (k == text.size()) {
      pos_ = k;
      return std::string_view::npos;
    }
    started_ = true;
    char c = text[k];
    kind_ = c == '{' || c == '[' ? Kind::kContainer : c == '"' ? Kind::kString : Kind::kBare;
    if (kind_ == Kind::kBare && EndsBareToken(c)) {
      end_ = k + 1;  // a stray delimiter: one character, which fails to parse
      return end_;
    }
    if (kind_ == Kind::kString) {
      in_string_ = true;
      ++k;
    }
  }
  if (kind_ == Kind::kBare) {
    while (k < text.size() && !EndsBareToken(text[k])) ++k;
    pos_ = k;
    if (k < text.size()) end_ = k;
    return end_;
  }
  for (; k < text.size(); ++k) {
    char d = text[k];
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (d == '\\') {
        escape_ = true;
      } else if (d == '"') {
        in_string_ = false;
        if (kind_ == Kind::kString) {
          end_ = k + 1;
          return end_;
        }
      }
      continue;
    }
    if (d == '"') {
      in_string_ = true;
    } else if (d == '{' || d == '[') {
      ++depth_;
    } else if (d == '}' || d == ']') {
      if (--depth_ == 0) {
        end_ = k + 1;
        return end_;
      }
    }
  }
  pos_ = k;
  return std::string_view::npos;
}

size_t FirstJsonValueScanner::Finish(std::string_view text) {
  size_t end = Scan(text);
  if (end != std::string_view::npos) return end;
  if (started_ && kind_ == Kind::kBare) return text.size();
  return std::string_view::npos;
}

Result<Json> DecodeFirstJson(std::string_view text, size_t* consumed,
                             const std::vector<std::string_view>* number_text_keys) {
  FirstJsonValueScanner scanner;
  size_t end = scanner.Finish(text);
  if (end == std::string_view::npos) return Error::New("unexpected end of JSON input");
  auto parsed = number_text_keys != nullptr
                    ? ParseKeepingNumberText(text.substr(0, end), *number_text_keys)
                    : ParseJson(text.substr(0, end));
  if (!parsed.ok()) return parsed.error();
  if (consumed) *consumed = end;
  return parsed;
}

std::string FormatJsonNumber(double f) {
  if (!std::isfinite(f)) return "null";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(f);
  bool exp = a < 1e-6 || a >= 1e21;
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" becomes "1e-7", as the shortest exponent reads.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

namespace {

// True for the ASCII bytes a JSON string holds as they are.
bool IsPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Appends `s` quoted and escaped: runs of plain bytes go in whole.
void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && IsPlainJsonByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:  // '<', '>', '&' and the other control characters
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == 0xFFFD && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

}  // namespace

void JsonWriter::Newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_ > 0) Newline();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (stack_.empty()) return *this;
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) Newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (stack_.empty()) return *this;
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ > 0 && !empty) Newline();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::NumberText(std::string_view text) {
  BeforeValue();
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  out_ += FormatJsonNumber(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Value(const Json& v) { return WriteValue(v, true); }

JsonWriter& JsonWriter::ValueInOrder(const Json& v) { return WriteValue(v, false); }

JsonWriter& JsonWriter::WriteValue(const Json& v, bool sort_keys) {
  switch (v.type()) {
    case Json::value_t::object: {
      BeginObject();
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (sort_keys) {
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      for (const auto& [key, value] : members) {
        Key(*key);
        WriteValue(*value, sort_keys);
      }
      return EndObject();
    }
    case Json::value_t::array:
      BeginArray();
      for (const auto& e : v) WriteValue(e, sort_keys);
      return EndArray();
    case Json::value_t::string:
      return String(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return Bool(v.get<bool>());
    case Json::value_t::number_integer:
      return Int(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return Uint(v.get<uint64_t>());
    case Json::value_t::number_float:
      return Double(v.get<double>());
    case Json::value_t::binary:
    case Json::value_t::discarded:
    case Json::value_t::null:
    default:
      return Null();
  }
}

JsonWriter& JsonWriter::Raw(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && IsJsonSpace(raw[i])) ++i;
  if (i == raw.size()) return Null();
  bool clamped = false;
  auto parsed = Parse(raw, &clamped);
  // A number beyond a double's range could not be written back as sent.
  if (!parsed.ok() || clamped) return String(raw);
  return ValueInOrder(*parsed);
}

std::string WriteJson(const Json& value) {
  JsonWriter w;
  w.Value(value);
  return w.Take();
}

std::string WriteJsonInOrder(const Json& value) {
  JsonWriter w;
  w.ValueInOrder(value);
  return w.Take();
}

std::string WriteJsonIndented(const Json& value, int indent) {
  JsonWriter w(indent);
  w.Value(value);
  return w.Take();
}

std::string CompactJson(std::string_view raw) {
  JsonWriter w;
  w.Raw(raw);
  return w.Take();
}

std::optional<std::string> CompactJsonValue(std::string_view raw) {
  bool clamped = false;
  auto parsed = Parse(raw, &clamped);
  if (!parsed.ok() || clamped) return std::nullopt;
  return WriteJsonInOrder(*parsed);
}

std::string JsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}

}  // namespace platform
