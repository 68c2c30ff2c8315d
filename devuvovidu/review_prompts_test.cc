#include "devuvovidu/review_prompts.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace devuvovidu {
namespace {

// Each prompt is checked whole through its length and SHA-256 digest (taken
// once from the agreed wording), and at its edges in plain text, so that a
// changed word shows up as a failure without repeating 1,600 bytes here.
TEST(ReviewPromptsTest, TextsAreExact) {
  struct Case {
    std::string prompt;
    std::string_view begins;
    std::string_view ends;
    size_t size;
    std::string_view sha256;
  } cases[] = {
      {DirectionReviewPrompt("TEXT"),
       "Process the new user direction received during approved Team execution",
       "Explain your decision briefly. User direction:\nTEXT", 697 + 5,
       "50e602caab0d7ba061e425a8d55ea52f759f69dee0e98bbb9ebe3228577ba86c"},
      {ExecutionReviewPrompt("TEXT"),
       "Review this recorded Team execution failure as the engineering orchestrator.",
       "merely because QA found a defect. Recorded failure:\nTEXT", 963 + 5,
       "cf6d2e63dcb88b4c04151c40c8520fe646c55ef54ad0f17a1ce5a8479f0dc417"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.prompt.substr(0, c.begins.size()), c.begins);
    ASSERT_GE(c.prompt.size(), c.ends.size());
    EXPECT_EQ(c.prompt.substr(c.prompt.size() - c.ends.size()), c.ends);
    EXPECT_EQ(c.prompt.size(), c.size);
    EXPECT_EQ(platform::Sha256Hex(c.prompt), c.sha256);
  }
}

TEST(ReviewPromptsTest, TextFollowsTheLabelAsGiven) {
  EXPECT_EQ(DirectionReviewPrompt("").back(), '\n');
  std::string multi = "first\n\nsecond ";
  std::string prompt = ExecutionReviewPrompt(multi);
  EXPECT_EQ(prompt.substr(prompt.size() - multi.size() - 1), "\n" + multi);
}

TEST(ReviewPromptsTest, EachPromptIsKnownByItsWholeOpening) {
  const std::string failure = ExecutionReviewPrompt("{\"branch\":\"task-a-1\"}");
  const std::string direction = DirectionReviewPrompt("Use blue");
  struct Case {
    std::string text;
    ReviewPromptKind want;
  };
  const Case cases[] = {
      {failure, ReviewPromptKind::kExecution},
      {direction, ReviewPromptKind::kDirection},
      {ExecutionReviewPrompt(""), ReviewPromptKind::kExecution},
      // The user's own words, also those that quote part of a prompt.
      {"Use blue", ReviewPromptKind::kNone},
      {failure.substr(0, failure.find('\n')), ReviewPromptKind::kNone},
      {failure.substr(0, 40) + "\nmore", ReviewPromptKind::kNone},
      {"x" + direction, ReviewPromptKind::kNone},
      {"", ReviewPromptKind::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReviewPromptKindOf(c.text), c.want) << c.text.substr(0, 60);
  }
}

}  // namespace
}  // namespace devuvovidu
