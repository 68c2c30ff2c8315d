/*
 * Pins down the exact bytes the JSON writer produces and what the reader accepts, mostly by tables
 * of input and expected text. JsonWriter, JsonString and CompactJson give text, while ParseJson,
 * DecodeFirstJson and FirstJsonValueScanner take text apart and give a value, a count of consumed
 * bytes or the end of the first value. Several tests join the two sides by parsing what was
 * written or writing what was parsed, so a change to one side can fail tests of the other.
 */
#include "platform/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    // A std::string rather than a char pointer, because one input has a zero byte in the middle
    // and needs its length of 9 given.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\r\\", R"("line\nbreak\ttab\r\\")"},
      {std::string("nul\0bell\a", 9), R"("nul\u0000bell\u0007")"},
      {"\x1f", R"("\u001f")"},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"caf\u00e9 \u4e16 \U0001F600", "\"caf\u00e9 \u4e16 \U0001F600\""},  // kept as they are
      {"\xff", R"("\ufffd")"},
      {"a\xc3(b", R"("a\ufffd(b")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.want) << c.in;
    JsonWriter w;
    w.String(c.in);
    EXPECT_EQ(w.str(), c.want);
    // What is written always parses back.
    EXPECT_TRUE(ParseJson(c.want).ok()) << c.want;
  }
}

TEST(JsonWriterTest, NumberForms) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain digits are used from 0.000001 up to below 1e21, and an exponent outside that range. A
  // positive exponent carries a plus sign and a negative one is not padded, so it is 1e-7 and not
  // 1e-07. The sum 0.1 + 0.2 needs all 17 digits to read back as the same double.
  const Case cases[] = {
      {1.0, "1"},
      {-2.0, "-2"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {1e16, "10000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatJsonNumber(c.in), c.want) << c.want;
    JsonWriter w;
    w.Double(c.in);
    EXPECT_EQ(w.str(), c.want);
  }
  // Parsed floats are written the same way; integers stay integers.
  EXPECT_EQ(CompactJson("[1.0, 1e-05, 2.50, -0.0, 18446744073709551615, -9223372036854775808]"),
            "[1,0.00001,2.5,-0,18446744073709551615,-9223372036854775808]");
}

TEST(JsonWriterTest, RecordsKeepFieldOrderMapsAreSorted) {
  JsonWriter w;
  w.BeginObject();
  w.Key("zeta").Int(-3);
  // The writer keeps the order of the Key calls, so zeta stays before alpha. A Json value holds
  // its members sorted by byte, which puts B before a and b at this level and c before d inside.
  w.Key("alpha").Value(Json::parse(R"({"b":1,"a":{"d":true,"c":null},"B":[]})"));
  w.Key("list").BeginArray().Uint(1).Bool(false).Null().String("x").EndArray();
  w.Key("empty").BeginObject().EndObject();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"zeta":-3,"alpha":{"B":[],"a":{"c":null,"d":true},"b":1},)"
                     R"("list":[1,false,null,"x"],"empty":{}})");
}

