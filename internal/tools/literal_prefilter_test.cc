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

}  // namespace
}  // namespace tools
