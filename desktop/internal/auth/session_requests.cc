// The session's requests to the account service: authenticated GETs, the
// device grant and sign-out's revocations. None holds the lock while it
// waits for the service.
#include <fmt/format.h>

#include "desktop/internal/auth/session.h"

namespace auth {

using platform::Result;
using platform::Status;

Status Session::Authenticate(const platform::Context& ctx, platform::HttpRequest* request) {
  Result<std::string> token = AccessToken(ctx);
  if (!token.ok()) return token.error();
  request->headers.Set("Authorization", "Bearer " + *token);
  return platform::OkStatus();
}

Status Session::getJSON(const platform::Context& ctx, std::string_view token, std::string_view path,
                        platform::Json* out, const std::function<void()>& on_unauthorized,
                        bool keep_number_text) {
  // The profile's ids that the service sends as numbers; their digits form
  // the account key, so they are read as sent.
  static const std::vector<std::string_view> kNumberIds = {"id", "organization_id",
                                                           "membership_id"};
  Result<platform::HttpRequest> request =
      platform::NewHttpRequest("GET", trimTrailingSlashes(base_url_) + std::string(path));
  if (!request.ok()) return platform::Wrapf(request.error(), "building the request");
  request->headers.Set("Authorization", "Bearer " + std::string(token));
  request->headers.Set("Accept", "application/json");
  // The bearer token must not travel to wherever a redirect points.
  platform::HttpClientOptions options;
  options.follow_redirects = false;
  platform::HttpClient client(options);
  Result<std::unique_ptr<platform::HttpResponse>> response = client.Send(ctx, *request);
  if (!response.ok()) return platform::Wrapf(response.error(), "reaching the gateway");
  int status = (*response)->status();
  if (status == 401) {
    (*response)->Close();
    if (on_unauthorized) on_unauthorized();
    return ErrNotSignedIn();
  }
  if (status != 200) {
    (*response)->Close();
    return platform::Errorf("the gateway returned {}", status);
  }
  Result<platform::Json> body =
      readJsonBody(**response, keep_number_text ? &kNumberIds : nullptr);
  if (!body.ok()) return platform::Wrapf(body.error(), "reading the response");
  if (out != nullptr) *out = std::move(*body);
  return platform::OkStatus();
}

Status Session::GetJSON(const platform::Context& ctx, std::string_view path, platform::Json* out) {
  Result<std::pair<std::string, std::string>> sent = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return activeTokenLocked(ctx);
  }();
  if (!sent.ok()) return sent.error();
  const auto& [id, token] = *sent;
  return getJSON(ctx, token, path, out, [this, id = id, token = token] {
    // The answer is about the token that was sent: the account goes only
    // while it still holds that token (a switch or a refresh in between
    // keeps every account).
    std::lock_guard<std::mutex> lock(mu_);
    (void)loadLocked();
    auto it = accounts_.find(id);
    if (it == accounts_.end() || it->second.access_token != token) return;
    (void)removeAccountLocked(id);
    notifyLocked();
  });
}

Status Session::GetJSONWithTokens(const platform::Context& ctx, const Tokens& tokens,
                                  std::string_view path, platform::Json* out) {
  // The profile's ids are numbers whose digits form the account key: they
  // are read as sent.
  return getJSON(ctx, tokens.access_token, path, out, nullptr, true);
}

Result<DeviceGrant> Session::StartDeviceGrant(const platform::Context& ctx,
                                              std::string_view scope) {
  return auth::StartDeviceGrant(ctx, base_url_, scope);
}

Result<Tokens> Session::PollDeviceGrant(const platform::Context& ctx,
                                        std::string_view device_code) {
  return auth::PollDeviceGrant(ctx, base_url_, device_code);
}

Status Session::SignOut() {
  if (Result<Tokens> current = Current(); current.ok()) {
    auto [ctx, cancel] =
        platform::Context::WithTimeout(platform::Context::Background(), kRevokeLimit);
    (void)Revoke(ctx, base_url_, current->access_token, "access_token");
    if (!current->refresh_token.empty()) {
      (void)Revoke(ctx, base_url_, current->refresh_token, "refresh_token");
    }
    cancel();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (Status s = loadLocked(); !s.ok()) return s;
  Status removed = removeActiveLocked();
  notifyLocked();
  return removed;
}

}  // namespace auth
