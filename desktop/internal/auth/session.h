// Package auth: sign-in to the account service with the OAuth device
// grant, several stored accounts with one active, and the active access
// token for every gateway and account-service request.
//
//   std::shared_ptr<Store> store = NewStore(signInFilePath, {.secrets = secrets});
//   std::shared_ptr<Session> session = NewSession(store, auth_url);
//   llm::HTTPProviderOptions{.oauth = session, ...};   // the token source
//   server->WithAccount(api::AccountOf(session));     // the account routes
//
// A Session reads its Store on the first operation that needs the accounts,
// never at start; a failed read is reported to that one caller, and the
// session is then signed out until an account is saved (whose write
// replaces the unreadable file). It is made as a std::shared_ptr and shared
// by the gateway client, the local API and the scheduler.
//
// Threading: one mutex guards the tokens, the accounts, the active id and
// the change function. It is held across the whole of AccessToken (a token
// refresh and the write of the sign-in file included), so concurrent
// callers wait for one refresh instead of refreshing twice, and across every
// load and write of the store and the change function (which must not call
// back into the session). It is not held during GetJSON's and
// GetJSONWithTokens' requests, the device-grant requests or the
// revocations of SignOut.
//
// Signed in means that the active account has an access token. A token
// counts as expired from kEarlyRefresh before its expiry; AccessToken then
// refreshes it with the refresh token. A refresh the service refuses
// removes the account; one that fails otherwise (no answer, a 5xx, an
// unreadable answer, an answer without a token) keeps it: AccessToken then
// answers ErrNotSignedIn() and GetJSON ErrServiceUnreachable() for that
// call.
// Removing the active account (a refused refresh, a 401 answer, SignOut)
// makes the remaining account with the smallest id active, and removing the
// last one removes the sign-in file.
//
// Account-service requests go to the configured address without its
// trailing "/" characters followed by the path; those with a token do not
// follow redirects.
//
// Texts a caller can see, beside those of device_grant.h and
// session_file.h:
//   ErrNotSignedIn()                 "not signed in", unwrapped
//   "unknown account"                Switch to an id that is not stored
//   "building the request: <cause>", "reaching the gateway: <cause>",
//   "the gateway returned <status>", "reading the response: <cause>"
#ifndef VARNOC_DESKTOP_INTERNAL_AUTH_SESSION_H_
#define VARNOC_DESKTOP_INTERNAL_AUTH_SESSION_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/internal/auth/device_grant.h"
#include "desktop/internal/auth/errors.h"
#include "desktop/internal/auth/store.h"
#include "desktop/internal/auth/tokens.h"
#include "internal/llm/provider.h"
#include "platform/context.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/time.h"

