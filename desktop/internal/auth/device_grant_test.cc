#include "desktop/internal/auth/device_grant.h"

#include <gtest/gtest.h>

#include "desktop/internal/auth/fake_account_service.h"

namespace auth {
namespace {

using platform::Context;

TEST(DeviceGrantTest, FormBodiesAndHeaders) {
  FakeAccountService service;
  service.Enqueue("/oauth/token", FakeAnswer::TokenAnswer("a", "r", 60));
  service.Enqueue("/oauth/token", FakeAnswer::TokenAnswer("a", "r", 60));
  ASSERT_TRUE(StartDeviceGrant(Context(), service.url(), "profile chat").ok());
  ASSERT_TRUE(PollDeviceGrant(Context(), service.url(), "dev 1&x").ok());
  ASSERT_TRUE(Refresh(Context(), service.url(), "r/1").ok());
  ASSERT_TRUE(Revoke(Context(), service.url(), "tok", "refresh_token").ok());
  std::vector<llm::RecordedRequest> requests = service.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* want[][2] = {
      {"/oauth/device/code", "client_id=desktop&scope=profile+chat"},
      {"/oauth/token",
       "client_id=desktop&device_code=dev+1%26x&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-"
       "type%3Adevice_code"},
      {"/oauth/token", "client_id=desktop&grant_type=refresh_token&refresh_token=r%2F1"},
      {"/oauth/revoke", "client_id=desktop&token=tok&token_type_hint=refresh_token"},
  };
  for (size_t i = 0; i < requests.size(); i++) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path, want[i][0]);
    EXPECT_EQ(requests[i].body, want[i][1]);
    EXPECT_EQ(requests[i].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[i].Header("Accept"), "application/json");
    EXPECT_FALSE(requests[i].HasHeader("Authorization"));
  }
}

TEST(DeviceGrantTest, TrailingSlashesAreDropped) {
  FakeAccountService service;
  ASSERT_TRUE(StartDeviceGrant(Context(), service.url() + "///", "s").ok());
  EXPECT_EQ(service.Requests().at(0).path, "/oauth/device/code");
}

TEST(DeviceGrantTest, StartAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: success
    int64_t interval;
  } cases[] = {
      {R"({"device_code":"d","user_code":"u","interval":0})", 200, "", 5},
      {R"({"device_code":"d"})", 200, "", 5},
      {R"({"device_code":"d","interval":-3})", 200, "", 5},
      {R"({"device_code":"d","interval":3})", 200, "", 3},
      {R"({"error":"invalid_scope"})", 400, "authorization failed: invalid_scope", 0},
      {R"({"user_code":"u"})", 400, "the gateway returned no device code", 0},
      {R"({})", 200, "the gateway returned no device code", 0},
      {R"(not json)", 200, "reading the response: ", 0},
      {R"({"device_code":7})", 200, "reading the response: json: cannot read number", 0},
      {R"({"device_code":"d"})", 503, "the gateway returned 503", 0},
  };
  for (const Case& c : cases) {
    FakeAccountService service;
    service.Enqueue("/oauth/device/code", FakeAnswer::Json(c.body, c.status));
    platform::Result<DeviceGrant> grant = StartDeviceGrant(Context(), service.url(), "s");
    if (c.error.empty()) {
      ASSERT_TRUE(grant.ok()) << c.body << ": " << grant.error().text();
      EXPECT_EQ(grant->interval, c.interval) << c.body;
      EXPECT_EQ(grant->device_code, "d");
    } else {
      ASSERT_FALSE(grant.ok()) << c.body;
      EXPECT_EQ(grant.error().text().substr(0, c.error.size()), c.error) << c.body;
    }
  }
}

TEST(DeviceGrantTest, PollStates) {
  struct Case {
    FakeAnswer answer;
    const platform::Error* fixed;  // the very value, when one is expected
    std::string error;             // empty: tokens
  } cases[] = {
      {FakeAnswer::OAuthError("authorization_pending"), &ErrAuthorizationPending(), "x"},
      {FakeAnswer::OAuthError("slow_down"), &ErrSlowDown(), "x"},
      {FakeAnswer::OAuthError("access_denied", 403), &ErrAccessDenied(), "x"},
      {FakeAnswer::OAuthError("expired_token"), nullptr, "the code expired before it was approved"},
      {FakeAnswer::OAuthError("invalid_grant"), nullptr, "authorization failed: invalid_grant"},
      {FakeAnswer::Json("{}"), nullptr, "the gateway returned no access token"},
      {FakeAnswer::Json("<html>"), nullptr, "reading the token response: "},
      {FakeAnswer::Json("{}", 503), nullptr, "the gateway returned 503"},
      {FakeAnswer::Oversized(kMaxAnswerBytes + 1), nullptr,
       "reading the token response: the answer is larger than 4194304 bytes"},
      {FakeAnswer::TokenAnswer("at", "rt", 3600), nullptr, ""},
  };
  for (const Case& c : cases) {
    FakeAccountService service;
    service.Enqueue("/oauth/token", c.answer);
    platform::SysTime before = platform::Now();
    platform::Result<Tokens> tokens = PollDeviceGrant(Context(), service.url(), "dev-1");
    platform::SysTime after = platform::Now();
    if (c.error.empty()) {
      ASSERT_TRUE(tokens.ok()) << c.answer.body << ": " << tokens.error().text();
      EXPECT_EQ(tokens->access_token, "at");
      EXPECT_EQ(tokens->refresh_token, "rt");
      EXPECT_EQ(tokens->token_type, "Bearer");
      ASSERT_TRUE(tokens->expires_at.has_value());
      EXPECT_GE(*tokens->expires_at, before + std::chrono::hours(1));
      EXPECT_LE(*tokens->expires_at, after + std::chrono::hours(1));
      EXPECT_EQ(tokens->subject, "");
      continue;
    }
    ASSERT_FALSE(tokens.ok()) << c.answer.body.substr(0, 80);
    if (c.fixed != nullptr) {
      EXPECT_TRUE(tokens.error().SameAs(*c.fixed)) << tokens.error().text();
    } else {
      EXPECT_EQ(tokens.error().text().substr(0, c.error.size()), c.error);
      EXPECT_FALSE(tokens.error().Is(ErrAuthorizationPending()));
    }
  }
}