TEST(JsonWriterTest, IndentedForm) {
  // The argument is the number of spaces per level. Empty arrays and objects stay closed on one
  // line, and no line break follows the last bracket.
  JsonWriter w(2);
  w.BeginObject();
  w.Key("name").String("x");
  w.Key("items").BeginArray().Int(1).BeginObject().Key("k").Bool(true).EndObject().EndArray();
  w.Key("none").BeginArray().EndArray();
  w.Key("obj").BeginObject().EndObject();
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"items\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": true\n"
            "    }\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"obj\": {}\n"
            "}");
  // The text passes through a Json value here, so a comes out before b.
  EXPECT_EQ(WriteJsonIndented(Json::parse(R"({"b":[1],"a":2})"), 2),
            "{\n  \"a\": 2,\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonWriterTest, RawValuesAreCompactedToOneLine) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // Valid raw text keeps its member order, unlike a Json value, but its strings and numbers are
  // rewritten in the writer's forms: 2.0 becomes 2 and <b> is escaped. Blank text becomes null.
  // Text that is not exactly one JSON value is wrapped whole as a string, its line break turned
  // into an escape.
  const Case cases[] = {
      {"{\n  \"path\": \"a.txt\",\n  \"content\": \"x\\ny\"\n}\n",
       R"({"path":"a.txt","content":"x\ny"})"},  // members keep their order
      {"  [ 1 ,\r\n 2.0 ]  ", "[1,2]"},
      {R"({"html":"<b>"})", R"({"html":"\u003cb\u003e"})"},
      {R"({"z":{"y":1,"x":[{"b":1,"a":2}]},"a":0})", R"({"z":{"y":1,"x":[{"b":1,"a":2}]},"a":0})"},
      {"", "null"},
      {"   \n", "null"},
      {"not json\n", R"("not json\n")"},  // kept, still one line
      {R"({"a":1} trailing)", R"("{\"a\":1} trailing")"},
      {R"("\ud800")", "\"\uFFFD\""},  // read as U+FFFD, written as the character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompactJson(c.raw), c.want) << c.raw;
    EXPECT_EQ(CompactJson(c.raw).find('\n'), std::string::npos);
  }
  JsonWriter w;
  // Raw counts as the value of its key, so the comma before "n" must follow it as after any other
  // value.
  w.BeginObject().Key("arguments").Raw("{\n \"x\": [1,\n 2]\n}").Key("n").Int(1).EndObject();
  EXPECT_EQ(w.str(), R"({"arguments":{"x":[1,2]},"n":1})");
}

TEST(JsonReadTest, LoneSurrogatesAndInvalidUtf8ReadAsReplacement) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800")", "\uFFFD"},           {R"("\udc00x")", "\uFFFDx"},
      {R"("a\ud800\u0041")", "a\uFFFDA"},  {R"("\ud800\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud83d\ude00")", "\U0001F600"},  // a proper pair stays
      {R"("\\ud800")", "\\ud800"},          // an escaped backslash, not an escape
      {"\"\xff\xfe\"", "\uFFFD\uFFFD"},    {R"("\uD800")", "\uFFFD"},
  };
  for (const Case& c : cases) {
    auto j = ParseJson(c.text);
    ASSERT_TRUE(j.ok()) << c.text << ": " << j.error().text();
    EXPECT_EQ(j->get<std::string>(), c.want) << c.text;
  }
  // Keys are repaired like values, so the member is found under U+FFFD followed by "key".
  auto obj = ParseJson(R"({"\ud800key": ["\udfff"]})");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ((*obj)["\uFFFDkey"][0], "\uFFFD");
  EXPECT_TRUE(IsValidJson(R"("\ud800")"));
}

TEST(JsonReadTest, ParseErrorsAreValues) {
  // In order: no text, an unclosed object, a trailing comma, a missing colon, a cut-off word, a
  // second value and an unclosed string.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "\"open"}) {
    auto j = ParseJson(bad);
    EXPECT_FALSE(j.ok()) << bad;
    // EXPECT_FALSE carries on after a failure, so the error is read only when there is one.
    if (!j.ok()) {
      EXPECT_FALSE(j.error().text().empty());
    }
    EXPECT_FALSE(IsValidJson(bad)) << bad;
  }
  EXPECT_TRUE(ParseJson(" \n{\"a\":1}\n ").ok());
}

