// The account routes: sign-in with the device grant, the stored accounts,
// sign-out and the account's usage. The sign-in session does the work; the
// routes add the default scope, the grant's waiting states as plain
// answers, the profile that gives a new account its identity, and the
// refusal to change accounts while work runs.
#include <fmt/format.h>

#include "desktop/internal/api/account_profile.h"
#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/query.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/auth/device_grant.h"
#include "desktop/internal/auth/errors.h"
#include "desktop/internal/auth/tokens.h"
#include "platform/json_fields.h"
#include "platform/url.h"

namespace api {

using platform::Json;
using platform::ResponseWriter;
using platform::ServerRequest;
using platform::Status;

bool Server::hasActiveTurns() {
  std::lock_guard<std::mutex> lock(mu_);
  return !turns_.empty() || local_running_;
}

void Server::authStatus(ResponseWriter& w, ServerRequest& r) {
  Json status = Json::object();
  if (acct_ == nullptr) {
    status["signedIn"] = false;
    status["storage"] = "none";
    writeJSON(w, 200, status);
    return;
  }
  status["signedIn"] = acct_->SignedIn();
  std::string storage = acct_->Where();
  if (platform::Result<std::vector<Json>> accounts = acct_->Accounts(); accounts.ok()) {
    status["accounts"] = Json::array();
    for (Json& a : *accounts) status["accounts"].push_back(std::move(a));
  }
  if (platform::Result<Json> profile = acct_->Profile(); profile.ok()) {
    status["account"] = std::move(*profile);
  }
  // Asked last: reading the accounts is what finds a failing storage.
  if (std::string problem = acct_->StorageProblem(); !problem.empty()) {
    status["storageProblem"] = problem;
    std::string kind = acct_->StorageProblemKind();
    status["storageProblemKind"] = kind;
    // A keyring that stayed locked, or whose unlock was refused, keeps
    // nothing of a sign-in beyond this run: no storage is named.
    if (kind == "locked" || kind == "refused") storage.clear();
  }
  status["storage"] = storage;
  writeJSON(w, 200, status);
}

void Server::authDeviceStart(ResponseWriter& w, ServerRequest& r) {
  if (acct_ == nullptr) {
    writeError(w, 503, kNoAccountText);
    return;
  }
  std::string scope;
  // A body that cannot be read counts as one without a scope.
  (void)decodeBodyWith(
      r, [&scope](const Json& v) { return platform::ReadString(v, "scope", &scope); });
  if (scope.empty()) scope = kDefaultScope;
  platform::Result<auth::DeviceGrant> grant = acct_->StartDeviceGrant(r.context, scope);
  if (!grant.ok()) {
    writeError(w, 502, grant.error());
    return;
  }
  writeJSON(w, 200, *grant);
}

void Server::authDevicePoll(ResponseWriter& w, ServerRequest& r) {
  if (acct_ == nullptr) {
    writeError(w, 503, kNoAccountText);
    return;
  }
  std::string code;
  if (Status s = decodeBodyWith(r,
                                [&code](const Json& v) {
                                  if (Status o = platform::RequireObject(v, "a poll request");
                                      !o.ok()) {
                                    return o;
                                  }
                                  return platform::ReadString(v, "deviceCode", &code);
                                });
      !s.ok()) {
    writeError(w, 400, s.error());
    return;
  }
  if (code.empty()) {
    writeError(w, 400, "a deviceCode is required");
    return;
  }
  platform::Result<auth::Tokens> tokens = acct_->PollDeviceGrant(r.context, code);
  if (!tokens.ok()) {
    const platform::Error& err = tokens.error();
    const char* state = err.Is(auth::ErrAuthorizationPending()) ? "pending"
                        : err.Is(auth::ErrSlowDown())           ? "slow_down"
                        : err.Is(auth::ErrAccessDenied())       ? "denied"
                                                                : nullptr;
    if (state == nullptr) {
      writeError(w, 502, err);
    } else {
      writeRawJSON(w, 200, fmt::format("{{\"state\":\"{}\"}}", state));
    }
    return;
  }
  if (Status s = fetchProfileInto(r.context, &*tokens); !s.ok()) {
    writeError(w, 502, platform::Wrapf(s.error(), "verifying the selected account"));
    return;
  }
  if (Status s = acct_->Save(*tokens); !s.ok()) {
    writeError(w, 500, s.error());
    return;
  }
  writeRawJSON(w, 200, "{\"state\":\"approved\"}");
}

Status Server::fetchProfileInto(const platform::Context& ctx, auth::Tokens* tokens) {
  Json profile;
  if (Status s = acct_->GetJSONWithTokens(ctx, *tokens, "/app/v1/me", &profile); !s.ok()) {
    return s;
  }
  if (Status s = fillProfile(profile, tokens); !s.ok()) {
    return platform::Wrapf(s.error(), "reading the response");
  }
  return platform::OkStatus();
}

void Server::authSwitch(ResponseWriter& w, ServerRequest& r) {
  if (acct_ == nullptr) {
    writeError(w, 503, kNoAccountText);
    return;
  }
  if (hasActiveTurns()) {
    writeError(w, 409, "finish or stop the active run before switching accounts");
    return;
  }
  std::string id;
  Status s =
      decodeBodyWith(r, [&id](const Json& v) { return platform::ReadString(v, "accountId", &id); });
  if (!s.ok() || id.empty()) {
    writeError(w, 400, "an accountId is required");
    return;
  }
  if (Status switched = acct_->Switch(id); !switched.ok()) {
    writeError(w, 404, switched.error());
    return;
  }
  writeOK(w);
}

void Server::authLogout(ResponseWriter& w, ServerRequest& r) {
  if (acct_ == nullptr) {
    writeOK(w);
    return;
  }
  if (hasActiveTurns()) {
    writeError(w, 409, "finish or stop the active run before removing this account");
    return;
  }
  if (Status s = acct_->SignOut(); !s.ok()) {
    writeError(w, 500, s.error());
    return;
  }
  writeOK(w);
}

void Server::accountUsage(ResponseWriter& w, ServerRequest& r) {
  proxyAccount(w, r, "/app/v1/usage/windows");
}

void Server::accountUsageDaily(ResponseWriter& w, ServerRequest& r) {
  // A malformed pair elsewhere in the query does not hide "days".
  std::string days = queryValue(r.raw_query, "days").value_or("");
  if (days.empty()) days = "365";
  proxyAccount(w, r, "/app/v1/usage/daily?days=" + platform::QueryEscape(days));
}

void Server::proxyAccount(ResponseWriter& w, ServerRequest& r, const std::string& path) {
  if (acct_ == nullptr) {
    writeError(w, 503, kNoAccountText);
    return;
  }
  Json answer;
  if (Status s = acct_->GetJSON(r.context, path, &answer); !s.ok()) {
    if (s.error().Is(auth::ErrServiceUnreachable())) {
      // The account is kept: the page must not say it was removed.
      writeError(w, 503, s.error());
    } else if (s.error().Is(auth::ErrNotSignedIn())) {
      writeError(w, 401, "not signed in");
    } else {
      writeError(w, 502, s.error());
    }
    return;
  }
  writeJSON(w, 200, answer);
}

}  // namespace api
