/*
 * Builds the .env text by encoding the raw key and putting it into the APP_KEY lines of the
 * example. Both public functions work on text in memory and touch no files.
 */
#include <re2/re2.h>

#include <string>

#include "devuvovidu/bootstrap.h"

namespace devuvovidu {
namespace {

const RE2& AppKeyLine() {
  // (?m) lets ^ and $ match at each line, and the dot stops at a newline, so line breaks survive.
  // "# APP_KEY=" and " APP_KEY=" do not match.
  static const RE2* re = new RE2(R"((?m)^APP_KEY=.*$)");
  return *re;
}

}  // namespace

std::string StandardBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to unsigned char keeps bytes from 0x80 up from turning negative. "foo" is 0x666f6f,
    // which splits into 25, 38, 61, 47 and gives "Zm9v".
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                 uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                 uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain, padded with zero bits: "f" gives 25 and 32, so "Zg==", and "fo"
    // gives "Zm8=".
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string envWithKey(std::string_view example, std::string_view key) {
  std::string text(example);
  // The replacement holds only base64 characters, none of which RE2's
  // rewrite syntax treats specially.
  const std::string line = "APP_KEY=base64:" + StandardBase64(key);
  // Without an APP_KEY line the text comes back unchanged; no line is added.
  RE2::GlobalReplace(&text, AppKeyLine(), line);
  return text;
}

}  // namespace devuvovidu