TEST(JsonReadTest, DecodeFirstJsonLeavesTheRest) {
  struct Case {
    std::string text;
    std::string value;  // compact form
    size_t consumed;
  };
  const Case cases[] = {
      {R"({"a":1} {"b":2})", R"({"a":1})", 7},
      {"  [1,[2]]rest", "[1,[2]]", 9},
      {R"("x}\"]" tail)", R"("x}\"]")", 7},
      {R"({"s":"}"}{)", R"({"s":"}"})", 9},
      {"42 43", "42", 2},
      {"true,", "true", 4},
      {"null", "null", 4},
      {"\n{\"a\":\"\\ud800\"}\ndata: more", "{\"a\":\"\uFFFD\"}", 15},
  };
  for (const Case& c : cases) {
    size_t consumed = 0;
    auto j = DecodeFirstJson(c.text, &consumed);
    ASSERT_TRUE(j.ok()) << c.text << ": " << j.error().text();
    EXPECT_EQ(WriteJson(*j), c.value) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }
  // Blank text is an error here, where CompactJson would give null.
  for (const char* bad : {"", "   ", "{\"a\":", "[1,2", "\"open", "{]"}) {
    EXPECT_FALSE(DecodeFirstJson(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(JsonReadTest, DeepNestingIsRefusedNotACrash) {
  // The brackets are balanced, so depth is the only reason to refuse the text.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deep = ParseJson(nested(200000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "exceeded max depth");
  EXPECT_FALSE(DecodeFirstJson(nested(1001)).ok());
  // Raw keeps such a text as a string rather than failing.
  EXPECT_EQ(CompactJson(nested(20000)), "\"" + nested(20000) + "\"");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("\"" + std::string(20000, '[') + "\"").ok());

  // The boundary itself: 1000 levels are read and written back unchanged, while 1001 above are
  // refused.
  auto limit = ParseJson(nested(1000));
  ASSERT_TRUE(limit.ok()) << limit.error().text();
  EXPECT_EQ(WriteJson(*limit), nested(1000));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(JsonReadTest, NumbersBeyondADoublesRangeReadAsTheLargestDouble) {
  constexpr double kMax = 1.7976931348623157e308;
  struct Case {
    std::string text;
    double want;
  };
  // What counts is the value, not the exponent alone: 0.001e312 is 1e309 and too large, 0e999 is
  // zero, and 400 nines overflow with no exponent. Numbers too small for a double become zero.
  const Case cases[] = {
      {"1e400", kMax},     {"-1e400", -kMax}, {"1E+999999999999", kMax},
      {"0.001e312", kMax}, {"2e308", kMax},   {std::string(400, '9'), kMax},
      {"1e308", 1e308},    {"1e-400", 0},     {"0e999", 0},
      {"-0.5e-999", -0.0},
  };
  for (const Case& c : cases) {
    auto j = ParseJson("[" + c.text + "]");
    ASSERT_TRUE(j.ok()) << c.text << ": " << j.error().text();
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the last row does not check the sign.
    EXPECT_EQ((*j)[0].get<double>(), c.want) << c.text;
    EXPECT_TRUE(IsValidJson(c.text)) << c.text;
  }
  // Inside strings and keys nothing changes.
  auto s = ParseJson(R"({"1e400":"1e400","n":1e400})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)["1e400"], "1e400");
  // Invalid numbers stay invalid.
  for (const char* bad : {"1e", "01e400", "1.e400", "--1e400", "1e400x"}) {
    EXPECT_FALSE(IsValidJson(bad)) << bad;
  }
  // Raw cannot write such a number back as sent, so it keeps the text.
  EXPECT_EQ(CompactJson(R"({"n": 1e400})"), R"("{\"n\": 1e400}")");
  // CompactJsonValue gives nullopt where CompactJson falls back to a quoted string. 1e300 fits a
  // double, so it is written as a number.
  EXPECT_EQ(CompactJsonValue(R"({"n": 1e400})"), std::nullopt);
  EXPECT_EQ(CompactJsonValue(R"({"n": 1e300})"), R"({"n":1e+300})");
  EXPECT_EQ(CompactJsonValue("nope"), std::nullopt);
}

TEST(JsonReadTest, FirstValueScannerFindsTheEndAsBytesArrive) {
  struct Case {
    std::string text;
    size_t end;  // npos: never complete before the end
    size_t at_finish;
  };
  constexpr size_t npos = std::string_view::npos;
  // An end is the offset just past the value, leading blanks included. A bare 123 could still go
  // on, so Scan needs a byte after it, while Finish takes the end of the text as its end. The row
  // with a lone ] ends at 1, so a found end does not mean that the value is valid JSON.
  const Case cases[] = {
      {R"( {"a":"}\"{","b":[1,{}]} tail)", 24, 24},
      {R"("x\\" rest)", 5, 5},
      {"[[]]]", 4, 4},
      {"123 ", 3, 3},
      {"123", npos, 3},
      {"true", npos, 4},
      {"{\"open\":", npos, npos},
      {"   ", npos, npos},
      {"]", 1, 1},
  };
  for (const Case& c : cases) {
    // Fed one byte at a time, the end is known at its last byte (a bare
    // value: at the byte after it).
    FirstJsonValueScanner scanner;
    size_t found = npos, fed = 0;
    for (size_t n = 1; n <= c.text.size() && found == npos; ++n) {
      // The same scanner is handed the whole text so far, not just the new byte, and its answer is
      // an offset from the start of that text.
      found = scanner.Scan(std::string_view(c.text).substr(0, n));
      fed = n;
    }
    EXPECT_EQ(found, c.end) << c.text;
    // The extra byte is for bare values: the end of "123 " is 3, known once 4 bytes have been fed.
    if (found != npos) {
      EXPECT_LE(fed, found + 1) << c.text;
    }
    // A new scanner, so that Finish meets the text without earlier Scan calls.
    FirstJsonValueScanner whole;
    EXPECT_EQ(whole.Finish(c.text), c.at_finish) << c.text;
  }
}

}  // namespace
}  // namespace platform