TEST(DeviceGrantTest, RefreshAnswers) {
  FakeAccountService service;
  service.Enqueue("/oauth/token", FakeAnswer::OAuthError("invalid_grant"));
  service.Enqueue("/oauth/token", FakeAnswer::Json("{}", 500));
  service.Enqueue("/oauth/token", FakeAnswer::Json("{\"access_token\":\"n\"}"));
  service.Enqueue("/oauth/token", FakeAnswer::Redirect("http://127.0.0.1:1/elsewhere"));
  FakeAnswer redirect_with_json = FakeAnswer::Json("{}", 302);
  redirect_with_json.headers.push_back({"Location", "http://127.0.0.1:1/elsewhere"});
  service.Enqueue("/oauth/token", redirect_with_json);
  service.Enqueue("/oauth/token", FakeAnswer::Json("{}"));
  service.Enqueue("/oauth/token", FakeAnswer::Json("{\"access_token\":\"\",\"refresh_token\":\"r2\"}"));

  platform::Result<Tokens> refused = Refresh(Context(), service.url(), "r");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "refreshing failed: invalid_grant");
  EXPECT_TRUE(RefreshRefused(refused.error()));

  platform::Result<Tokens> failed = Refresh(Context(), service.url(), "r");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "the gateway returned 500");
  EXPECT_FALSE(RefreshRefused(failed.error()));

  platform::SysTime before = platform::Now();
  platform::Result<Tokens> bare = Refresh(Context(), service.url(), "r");
  ASSERT_TRUE(bare.ok()) << bare.error().text();
  EXPECT_EQ(bare->access_token, "n");
  EXPECT_EQ(bare->refresh_token, "");
  EXPECT_TRUE(bare->Expired(before));

  // An answer that carries no access token is a failure, not a refusal:
  // the redirect (whose body holds no token; the refresh token never
  // travels to the other address), a redirect with a JSON body, 200 {} and
  // an empty token.
  for (const char* name : {"redirect", "redirect with JSON", "empty object", "empty token"}) {
    platform::Result<Tokens> empty = Refresh(Context(), service.url(), "r");
    ASSERT_FALSE(empty.ok()) << name;
    EXPECT_EQ(empty.error().text(), "the gateway returned no access token") << name;
    EXPECT_FALSE(RefreshRefused(empty.error())) << name;
  }
  EXPECT_EQ(service.RequestCount(), 7u);
}

TEST(DeviceGrantTest, LifetimesBeyondTheClockAreCut) {
  FakeAccountService service;
  for (const char* expires_in : {"9300000000", "9223372036854775807", "-9223372036854775807"}) {
    service.Enqueue("/oauth/token",
                    FakeAnswer::Json(std::string("{\"access_token\":\"n\",\"expires_in\":") +
                                     expires_in + "}"));
  }
  platform::SysTime before = platform::Now();
  for (bool far : {true, true, false}) {
    platform::Result<Tokens> t = Refresh(Context(), service.url(), "r");
    ASSERT_TRUE(t.ok()) << t.error().text();
    ASSERT_TRUE(t->expires_at.has_value());
    if (far) {
      // Decades ahead, not wrapped into the past.
      EXPECT_FALSE(t->Expired(before + std::chrono::hours(24 * 365 * 50)));
      EXPECT_LE(*t->expires_at, platform::Now() + kLongestLifetime);
    } else {
      EXPECT_TRUE(t->Expired(platform::Now()));
      EXPECT_GE(*t->expires_at, before);
    }
  }
}

TEST(DeviceGrantTest, RevokeAndUnreachable) {
  FakeAccountService service;
  service.Enqueue("/oauth/revoke", FakeAnswer::OAuthError("unsupported_token_type"));
  service.Enqueue("/oauth/revoke", FakeAnswer::Json("", 503));
  EXPECT_TRUE(Revoke(Context(), service.url(), "t", "access_token").ok());
  EXPECT_EQ(Revoke(Context(), service.url(), "t", "access_token").error().text(),
            "the gateway returned 503");

  platform::Status unreachable = Revoke(Context(), "http://127.0.0.1:1", "t", "access_token");
  EXPECT_EQ(unreachable.error().text().substr(0, 22), "reaching the gateway: ");
  platform::Status bad = Revoke(Context(), "not an address", "t", "access_token");
  EXPECT_EQ(bad.error().text().substr(0, 22), "building the request: ");
}

TEST(DeviceGrantTest, TokensExpireSixtySecondsEarly) {
  platform::SysTime now = platform::Now();
  Tokens t;
  EXPECT_TRUE(t.Expired(now));  // unset
  t.expires_at = now + std::chrono::seconds(60);
  EXPECT_FALSE(t.Expired(now));
  t.expires_at = now + std::chrono::seconds(59);
  EXPECT_TRUE(t.Expired(now));
  t.expires_at = now + std::chrono::seconds(61);
  EXPECT_FALSE(t.Expired(now));
}

}  // namespace
}  // namespace auth
