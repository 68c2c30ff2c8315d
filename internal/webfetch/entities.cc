/*
 * Replaces character references in a text with the characters they stand for.
 * DecodeCharacterReferences copies the stretches between ampersands and hands each ampersand to
 * DecodeOne, which appends the decoded characters and returns how many bytes it used. Numeric
 * references are computed in place, while named ones go through FindNamedReference, a binary
 * search that needs its table sorted by name in byte order. Text that forms no reference is kept
 * as it stands.
 */
#include "internal/webfetch/entities.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace webfetch {
namespace {

// The longest legacy name, which may stand without ";".
constexpr size_t kLongestLegacyName = 6;

// Windows-1252 characters for the numeric references 0x80..0x9F.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendReference(std::string& out, const NamedReference& ref) {
  platform::AppendRune(out, ref.first);
  // A zero second code point marks a name that stands for a single character.
  if (ref.second != 0) platform::AppendRune(out, ref.second);
}

// Decodes the reference at text[pos] (which is "&"); returns the number of
// bytes consumed, or 0 when no reference stands there.
size_t DecodeOne(std::string_view text, size_t pos, std::string& out) {
  size_t i = pos + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    size_t digits_start = i;
    uint32_t value = 0;
    while (i < text.size()) {
      int d = DigitValue(text[i], hex);
      if (d < 0) break;
      // The value stops growing once it passes 0x10FFFF, so a long run of digits cannot overflow:
      // the largest result is 0x10FFFF * 16 + 15. The remaining digits are still consumed and the
      // whole run becomes U+FFFD.
      value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + d;
      ++i;
    }
    // "&#" or "&#x" without a digit is no reference and stays literal.
    if (i == digits_start) return 0;
    if (i < text.size() && text[i] == ';') ++i;
    char32_t c = value;
    if (value >= 0x80 && value <= 0x9F) {
      // "&#128;" gives index 0 and so U+20AC, not the control character U+0080.
      c = kWindows1252[value - 0x80];
    } else if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      c = 0xFFFD;
    }
    platform::AppendRune(out, c);
    return i - pos;
  }
  size_t name_start = i;
  while (i < text.size() && IsAsciiAlnum(text[i])) ++i;
  if (i == name_start) return 0;
  // The ";" is part of the looked-up name, so "&amp;" searches for "amp;".
  size_t name_end = i < text.size() && text[i] == ';' ? i + 1 : i;
  std::string_view name = text.substr(name_start, name_end - name_start);
  if (const NamedReference* ref = FindNamedReference(name)) {
    AppendReference(out, *ref);
    return name_end - pos;
  }
  // A legacy name may stand without ";" in front of further letters.
  size_t longest = std::min(name.size() - 1, kLongestLegacyName);
  // Longer prefixes go first so that the longest name wins, and single letters are not tried. For
  // "&notit;" the name has 6 bytes, so n runs 5, 4, 3; if "not" is in the table, 4 bytes are used
  // and "it;" stays as text.
  for (size_t n = longest; n > 1; --n) {
    if (const NamedReference* ref = FindNamedReference(name.substr(0, n))) {
      AppendReference(out, *ref);
      return n + 1;
    }
  }
  return 0;
}

}  // namespace

const NamedReference* FindNamedReference(std::string_view name) {
  const NamedReference* end = kNamedReferences + kNamedReferenceCount;
  const NamedReference* it = std::lower_bound(
      kNamedReferences, end, name,
      [](const NamedReference& ref, std::string_view n) { return std::string_view(ref.name) < n; });
  if (it != end && std::string_view(it->name) == name) return it;
  return nullptr;
}

std::string DecodeCharacterReferences(std::string_view text) {
  size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, amp));
  out.reserve(text.size());
  size_t pos = amp;
  while (pos < text.size()) {
    if (text[pos] != '&') {
      size_t next = text.find('&', pos);
      if (next == std::string_view::npos) next = text.size();
      out.append(text.substr(pos, next - pos));
      pos = next;
      continue;
    }
    size_t used = DecodeOne(text, pos, out);
    if (used == 0) {
      // Stepping over the bare "&" guarantees progress; the text after it is then copied as usual.
      out += '&';
      ++pos;
    } else {
      pos += used;
    }
  }
  return out;
}

}  // namespace webfetch
