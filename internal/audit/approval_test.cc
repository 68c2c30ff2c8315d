#include "internal/audit/approval.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace audit {
namespace {

TEST(ApprovalTest, FixedTextQuestionFoundThroughWrapping) {
  platform::Error a = ApprovalRequiredError("May I delete build?");
  platform::Error b = ApprovalRequiredError("May I push?");
  EXPECT_EQ(a.text(), b.text());
  EXPECT_EQ(a.text(), "explicit user approval is required before this activity");

  platform::Error wrapped = platform::Wrapf(platform::Wrapf(a, "tool bash"), "agent: step {}", 3);
  EXPECT_EQ(wrapped.text(),
            "agent: step 3: tool bash: explicit user approval is required before this activity");
  std::optional<ApprovalRequired> found = FindApprovalRequired(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->question, "May I delete build?");

  EXPECT_FALSE(FindApprovalRequired(platform::Error::New("other")).has_value());
  EXPECT_FALSE(FindApprovalRequired(platform::Error()).has_value());
}

}  // namespace
}  // namespace audit
