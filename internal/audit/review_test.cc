/*
 * Checks the review rules at their limits, the JSON form in both directions, and the exact text of
 * the approval question. The approval test goes through the error and back with
 * FindApprovalRequired, so it covers the question as a caller receives it.
 */
#include "internal/audit/review.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/audit/approval.h"

namespace audit {
namespace {

// Both ends of the range, 0.7 and 1, are allowed, while 0.69 and 1.01 are not. "Allow" fails
// because the comparison respects case, and NAN guards the separate test for it.
TEST(ReviewTest, Allows) {
  struct Case {
    const char* decision;
    double confidence;
    const char* risk;
    bool authorized;
    bool allows;
  } cases[] = {
      {"allow", 0.7, "low", true, true},   {"allow", 1, "medium", true, true},
      {"allow", 0.85, "high", true, true}, {"allow", 0.69, "low", true, false},
      {"allow", 1.01, "low", true, false}, {"allow", 0.9, "critical", true, false},
      {"Allow", 0.9, "low", true, false},  {"allow", 0.9, "low", false, false},
      {"stop", 0.9, "low", true, false},   {"allow", NAN, "low", true, false},
  };
  for (const Case& c : cases) {
    // Aggregate initialization follows the order of the fields, so the workspace comes first; a
    // reordered struct would break this line.
    ReviewResult r{"/w", c.decision, c.confidence, c.risk, c.authorized};
    EXPECT_EQ(r.Allows(), c.allows) << c.decision << " " << c.confidence << " " << c.risk;
  }
}

TEST(ReviewTest, JsonForm) {
  platform::Result<ReviewResult> r = ParseReviewResult(
      R"({"decision":"allow","confidence":0.8,"risk":"low","authorized":true,"extra":1})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->decision, "allow");
  EXPECT_EQ(r->confidence, 0.8);
  EXPECT_TRUE(r->Allows());
  // The unknown key "extra" is accepted on reading and gone after writing.
  EXPECT_EQ(ReviewResultJson(*r),
            R"({"decision":"allow","confidence":0.8,"risk":"low","authorized":true})");
  EXPECT_FALSE(ParseReviewResult(R"({"confidence":"high"})").ok());
  EXPECT_FALSE(ParseReviewResult("[]").ok());
  // An empty object parses, but its default fields must not allow anything.
  platform::Result<ReviewResult> empty = ParseReviewResult("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Allows());
}

TEST(ReviewTest, RequireApproval) {
  // The token is put together here so that the expected question can show its redacted form in
  // place of the 25 letters.
  std::string token = "Bearer " + std::string(25, 'q');
  platform::Error err =
      RequireApproval(R"({"command":"curl -H 'Authorization: )" + token + R"(' x"})", "/work/p");
  EXPECT_EQ(err.text(), "explicit user approval is required before this activity");
  std::optional<ApprovalRequired> a = FindApprovalRequired(err);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->question,
            "May I run this command? Please explicitly approve or decline this activity before I "
            "proceed.\n\n```sh\ncurl -H 'Authorization: [redacted bearer token]' x\n```\n\n"
            "Working folder: /work/p");

  std::optional<ApprovalRequired> plain =
      FindApprovalRequired(RequireApproval(R"({"command":"ls"})", ""));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->question,
            "May I run this command? Please explicitly approve or decline this activity before I "
            "proceed.\n\n```sh\nls\n```");
  // Arguments that are not JSON must still lead to a question, with an empty line where the
  // command would stand.
  std::optional<ApprovalRequired> unreadable = FindApprovalRequired(RequireApproval("nope", ""));
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_NE(unreadable->question.find("```sh\n\n```"), std::string::npos);
}

}  // namespace
}  // namespace audit
