#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/text.h"

namespace platform {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads \uXXXX at text[i] (i at the backslash); -1 when it is not one.
int ReadUnicodeEscape(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool NeedsRepair(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return true;
    if (c == '\\' && i + 2 < text.size() && (text[i + 1] == 'u')) {
      char d = text[i + 2];
      if (d == 'd' || d == 'D') return true;
    }
  }
  return false;
}

}  // namespace

std::string RepairJsonText(std::string_view text) {
  if (!NeedsRepair(text)) return std::string(text);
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

namespace {

// Deeper nesting is refused before parsing: the writer and the readers of a
// value walk it recursively, so a hostile text must not reach them.
constexpr int kMaxJsonDepth = 1000;

bool ExceedsMaxDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (ExceedsMaxDepth(text)) return Error::New("exceeded max depth");
  std::string repaired = RepairJsonText(text);
  try {
    return Json::parse(repaired);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

bool IsValidJson(std::string_view text) {
  return Json::accept(RepairJsonText(text));
}

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value starting at text[i], found by scanning its
// brackets and strings; npos when the text ends first.
size_t ValueEnd(std::string_view text, size_t i) {
  if (i >= text.size()) return std::string_view::npos;
  char c = text[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t k = i; k < text.size(); ++k) {
      char d = text[k];
      if (in_string) {
        if (d == '\\') {
          ++k;
        } else if (d == '"') {
          in_string = false;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return k + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (size_t k = i + 1; k < text.size(); ++k) {
      if (text[k] == '\\') {
        ++k;
      } else if (text[k] == '"') {
        return k + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t k = i;
  while (k < text.size() && !IsJsonSpace(text[k]) && text[k] != ',' && text[k] != ']' &&
         text[k] != '}' && text[k] != '{' && text[k] != '[' && text[k] != '"') {
    ++k;
  }
  return k == i ? i + 1 : k;
}

}  // namespace

Result<Json> DecodeFirstJson(std::string_view text, size_t* consumed) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return Error::New("unexpected end of JSON input");
  size_t end = ValueEnd(text, i);
  if (end == std::string_view::npos) return Error::New("unexpected end of JSON input");
  auto parsed = ParseJson(text.substr(i, end - i));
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
  out_ += JsonString(key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  out_ += JsonString(value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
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
  auto parsed = ParseJson(raw);
  if (!parsed.ok()) return String(raw);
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

std::string JsonString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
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
  return out;
}

}  // namespace platform
