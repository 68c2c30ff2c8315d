/*
 * Extracts text from HTML by searching for markers, without building a tree. Tags are stripped
 * from the raw text, and character references are decoded afterwards: in the other order
 * "&lt;p&gt;" would turn into a tag and vanish. Matching folds ASCII letters only and works on
 * bytes, so text that is not valid UTF-8 keeps its positions.
 */
#include "internal/webfetch/markup.h"

#include <array>

#include "internal/webfetch/entities.h"
#include "platform/text.h"

namespace webfetch {
namespace {

// Tried in this order.
constexpr std::array<std::string_view, 6> kDroppedElements = {
    "script", "style", "noscript", "template", "svg", "iframe",
};

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` begins with `prefix` (lower case) ignoring ASCII case.
bool HasPrefixFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerASCII(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The first position at or after `from` where `needle` (lower case) stands,
// ignoring ASCII case in `text`; npos when there is none.
size_t FindFold(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  char first = needle[0];
  // Written as a sum, because text.size() - needle.size() would wrap for a text shorter than the
  // needle.
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (LowerASCII(text[i]) == first && HasPrefixFold(text.substr(i), needle)) return i;
  }
  return std::string_view::npos;
}

// The marker has no ">", so a closing tag with a blank, such as "</ScRiPt >", is found as well.
std::string ClosingMarker(std::string_view name) {
  std::string marker = "</";
  marker += platform::ToLowerASCII(name);
  return marker;
}

}  // namespace

std::string_view BlockedElement(std::string_view text) {
  if (text.empty() || text[0] != '<') return {};
  for (std::string_view name : kDroppedElements) {
    if (HasPrefixFold(text.substr(1), name)) return name;
  }
  return {};
}

long IndexOfClose(std::string_view text, std::string_view name) {
  size_t pos = FindFold(text, ClosingMarker(name), 0);
  return pos == std::string_view::npos ? -1 : static_cast<long>(pos);
}

std::string StripMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('<', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    std::string_view rest = text.substr(open);
    if (platform::StartsWith(rest, "<!--")) {
      // The search starts at the "<", so the opening dashes may also close the comment: in "<!-->"
      // the "-->" stands at offset 2.
      size_t end = text.find("-->", open);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    // Must come before the general case, which would remove the tag alone and leave the script's
    // source in the output.
    if (std::string_view name = BlockedElement(rest); !name.empty()) {
      size_t close = FindFold(text, ClosingMarker(name), open);
      if (close == std::string_view::npos) break;
      size_t end = text.find('>', close);
      if (end == std::string_view::npos) break;
      pos = end + 1;
      continue;
    }
    // Any "<" counts as the start of a tag, so "a < b and c > d" becomes "a  d".
    size_t end = text.find('>', open);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

std::string Collapse(std::string_view text) {
  // References are decoded first, so that "&nbsp;" is folded like other white space.
  std::string decoded = platform::ToValidUTF8(DecodeCharacterReferences(text));
  std::string out;
  out.reserve(decoded.size());
  bool pending_blank = false;
  for (size_t pos = 0; pos < decoded.size();) {
    platform::DecodedRune r = platform::DecodeRune(decoded, pos);
    if (platform::IsSpace(r.rune)) {
      // A blank is written only when a visible character follows, and none is noted before the
      // first one. "  a \t\n b " gives "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(decoded, pos, r.size);
    }
    pos += r.size;
  }
  return out;
}

std::string ExtractTag(std::string_view text, std::string_view name) {
  std::string opening = "<" + platform::ToLowerASCII(name);
  size_t start = FindFold(text, opening, 0);
  if (start == std::string_view::npos) return "";
  size_t gt = text.find('>', start);
  if (gt == std::string_view::npos) return "";
  size_t close = FindFold(text, ClosingMarker(name), gt + 1);
  if (close == std::string_view::npos) return "";
  // Trims the ends only; line breaks inside the content stay.
  std::string decoded = DecodeCharacterReferences(text.substr(gt + 1, close - gt - 1));
  return std::string(platform::TrimSpace(decoded));
}

}  // namespace webfetch
