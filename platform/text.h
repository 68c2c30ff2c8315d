// Text helpers: quoting, durations, Unicode white space and UTF-8 cuts.
#ifndef VARNOC_PLATFORM_TEXT_H_
#define VARNOC_PLATFORM_TEXT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The %q form of a text: double quotes around it, with \" \\ \a \b \f \n \r
// \t \v escaped, other control and non-printable code points as \xNN,
// \uNNNN or \UNNNNNNNN, and each byte that is not valid UTF-8 as \xNN.
// Printable non-ASCII characters stay as they are.
std::string Quote(std::string_view text);

// A duration in the compact form "1h2m3.5s", "1m0s", "1.5s", "500ms",
// "1.2µs", "0s": the largest unit first, fractions without trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

// True for the Unicode white-space code points (Tab, LF, VT, FF, CR, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool IsSpace(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// The text split at runs of Unicode white space, with no empty fields.
std::vector<std::string_view> Fields(std::string_view text);

// Decodes one code point at `text[pos]`; a byte that does not start a valid
// UTF-8 sequence decodes as U+FFFD with length 1.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view text, size_t pos);

// Appends the UTF-8 form of `c` (U+FFFD for surrogates and values past
// U+10FFFF).
void AppendRune(std::string& out, char32_t c);

// True when the text is valid UTF-8.
bool IsValidUTF8(std::string_view text);

// The text with every invalid byte sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// The number of code points (each invalid byte counts as one).
size_t RuneCount(std::string_view text);

// The first `n` code points of the text (the whole text when shorter).
std::string_view CutRunes(std::string_view text, size_t n);

// The longest prefix of at most `max_bytes` bytes that does not end inside
// a UTF-8 sequence.
std::string_view CutBytesUTF8(std::string_view text, size_t max_bytes);

// ASCII-only lower-casing and case-insensitive comparison.
std::string ToLowerASCII(std::string_view text);
bool EqualFoldASCII(std::string_view a, std::string_view b);

bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);

// Joins parts with a separator.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Splits at every occurrence of `sep` (an empty text gives one empty part).
std::vector<std::string> Split(std::string_view text, std::string_view sep);

// Lower-case hexadecimal digits of the bytes.
std::string HexEncode(std::string_view bytes);

// The value of one hexadecimal digit (either case); -1 for any other byte.
int HexDigitValue(char c);

}  // namespace platform

#endif  // VARNOC_PLATFORM_TEXT_H_
