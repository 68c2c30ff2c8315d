/*
 * Runs queryValue over a table of raw queries, asking for "workspace" each time, to pin down
 * decoding, the first-match rule and the skipping of malformed pairs.
 */
#include "desktop/internal/api/query.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(QueryValueTest, FirstDecodedValue) {
  struct Case {
    const char* query;
    std::optional<std::string> value;
  } cases[] = {
      {"", std::nullopt},
      {"workspace=%2Fhome%2Fme", "/home/me"},
      {"workspace=/a+b%20c", "/a b c"},
      {"x=1&workspace=first&workspace=second", "first"},
      {"workspace", ""},
      {"workspace=", ""},
      {"work%73pace=named", "named"},
      {"Workspace=other", std::nullopt},
      {"workspace=bad%zz&workspace=good", "good"},
      {"workspace=a;b&workspace=c", "c"},
      {"workspace=%", std::nullopt},
      {"workspace=a%26b=c", "a&b=c"},
      {"&&workspace=x&", "x"},
  };
  for (const Case& c : cases) {
    // The query is streamed so that a failure names its row, since the rows share one assertion.
    EXPECT_EQ(queryValue(c.query, "workspace"), c.value) << c.query;
  }
}

}  // namespace
}  // namespace api