namespace auth {

// How long SignOut waits for the revocations together.
inline constexpr std::chrono::seconds kRevokeLimit{5};

// The limits of one cloud workspace exchange.
inline constexpr std::chrono::seconds kWorkspaceTimeout{55};
inline constexpr size_t kWorkspaceAnswerLimit = 2 * 1024 * 1024;  // bytes

// The answer of WorkspaceJSON: the raw JSON and the status, or an error
// whose text is meant for the user, with the status to report.
struct WorkspaceAnswer {
  std::string json;
  int status = 0;
  platform::Error error;
};

struct SessionOptions {
  // The current time, for expiry checks; platform::Now when empty (tests
  // set it).
  std::function<platform::SysTime()> clock;
};

class Session : public llm::AccessTokenSource {
 public:
  // Use NewSession.
  Session(std::shared_ptr<Store> store, std::string base_url, SessionOptions options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sets the function that receives a copy of the active record (empty when
  // none) after each change, with the lock held.
  void OnChange(std::function<void(const Tokens&)> fn);

  // A copy of the active record when it has an access token, else
  // ErrNotSignedIn(); the expiry is not looked at.
  platform::Result<Tokens> Current();
  // True when Current succeeds (an expired token still counts).
  bool SignedIn();

  // The active access token, refreshed first when it has expired; a failed
  // write of the refreshed tokens is returned. ErrNotSignedIn() without an
  // active token, when it expired without a refresh token, or when the
  // refresh failed.
  platform::Result<std::string> AccessToken(const platform::Context& ctx) override;

  // Stores the record under its account id (else the active account's id,
  // else "legacy") and makes it active; a failed first read does not stop
  // it.
  platform::Status Save(const Tokens& tokens);
  // Forgets every account and removes the stored ones.
  platform::Status Clear();
  // The store's Where: "file at <path>", with kMemoryOnlyNote while the
  // tokens live only in memory.
  std::string Where();
  // The store's StorageProblem: why the sign-in cannot be kept, or empty.
  std::string StorageProblem();
  // The store's StorageProblemKind.
  StorageFault StorageProblemKind();

  // Sets "Authorization: Bearer <token>" from AccessToken; its error is
  // returned unchanged and the request left alone.
  platform::Status Authenticate(const platform::Context& ctx, platform::HttpRequest* request);

  // GETs `path` (beginning with "/") with the active token into `out`.
  // Status 200 decodes the body; 401 removes the account whose token was
  // sent, while its stored token is still that token, and gives
  // ErrNotSignedIn(); any other status gives "the gateway returned <n>".
  // A due refresh that got no usable answer gives ErrServiceUnreachable()
  // (the account is kept).
  platform::Status GetJSON(const platform::Context& ctx, std::string_view path,
                           platform::Json* out);
  // The same with the given record's access token (a new account before it
  // is saved); no lock, no refresh, and a 401 removes nothing. The
  // members "id", "organization_id" and "membership_id" that are numbers
  // but not integers of 64 bits arrive as strings of their text as sent
  // (the profile's ids keep their digits).
  platform::Status GetJSONWithTokens(const platform::Context& ctx, const Tokens& tokens,
                                     std::string_view path, platform::Json* out);

  // One request to the cloud workspace (session_workspace.cc) for the
  // account `account_key` ("<subject>|<account id>"), which must be the
  // active one. `path` begins "/app/v1/workspace/", perhaps with a query,
  // whose "account_id" is set to the active account's id; an empty `body`
  // sends no content. A 204 answers "{}"; another status outside 2xx, an
  // answer beyond kWorkspaceAnswerLimit or one that is not JSON answers an
  // error with a fixed text. Redirects are not followed; a 401 answer
  // removes no account. Texts:
  //   400 "invalid Varnoc AI workspace request" (path without the prefix, or
  //       with "\" or "#"), "invalid Varnoc AI workspace address"
  //   401 AccessToken's error     409 "the active account changed; reload
  //       this workspace"
  //   502 "Varnoc AI workspace is temporarily unavailable", "Varnoc AI
  //       workspace response could not be read", "Varnoc AI returned an
  //       unreadable workspace response"
  //   the service's status with the texts of WorkspaceStatusText
  WorkspaceAnswer WorkspaceJSON(const platform::Context& ctx, std::string_view method,
                                std::string_view path, std::string_view account_key,
                                std::string_view body, std::string_view idempotency_key);

  // One object per stored account {"id", "type", "name", "organizationId",
  // "email", "plan", "active"}: the active account first, then by id.
  platform::Result<std::vector<platform::Json>> Accounts();
  // Makes a stored account active and rewrites the file.
  platform::Status Switch(std::string_view account_id);
  // The in-memory active record's expiry (nothing before the first load).
  std::optional<platform::SysTime> ExpiresAt();

  // The device grant against the session's address (errors unchanged); the
  // polled tokens are not saved.
  platform::Result<DeviceGrant> StartDeviceGrant(const platform::Context& ctx,
                                                 std::string_view scope);
  platform::Result<Tokens> PollDeviceGrant(const platform::Context& ctx,
                                           std::string_view device_code);

  // The active account as the page shows it: "id" (the subject), "name",
  // "email", "plan" when not empty; "billingMode" and "creditBalanceUsd"
  // when the billing mode is not empty; always "accountId", "accountType",
  // "accountName", "organizationId".
  platform::Result<platform::Json> Profile();

  // Revokes the active account's tokens (within kRevokeLimit, results
  // ignored), removes the account and activates the next.
  platform::Status SignOut();

  // The account-service address as configured.
  const std::string& base_url() const { return base_url_; }

 private:
  // The active account's id and access token, refreshed when due.
  platform::Result<std::pair<std::string, std::string>> activeTokenLocked(
      const platform::Context& ctx);
  platform::Status loadLocked();
  platform::Status persistLocked(Tokens record);
  platform::Status saveVaultLocked();
  platform::Status clearStoreLocked();
  platform::Status removeActiveLocked();
  platform::Status removeAccountLocked(const std::string& id);
  void notifyLocked();
  platform::Result<Tokens> currentLocked();
  // One GET with `token`; `on_unauthorized` runs for a 401 answer.
  platform::Status getJSON(const platform::Context& ctx, std::string_view token,
                           std::string_view path, platform::Json* out,
                           const std::function<void()>& on_unauthorized,
                           bool keep_number_text = false);

  const std::shared_ptr<Store> store_;
  VaultStore* const vault_store_;  // the same object as store_, or null
  const std::string base_url_;
  const std::function<platform::SysTime()> clock_;

  std::mutex mu_;
  Tokens tokens_;                                 // guarded by mu_: the active record
  std::map<std::string, Tokens> accounts_;        // guarded by mu_
  std::string active_id_;                         // guarded by mu_
  bool loaded_ = false;                           // guarded by mu_
  std::function<void(const Tokens&)> on_change_;  // guarded by mu_
};

// The user's text for a workspace answer whose status lies outside 2xx.
std::string_view WorkspaceStatusText(int status);

// A session over `store` and the account-service address; reads nothing.
std::shared_ptr<Session> NewSession(std::shared_ptr<Store> store, std::string base_url,
                                    SessionOptions options = {});

}  // namespace auth

#endif  // VARNOC_DESKTOP_INTERNAL_AUTH_SESSION_H_
