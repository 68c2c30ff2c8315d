/*
 * Table rows feed JSON text through platform::ParseJson and ParseUsage, then compare the result
 * with a wanted Usage built by Counts. The comparison is the defaulted operator==, which covers
 * all six fields, so a row also proves that counts it leaves out stay 0. The plain tests after the
 * table skip JSON and check the arithmetic of Usage on hand-built values: billed input, hit rate,
 * sums and the upper limit of int64_t.
 */
#include "internal/llm/usage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "platform/json.h"

namespace llm {
namespace {

// Arguments follow the field order of Usage: Counts(70, 30, 0, 20) means 70 uncached, 30 read,
// none written and 20 output, with no reasoning tokens or searches.
Usage Counts(int64_t uncached, int64_t read, int64_t write, int64_t output, int64_t reasoning = 0,
             int64_t searches = 0) {
  Usage u;
  u.uncached_input_tokens = uncached;
  u.cache_read_tokens = read;
  u.cache_write_tokens = write;
  u.output_tokens = output;
  u.reasoning_tokens = reasoning;
  u.web_searches = searches;
  return u;
}

// GoogleTest would print a Usage as raw bytes; the assertions stream this text instead, so a
// failure shows which count differs.
std::string Show(const Usage& u) {
  return "{uncached " + std::to_string(u.uncached_input_tokens) + ", read " +
         std::to_string(u.cache_read_tokens) + ", write " + std::to_string(u.cache_write_tokens) +
         ", output " + std::to_string(u.output_tokens) + ", reasoning " +
         std::to_string(u.reasoning_tokens) + ", searches " + std::to_string(u.web_searches) + "}";
}

// The input is kept as text, not as a built Json value, so that 12, 12.0 and "12" reach the parser
// exactly as a gateway would spell them. The name becomes part of the test's name, so it must be
// unique and made of letters and digits.
struct ParseCase {
  std::string name;
  std::string json;
  Usage want;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ParseCase.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseUsageTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseUsageTest, MapsDialects) {
  const ParseCase& c = GetParam();
  platform::Result<platform::Json> parsed = platform::ParseJson(c.json);
  // A row with malformed JSON ends here, before the result is dereferenced below.
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  Usage got = ParseUsage(*parsed);
  EXPECT_EQ(got, c.want) << "got " << Show(got) << ", want " << Show(c.want);
}

// AnthropicNames shows the subtraction: 50 - 10 read - 5 written leaves 35 uncached. ClampedAtZero
// has 10 - 30, which gives 0 while the read count stays 30. WriteWithoutInput loses its 5 written
// tokens, because with no total, hit or miss neither branch of ParseUsage runs. In
// UnusableCacheReadIsNotFound the string "3" is no count, so only the write is taken off: 10 - 2 =
// 8. HugeCountsDoNotOverflow relies on two separate clamped subtractions; adding read and write
// first would overflow.
INSTANTIATE_TEST_SUITE_P(
    Objects, ParseUsageTest,
    testing::Values(
        ParseCase{
            "OpenAiCachedDetails",
            R"({"prompt_tokens": 100, "completion_tokens": 20, "prompt_tokens_details": {"cached_tokens": 30}})",
            Counts(70, 30, 0, 20)},
        ParseCase{
            "AnthropicNames",
            R"({"input_tokens": 50, "cache_read_input_tokens": 10, "cache_creation_input_tokens": 5, "output_tokens": 7})",
            Counts(35, 10, 5, 7)},
        ParseCase{
            "HitAndMiss",
            R"({"prompt_cache_hit_tokens": 40, "prompt_cache_miss_tokens": 60, "completion_tokens": 5})",
            Counts(60, 40, 0, 5)},
        ParseCase{"MissOnly", R"({"prompt_cache_miss_tokens": 60})", Counts(60, 0, 0, 0)},
        ParseCase{
            "TotalWinsOverMiss",
            R"({"prompt_tokens": 100, "prompt_cache_hit_tokens": 40, "prompt_cache_miss_tokens": 7})",
            Counts(60, 40, 0, 0)},
        ParseCase{"ClampedAtZero", R"({"prompt_tokens": 10, "cached_tokens": 30})",
                  Counts(0, 30, 0, 0)},
        ParseCase{"WriteWithoutInput", R"({"cache_creation_input_tokens": 5, "output_tokens": 3})",
                  Counts(0, 0, 0, 3)},
        ParseCase{"TotalMinusWrite", R"({"prompt_tokens": 10, "cache_write_tokens": 4})",
                  Counts(6, 0, 4, 0)},
        ParseCase{"TotalMinusWriteClamped", R"({"prompt_tokens": 3, "cache_write_tokens": 4})",
                  Counts(0, 0, 4, 0)},
        ParseCase{"NestedReasoning", R"({"completion_tokens_details": {"reasoning_tokens": 12}})",
                  Counts(0, 0, 0, 0, 12)},
        ParseCase{
            "TopLevelReasoningWins",
            R"({"reasoning_tokens": 3, "completion_tokens_details": {"reasoning_tokens": 12}})",
            Counts(0, 0, 0, 0, 3)},
        ParseCase{"NestedWebSearches", R"({"server_tool_use": {"web_search_requests": 2}})",
                  Counts(0, 0, 0, 0, 0, 2)},
        ParseCase{"TopLevelWebSearchesWin",
                  R"({"web_search_requests": 1, "server_tool_use": {"web_search_requests": 2}})",
                  Counts(0, 0, 0, 0, 0, 1)},
        ParseCase{
            "TopLevelReplacesPromptDetails",
            R"({"prompt_tokens": 100, "cached_tokens": 10, "prompt_tokens_details": {"cached_tokens": 30}})",
            Counts(90, 10, 0, 0)},
        ParseCase{"CompletionDetailsNotFlattenedByOwnName",
                  R"({"completion_tokens_details": {"completion_tokens": 9}})", Counts(0, 0, 0, 0)},
        ParseCase{"NestedNotObject",
                  R"({"prompt_tokens_details": 5, "server_tool_use": [1], "prompt_tokens": 8})",
                  Counts(8, 0, 0, 0)},
        ParseCase{"FractionTriesNextAlias", R"({"completion_tokens": 12.5, "output_tokens": 4})",
                  Counts(0, 0, 0, 4)},
        ParseCase{"NegativeTriesNextAlias", R"({"completion_tokens": -3, "output_tokens": 4})",
                  Counts(0, 0, 0, 4)},
        ParseCase{"StringTriesNextAlias", R"({"completion_tokens": "12", "output_tokens": 4})",
                  Counts(0, 0, 0, 4)},
        ParseCase{
            "OthersAreNotCounts",
            R"({"completion_tokens": true, "output_tokens": null, "reasoning_tokens": {}, "web_search_requests": [2]})",
            Counts(0, 0, 0, 0)},
        ParseCase{"WholeFloatCounts", R"({"completion_tokens": 12.0, "prompt_tokens": 1e2})",
                  Counts(100, 0, 0, 12)},
        ParseCase{
            "TooLargeIsNotACount",
            R"({"completion_tokens": 18446744073709551615, "output_tokens": 1e30, "prompt_tokens": 9223372036854775807})",
            Counts(9223372036854775807, 0, 0, 0)},
        ParseCase{"UnusableCacheReadIsNotFound",
                  R"({"prompt_tokens": 10, "cached_tokens": "3", "cache_write_tokens": 2})",
                  Counts(8, 0, 2, 0)},
        ParseCase{
            "HugeCountsDoNotOverflow",
            R"({"prompt_tokens": 0, "cached_tokens": 9223372036854775807, "cache_write_tokens": 9223372036854775807})",
            Counts(0, 9223372036854775807, 9223372036854775807, 0)},
        ParseCase{"EmptyObject", "{}", Counts(0, 0, 0, 0)},
        ParseCase{"Null", "null", Counts(0, 0, 0, 0)},
        ParseCase{"NotAnObject", R"([{"prompt_tokens": 5}])", Counts(0, 0, 0, 0)}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(UsageTest, BilledInputAndHitRate) {
  struct Case {
    Usage usage;
    int64_t billed;
    double hit_rate;
  };
  // The first row has output only, so billed input is 0 and HitRate returns before dividing. In
  // the last row writes belong to the divisor: 25 + 50 + 25 = 100 billed, and 50 / 100 = 0.5.
  const Case cases[] = {
      {Counts(0, 0, 0, 50), 0, 0},
      {Counts(70, 30, 0, 1), 100, 0.3},
      {Counts(0, 40, 0, 0), 40, 1},
      {Counts(25, 50, 25, 0), 100, 0.5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.usage.BilledInputTokens(), c.billed) << Show(c.usage);
    EXPECT_DOUBLE_EQ(c.usage.HitRate(), c.hit_rate) << Show(c.usage);
  }
}

// Every field holds a different number, so a mixed-up field in Add would show. The 5 + 50
// reasoning tokens and 6 + 60 searches are dropped, leaving 0 for both.
TEST(UsageTest, AddSumsTokenCountsOnly) {
  Usage sum = Counts(1, 2, 3, 4, 5, 6).Add(Counts(10, 20, 30, 40, 50, 60));
  EXPECT_EQ(sum, Counts(11, 22, 33, 44, 0, 0));
  EXPECT_EQ(Usage().Add(Usage()), Usage());
}

TEST(UsageTest, SumsSaturateInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Usage big = Counts(kMax, kMax, kMax, kMax);
  EXPECT_EQ(big.Add(big), Counts(kMax, kMax, kMax, kMax));
  EXPECT_EQ(big.BilledInputTokens(), kMax);
  // Read plus write saturates at kMax, so the rate is kMax / kMax = 1.0, where unlimited
  // arithmetic would give 0.5.
  EXPECT_DOUBLE_EQ(Counts(0, kMax, kMax, 0).HitRate(), 1.0);
}

}  // namespace
}  // namespace llm
