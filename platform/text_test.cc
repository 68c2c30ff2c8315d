#include "platform/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FormatDurationTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {500ms, "500ms"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {1s, "1s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1200ns, "1.2\u00b5s"},
      {1us, "1\u00b5s"},
      {1001ms, "1.001s"},
      {2500us, "2.5ms"},
      {-90s, "-1m30s"},
      {-5ms, "-5ms"},
      {100h, "100h0m0s"},
      {std::chrono::nanoseconds(1), "1ns"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"user/message", R"("user/message")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\u00e9 \u4e16\U0001F600", "\"caf\u00e9 \u4e16\U0001F600\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is three bad bytes
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
      {"\u00a0", R"("\u00a0")"},
      {"\u0085", R"("\u0085")"},
      {"\u200b\u2028\ufeff", R"("\u200b\u2028\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"<&>", R"("<&>")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(SpaceTest, UnicodeWhiteSpace) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U'\0', U'\u200b', U'\ufeff', U'\u180e', U'\u00ad', U'\ufffd'}) {
    EXPECT_FALSE(IsSpace(c)) << static_cast<uint32_t>(c);
  }
}

TEST(SpaceTest, TrimSpaceAndFields) {
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \t\n "), "");
  EXPECT_EQ(TrimSpace("\u3000\u00a0 a b \u2003\n"), "a b");
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is not space
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  // From the end: broken sequences and stray continuation bytes are not space.
  EXPECT_EQ(TrimSpace("a\u2028\u3000"), "a");
  EXPECT_EQ(TrimSpace("a\x80\x85"), "a\x80\x85");   // U+0085's bytes without their lead
  EXPECT_EQ(TrimSpace("a\xe3\x80 "), "a\xe3\x80");  // a cut U+3000
  EXPECT_EQ(TrimSpace("\x80\x80\x80\x80\xc2\x85"), "\x80\x80\x80\x80");
  EXPECT_EQ(TrimSpace("\u00e9\u00a0"), "\u00e9");
  EXPECT_EQ(TrimSpace("\xc2\x85"), "");

  EXPECT_THAT(Fields(""), IsEmpty());
  EXPECT_THAT(Fields(" \u2028 "), IsEmpty());
  EXPECT_THAT(Fields("  a\u00a0b\u3000\u3000c\td \n"), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Fields("one"), ElementsAre("one"));
  EXPECT_THAT(Fields("x\xffy z"), ElementsAre("x\xffy", "z"));
}

TEST(Utf8Test, DecodeCountAndValidity) {
  EXPECT_EQ(DecodeRune("\u00e9", 0).rune, U'\u00e9');
  EXPECT_EQ(DecodeRune("\u00e9", 0).size, 2u);
  EXPECT_EQ(DecodeRune("\U0001F600", 0).size, 4u);
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80", 0).size, 1u);     // past U+10FFFF
  EXPECT_EQ(DecodeRune("\xe0\x80\x80", 0).rune, U'\ufffd');  // overlong

  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("a\u00e9\u4e16\U0001F600"), 4u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);

  EXPECT_TRUE(IsValidUTF8("a\u00e9\U0001F600\xef\xbf\xbd"));
  EXPECT_FALSE(IsValidUTF8("a\xff"));
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));
  EXPECT_EQ(ToValidUTF8("a\xffz\xc3"), "a\ufffdz\ufffd");

  std::string out;
  AppendRune(out, U'\U0001F600');
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\U0001F600\ufffd\ufffd");
}

TEST(Utf8Test, CutRunesAndBytes) {
  const std::string s = "a\u00e9\u4e16\U0001F600b";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(CutRunes(s, 0), "");
  EXPECT_EQ(CutRunes(s, 2), "a\u00e9");
  EXPECT_EQ(CutRunes(s, 4), "a\u00e9\u4e16\U0001F600");
  EXPECT_EQ(CutRunes(s, 99), s);
  EXPECT_EQ(CutRunes("\xff\xfe"
                     "c",
                     2),
            "\xff\xfe");

  struct Case {
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\u00e9"},
      {5, "a\u00e9"},
      {6, "a\u00e9\u4e16"},
      {9, "a\u00e9\u4e16"},
      {10, "a\u00e9\u4e16\U0001F600"},
      {11, s},
      {100, s},
  };
  for (const Case& c : cases) EXPECT_EQ(CutBytesUTF8(s, c.max), c.want) << c.max;
  EXPECT_EQ(CutBytesUTF8("ab\xff\xfe", 3), "ab\xff");  // invalid bytes cut one by one
}

TEST(TextTest, SmallHelpers) {
  EXPECT_EQ(ToLowerASCII("AbC\u00c9"), "abc\u00c9");
  EXPECT_TRUE(EqualFoldASCII("CallID", "callid"));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  EXPECT_TRUE(StartsWith("tool:read", "tool:"));
  EXPECT_FALSE(StartsWith("to", "tool:"));
  EXPECT_TRUE(EndsWith("a.review.jsonl", ".review.jsonl"));
  EXPECT_FALSE(EndsWith("l", ".jsonl"));
  EXPECT_EQ(Join({"a", "b", "c"}, "+"), "a+b+c");
  EXPECT_EQ(Join({}, "+"), "");
  EXPECT_THAT(Split("a,b,,c", ","), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  // Each digit's value in either case; the bytes around the digit ranges
  // and a byte above 127 are none.
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10},   {'f', 15}, {'A', 10},
                                         {'F', 15}, {'/', -1}, {':', -1},   {'`', -1}, {'g', -1},
                                         {'@', -1}, {'G', -1}, {'\xc3', -1}};
  for (const auto& [c, value] : digits) EXPECT_EQ(HexDigitValue(c), value) << c;
}

}  // namespace
}  // namespace platform
