/*
 * Checks what the two expression readers return for small tables of expressions, without running a
 * regular expression. Each row pairs an expression with the text wanted from it, where an empty
 * optional or "" means the reader must give up. Rows are independent, and a failing one prints its
 * expression.
 */
#include "internal/tools/literal_prefilter.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(LiteralPrefilterTest, Alternatives) {
  struct Case {
    std::string expr;
    std::optional<std::vector<std::string>> want;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"needle", V{"needle"}},
      {"zqxjvk|struct77 void77", V{"zqxjvk", "struct77 void77"}},
      {"a\\.b|c\\|d", V{"a.b", "c|d"}},
      {"caf\xC3\xA9|x", V{"caf\xC3\xA9", "x"}},
      {"", std::nullopt},
      {"a|", std::nullopt},
      {"|a", std::nullopt},
      {"a||b", std::nullopt},
      {"a.b", std::nullopt},
      {"(a|b)", std::nullopt},
      {"a\\d", std::nullopt},
      {"a\\", std::nullopt},
      {"^a|b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LiteralAlternatives(c.expr), c.want) << c.expr;
}

// The longest run wins, and the earlier one on a tie: in "abc+def" the "+" keeps "c" but ends the
// run, so "abc" stays ahead of the equally long "def".
TEST(LiteralPrefilterTest, Required) {
  struct Case {
    std::string expr, want;
  };
  const Case cases[] = {
      {"needle", "needle"},      {"qu[a-z]+relm\\b", "relm"},
      {"abc?def", "def"},        {"abcd*ef", "abc"},
      {"abc+def", "abc"},        {"ab{2}cd", "cd"},
      {"x{1,3}?yz", "yz"},       {"(foo|bar)bazz", "bazz"},
      {"(?i)needle", ""},        {"a(?i:b)cde", ""},
      {"abc|def", ""},           {"[]abc]def", "def"},
      {"[[:alpha:]]xyz", "xyz"}, {"foo\\.bar\\w", "foo.bar"},
      {"\\x41bcd", ""},          {"\\Qa.b\\E", ""},
      {"^start.*end$", "start"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RequiredLiteral(c.expr), c.want) << c.expr;
}

// A repetition after a character of several bytes repeats the whole
// character, so the bytes before its last one are not required.
TEST(LiteralPrefilterTest, RequiredTakesACharacterAsOnePiece) {
  struct Case {
    std::string expr, want;
  };
  // Runs are compared in bytes, so one three-byte character beats "xy". In the last row the byte
  // after the backslash is neither alphanumeric nor printable, which makes the reader give up.
  const Case cases[] = {
      {"abc\u00e9?", "abc"},
      {"bc\u00e9{0,1}", "bc"},
      {"caf\u00e9*", "caf"},
      {"caf\u00e9+x", "caf\u00e9"},
      {"\u65e5\u65e5?xy", "\u65e5"},
      {"x\U0001F600{2}yz", "yz"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"\\\u00e9abc", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RequiredLiteral(c.expr), c.want) << c.expr;
}

}  // namespace
}  // namespace tools
