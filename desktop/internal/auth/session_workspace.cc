// The session's cloud workspace requests: one shared client with a time
// limit and without redirects, the identity check against the active
// account, and the service's answer turned into JSON or a text for the user.
#include <memory>
#include <optional>
#include <string>

#include "desktop/internal/auth/session.h"
#include "platform/url.h"

namespace auth {

namespace {

// The trailing slash is part of the check: "/app/v1/workspaces" does not pass.
constexpr std::string_view kWorkspacePrefix = "/app/v1/workspace/";

// One client for every workspace request: the bearer token must not travel
// to wherever a redirect points, so a redirect is the answer.
const platform::HttpClient& WorkspaceClient() {
  // The static is initialised once even when several threads arrive together. It is never deleted,
  // so requests still running at exit do not meet a destroyed client.
  static const platform::HttpClient* client = [] {
    platform::HttpClientOptions options;
    options.timeout = kWorkspaceTimeout;
    options.follow_redirects = false;
    return new platform::HttpClient(options);
  }();
  return *client;
}

WorkspaceAnswer Refusal(int status, platform::Error error) {
  WorkspaceAnswer answer;
  answer.status = status;
  answer.error = std::move(error);
  return answer;
}

// The text goes in as an argument and not as the format, so braces in it stay literal.
WorkspaceAnswer Refusal(int status, std::string_view text) {
  return Refusal(status, platform::Errorf("{}", text));
}

}  // namespace

// Chosen by status alone: 404, 500 or an unfollowed 302 all get the general text.
std::string_view WorkspaceStatusText(int status) {
  switch (status) {
    case 401:
      return "Sign in to Varnoc AI again to use your workspace";
    case 403:
      return "Workspace access is unavailable. Sign in again to review the requested permissions";
    case 409:
      return "This item changed or the action already started. Refresh before trying again";
    case 422:
      return "Check the entered values and enabled tools, then try again";
    default:
      return "Varnoc AI could not complete this workspace request";
  }
}

// Each outcome comes back as a WorkspaceAnswer, with local failures given an HTTP status of their
// own. The caller names the account it is showing as subject and account id, such as "42|acct_7".
WorkspaceAnswer Session::WorkspaceJSON(const platform::Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view account_key,
                                       std::string_view body, std::string_view idempotency_key) {
  // Checked before AccessToken, so a malformed path cannot cause a refresh. A "#" would start a
  // fragment and cut off what follows it.
  if (!path.starts_with(kWorkspacePrefix) || path.find_first_of("\\#") != std::string_view::npos) {
    return Refusal(400, "invalid Varnoc AI workspace request");
  }
  platform::Result<std::string> token = AccessToken(ctx);
  if (!token.ok()) return Refusal(401, token.error());

  std::string active_key;
  std::string account_id;
  // AccessToken has released the lock by now, so a switch may have come in between. Comparing the
  // tokens under the lock keeps one account's token from going out with another's id.
  bool token_current = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_id_.empty() && !tokens_.access_token.empty()) {
      active_key = tokens_.subject + "|" + active_id_;
      account_id = active_id_;
      token_current = tokens_.access_token == *token;
    }
  }
  // If the page shows "42|a" while b is active, the key is "42|b" and the request stops here,
  // before anything is sent.
  if (account_key.empty() || account_key != active_key || !token_current) {
    return Refusal(409, "the active account changed; reload this workspace");
  }

  platform::Result<platform::Url> address =
      platform::ParseUrl(trimTrailingSlashes(base_url_) + std::string(path));
  if (!address.ok()) return Refusal(400, "invalid Varnoc AI workspace address");
  platform::Result<platform::QueryValues> query = platform::ParseQuery(address->raw_query);
  if (!query.ok()) return Refusal(400, "invalid Varnoc AI workspace address");
  (*query)["account_id"] = {account_id};
  // The assignment above replaces any account_id in the caller's query, so the service sees the id
  // that was checked; the other parameters stay.
  address->raw_query = platform::EncodeQuery(*query);
  address->force_query = false;

  // Without a body nothing is sent; a POST, PATCH or DELETE still says
  // "Content-Length: 0", which servers expect of a method that may carry one.
  std::optional<std::string> content;
  if (!body.empty() || (method != "GET" && method != "HEAD")) content = std::string(body);
  platform::Result<platform::HttpRequest> request =
      platform::NewHttpRequest(method, address->String(), std::move(content));
  if (!request.ok()) return Refusal(400, request.error());
  request->headers.Set("Authorization", "Bearer " + *token);
  request->headers.Set("Accept", "application/json");
  request->headers.Set("Content-Type", "application/json");
  if (!idempotency_key.empty()) {
    request->headers.Set("Idempotency-Key", std::string(idempotency_key));
  }

  platform::Result<std::unique_ptr<platform::HttpResponse>> response =
      WorkspaceClient().Send(ctx, *request);
  if (!response.ok()) return Refusal(502, "Varnoc AI workspace is temporarily unavailable");
  platform::HttpResponse& answer = **response;
  std::string raw;
  // Reads one byte past the limit, to tell an answer of exactly the allowed size from a longer
  // one.
  platform::Error read = answer.ReadAtMost(kWorkspaceAnswerLimit + 1, &raw);
  answer.Close();
  if (!read.ok() || raw.size() > kWorkspaceAnswerLimit) {
    return Refusal(502, "Varnoc AI workspace response could not be read");
  }
  int status = answer.status();
  // A 204 has no body, and empty text would fail the JSON check below, so callers get an empty
  // object.
  if (status == 204)
    return WorkspaceAnswer{.json = "{}", .status = 204, .error = platform::Error()};
  // The service's own error body is dropped; its status is passed on with the fixed text.
  if (status < 200 || status > 299) return Refusal(status, WorkspaceStatusText(status));
  // A 200 with an HTML page or an empty body ends here as 502, so a successful answer's json can
  // be parsed.
  if (!platform::IsValidJson(raw)) {
    return Refusal(502, "Varnoc AI returned an unreadable workspace response");
  }
  return WorkspaceAnswer{.json = std::move(raw), .status = status, .error = platform::Error()};
}

}  // namespace auth
