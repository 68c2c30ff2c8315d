/*
 * Checks the code table, the choice of text and the way of a record through an error chain. The
 * records come from NewServiceError, and some tests then change a field to see which method
 * depends on it.
 */
#include "internal/llm/service_error.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"

namespace llm {
namespace {

TEST(ServiceErrorTest, RetryableAndResumableByCode) {
  struct Case {
    std::string_view code;
    bool retryable;
    bool resumable;
  };
  // The two flags vary independently: a request limit can be resumed but not retried, an
  // unavailable service the reverse.
  const Case cases[] = {
      {kCodeRequestLimit, false, true},    {kCodeTemporaryRateLimit, true, true},
      {kCodeAccessDenied, false, false},   {kCodeContextLimit, false, false},
      {kCodeInvalidRequest, false, false}, {kCodeServiceUnavailable, true, false},
      {kCodeInvalidResponse, true, false},
  };
  for (const Case& c : cases) {
    ServiceError e = NewServiceError(c.code);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.Retryable(), c.retryable) << c.code;
    EXPECT_EQ(e.Resumable(), c.resumable) << c.code;
    EXPECT_FALSE(e.message.empty());
  }
}

TEST(ServiceErrorTest, ResumableFollowsCodeNotRetryFlag) {
  ServiceError e = NewServiceError(kCodeRequestLimit);
  e.can_retry = true;
  EXPECT_TRUE(e.Resumable());
  EXPECT_TRUE(e.Retryable());
  // Differs from the constant in letter case alone, which is enough to make the exact comparison
  // fail.
  e.code = "Request_Limit";
  EXPECT_FALSE(e.Resumable());
}

TEST(ServiceErrorTest, UnknownCodeGivesServiceUnavailable) {
  ServiceError e = NewServiceError("no_such_code");
  EXPECT_EQ(e.code, kCodeServiceUnavailable);
  EXPECT_EQ(e.message, "The service could not complete this request. Please retry shortly.");
  EXPECT_TRUE(e.can_retry);
}

TEST(ServiceErrorTest, TextPrefersDisplay) {
  ServiceError e = NewServiceError(kCodeInvalidResponse);
  EXPECT_EQ(e.Text(), "Varnoc AI: The service returned conflicting completion data. Please retry.");
  e.display = "llm: Varnoc AI returned 429: slow down";
  EXPECT_EQ(e.Text(), "llm: Varnoc AI returned 429: slow down");
}

TEST(ServiceErrorTest, FoundThroughWrapping) {
  ServiceError e = NewServiceError(kCodeTemporaryRateLimit);
  // NewServiceError leaves this field empty, so the equality below shows that the whole record
  // comes through and not just what the code implies.
  e.window = "h5";
  platform::Error err = platform::Wrapf(e.ToError(), "agent: model call");
  EXPECT_EQ(err.text(), "agent: model call: " + e.Text());
  const ServiceError* found = FindServiceError(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, e);
  // Neither an error without a detail nor a default one carries a record.
  EXPECT_EQ(FindServiceError(platform::Error::New("plain")), nullptr);
  EXPECT_EQ(FindServiceError(platform::Error()), nullptr);
}

}  // namespace
}  // namespace llm
