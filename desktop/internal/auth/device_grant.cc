#include "desktop/internal/auth/device_grant.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json_fields.h"
#include "platform/time.h"

namespace auth {

namespace {

using platform::Json;
using platform::Result;
using platform::Status;

// The detail of a refresh the service refused.
struct RefreshRefusal {};

struct TokenAnswer {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  int64_t expires_in = 0;
  std::string error;
};

Result<TokenAnswer> readTokenAnswer(platform::HttpResponse& response) {
  Result<Json> body = readJsonBody(response);
  if (!body.ok()) return body.error();
  if (Status s = platform::RequireObject(*body, "a token answer"); !s.ok()) return s.error();
  TokenAnswer a;
  for (auto [key, out] :
       {std::pair{"access_token", &a.access_token}, std::pair{"refresh_token", &a.refresh_token},
        std::pair{"token_type", &a.token_type}, std::pair{"error", &a.error}}) {
    if (Status s = platform::ReadString(*body, key, out); !s.ok()) return s.error();
  }
  if (Status s = platform::ReadInt(*body, "expires_in", &a.expires_in); !s.ok()) return s.error();
  return a;
}

Tokens tokensOf(const TokenAnswer& a) {
  Tokens t;
  t.access_token = a.access_token;
  t.refresh_token = a.refresh_token;
  t.token_type = a.token_type;
  // A lifetime beyond what the clock holds (int64 nanoseconds end in 2262)
  // would wrap into the past; no token lives longer than kLongestLifetime.
  int64_t lifetime = std::clamp<int64_t>(a.expires_in, 0, kLongestLifetime.count());
  t.expires_at = platform::Now() + std::chrono::seconds(lifetime);
  return t;
}

}  // namespace

std::string trimTrailingSlashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

Result<std::unique_ptr<platform::HttpResponse>> postFormRaw(const platform::Context& ctx,
                                                            std::string_view address,
                                                            std::string_view path,
                                                            const platform::QueryValues& form,
                                                            bool follow_redirects) {
  std::string target = trimTrailingSlashes(address);
  target += path;
  Result<platform::HttpRequest> request =
      platform::NewHttpRequest("POST", target, platform::EncodeQuery(form));
  if (!request.ok()) return platform::Wrapf(request.error(), "building the request");
  request->headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request->headers.Set("Accept", "application/json");
  platform::HttpClientOptions options;
  options.follow_redirects = follow_redirects;
  platform::HttpClient client(options);
  Result<std::unique_ptr<platform::HttpResponse>> response = client.Send(ctx, *request);
  if (!response.ok()) return platform::Wrapf(response.error(), "reaching the gateway");
  if ((*response)->status() >= 500) {
    int status = (*response)->status();
    (*response)->Close();
    return platform::Errorf("the gateway returned {}", status);
  }
  return response;
}

Result<Json> readJsonBody(platform::HttpResponse& response,
                          const std::vector<std::string_view>* number_text_keys) {
  std::string body;
  platform::Error err = response.ReadAtMost(kMaxAnswerBytes + 1, &body);
  response.Close();
  if (err) return err;
  if (body.size() > kMaxAnswerBytes) {
    return platform::Errorf("the answer is larger than {} bytes", kMaxAnswerBytes);
  }
  return platform::DecodeFirstJson(body, nullptr, number_text_keys);
}

Result<DeviceGrant> StartDeviceGrant(const platform::Context& ctx, std::string_view address,
                                     std::string_view scope) {
  // The request carries no secret, so a redirect of the service is followed.
  auto response = postFormRaw(ctx, address, "/oauth/device/code",
                              {{"client_id", {kClientID}}, {"scope", {std::string(scope)}}},
                              /*follow_redirects=*/true);
  if (!response.ok()) return response.error();
  Result<Json> body = readJsonBody(**response);
  DeviceGrant grant;
  std::string oauth_error;
  Status s = body.ok() ? platform::RequireObject(*body, "a device grant") : Status(body.error());
  for (auto [key, out] :
       {std::pair{"device_code", &grant.device_code}, std::pair{"user_code", &grant.user_code},
        std::pair{"verification_uri", &grant.verification_uri},
        std::pair{"verification_uri_complete", &grant.verification_uri_complete},
        std::pair{"error", &oauth_error}}) {
    if (s.ok()) s = platform::ReadString(*body, key, out);
  }
  if (s.ok()) s = platform::ReadInt(*body, "expires_in", &grant.expires_in);
  if (s.ok()) s = platform::ReadInt(*body, "interval", &grant.interval);
  if (!s.ok()) return platform::Wrapf(s.error(), "reading the response");
  if (!oauth_error.empty()) return platform::Errorf("authorization failed: {}", oauth_error);
  if (grant.device_code.empty()) return platform::Error::New("the gateway returned no device code");
  if (grant.interval <= 0) grant.interval = 5;
  return grant;
}

Result<Tokens> PollDeviceGrant(const platform::Context& ctx, std::string_view address,
                               std::string_view device_code) {
  auto response = postFormRaw(ctx, address, "/oauth/token",
                              {{"client_id", {kClientID}},
                               {"device_code", {std::string(device_code)}},
                               {"grant_type", {"urn:ietf:params:oauth:grant-type:device_code"}}});
  if (!response.ok()) return response.error();
  Result<TokenAnswer> answer = readTokenAnswer(**response);
  if (!answer.ok()) return platform::Wrapf(answer.error(), "reading the token response");
  const std::string& error = answer->error;
  if (error.empty()) {
    if (answer->access_token.empty()) {
      return platform::Error::New("the gateway returned no access token");
    }
    return tokensOf(*answer);
  }
  if (error == "authorization_pending") return ErrAuthorizationPending();
  if (error == "slow_down") return ErrSlowDown();
  if (error == "access_denied") return ErrAccessDenied();
  if (error == "expired_token") {
    return platform::Error::New("the code expired before it was approved");
  }
  return platform::Errorf("authorization failed: {}", error);
}

Result<Tokens> Refresh(const platform::Context& ctx, std::string_view address,
                       std::string_view refresh_token) {
  auto response = postFormRaw(ctx, address, "/oauth/token",
                              {{"client_id", {kClientID}},
                               {"grant_type", {"refresh_token"}},
                               {"refresh_token", {std::string(refresh_token)}}});
  if (!response.ok()) return response.error();
  Result<TokenAnswer> answer = readTokenAnswer(**response);
  if (!answer.ok()) return platform::Wrapf(answer.error(), "reading the refresh response");
  if (!answer->error.empty()) {
    return platform::Error::WithDetail(fmt::format("refreshing failed: {}", answer->error),
                                       RefreshRefusal{});
  }
  // An answer without a token (200 {}, a redirect's JSON body) refuses
  // nothing and grants nothing: the stored tokens stay as they are.
  if (answer->access_token.empty()) {
    return platform::Error::New("the gateway returned no access token");
  }
  return tokensOf(*answer);
}

bool RefreshRefused(const platform::Error& err) { return err.Find<RefreshRefusal>() != nullptr; }

Status Revoke(const platform::Context& ctx, std::string_view address, std::string_view token,
              std::string_view hint) {
  auto response = postFormRaw(ctx, address, "/oauth/revoke",
                              {{"client_id", {kClientID}},
                               {"token", {std::string(token)}},
                               {"token_type_hint", {std::string(hint)}}});
  if (!response.ok()) return response.error();
  (*response)->Close();
  return platform::OkStatus();
}

}  // namespace auth
