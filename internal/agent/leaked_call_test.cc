/*
 * Checks the leaked-call detector against a table of texts that pairs near misses with matches,
 * then against bytes that are not valid UTF-8.
 */
#include "internal/agent/leaked_call.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(LeakedCallTest, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  // "<a tool_call" matches because the pattern allows one word after the opener; in "<a b
  // tool_call" the "b" has no place. The fullwidth bar's literal is split before "function_call"
  // because a hex escape would otherwise swallow the "f".
  const Case cases[] = {
      {"", false},
      {" \t\n ", false},
      {"I will invoke the read tool next.", false},
      {"the word tool_call in a sentence", false},
      {"<tool_call>{\"name\":\"read\"}</tool_call>", true},
      {"<invoke name=\"bash\">", true},
      {"text then <  \n invoke", true},
      {"<|tool_call|>", true},
      {"|tool_call", true},
      {"\xEF\xBD\x9C"
       "tool_call",
       true},  // fullwidth bar
      {"<\xEF\xBD\x9C"
       "tool\xEF\xBD\x9C"
       "function_call",
       true},
      {"<| DSML | invoke", true},
      {"<function_calls>", false},  // no word boundary after function_call
      {"<function_call>", true},
      {"<invoker>", false},
      {"<tool_calls>", false},
      {"<a tool_call", true},     // one word between
      {"<a b tool_call", false},  // two words between
      {"<tool_call", true},       // end of text is a boundary
      {"<tool_call-x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LooksLikeLeakedToolCall(c.text), c.want) << c.text;
  }
}

TEST(LeakedCallTest, InvalidUTF8DoesNotCrash) {
  EXPECT_FALSE(LooksLikeLeakedToolCall("\xff\xfe plain"));
  // A stray byte ahead of the markup must not hide it.
  EXPECT_TRUE(LooksLikeLeakedToolCall("\xff<invoke"));
}

}  // namespace
}  // namespace agent
