// What the local API needs of the sign-in session and of the cloud
// workspace.
//
// The server keeps one Account (the sign-in session, shared with the gateway
// client, which uses the same session as its token source) and asks it at
// every call, with dynamic_cast, whether it also offers WorkspaceAccount:
//
//   if (auto* ws = dynamic_cast<WorkspaceAccount*>(account.get())) ...
//
// The records Tokens and DeviceGrant belong to the sign-in package (auth);
// code that calls the operations that take or give them includes its
// headers. Implementations are safe for concurrent use.
#ifndef VARNOC_DESKTOP_INTERNAL_API_ACCOUNT_H_
#define VARNOC_DESKTOP_INTERNAL_API_ACCOUNT_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/result.h"

namespace auth {
struct Tokens;
struct DeviceGrant;
}  // namespace auth

namespace api {

class Account {
 public:
  virtual ~Account() = default;

  // The stored accounts, each a string-keyed object.
  virtual platform::Result<std::vector<platform::Json>> Accounts() = 0;
  // GETs an account-service path with the active account's token into `out`.
  virtual platform::Status GetJSON(const platform::Context& ctx, std::string_view path,
                                   platform::Json* out) = 0;
  // The same with the given tokens (a new account before it is saved); the
  // profile's number ids arrive as the text sent when they are not
  // integers of 64 bits.
  virtual platform::Status GetJSONWithTokens(const platform::Context& ctx,
                                             const auth::Tokens& tokens, std::string_view path,
                                             platform::Json* out) = 0;
  // Polls the device grant once.
  virtual platform::Result<auth::Tokens> PollDeviceGrant(const platform::Context& ctx,
                                                         std::string_view device_code) = 0;
  // The active account's profile, a string-keyed object.
  virtual platform::Result<platform::Json> Profile() = 0;
  // Stores an account and makes it the active one.
  virtual platform::Status Save(const auth::Tokens& tokens) = 0;
  // Signs the active account out.
  virtual platform::Status SignOut() = 0;
  // True while an account is active.
  virtual bool SignedIn() = 0;
  // Starts a device grant with the given scope.
  virtual platform::Result<auth::DeviceGrant> StartDeviceGrant(const platform::Context& ctx,
                                                               std::string_view scope) = 0;
  // Makes the stored account `account_id` the active one.
  virtual platform::Status Switch(std::string_view account_id) = 0;
  // Where the sign-in is kept, for the user.
  virtual std::string Where() = 0;
  // Why the sign-in could not be kept (the protected storage failed), for
  // the user; empty while it is kept.
  virtual std::string StorageProblem() { return ""; }
  // Its kind: "locked", "missing", "refused" or "other".
  virtual std::string StorageProblemKind() { return "other"; }
};

// The answer of one cloud workspace request: the raw JSON of the answer and
// the HTTP status, or an error that carries the status the proxy answers
// with.
struct WorkspaceReply {
  std::string json;
  int status = 0;
  platform::Error error;
};

// The one call through which every cloud workspace request goes: it checks
// that `account_key` names the account active now, adds the account and the
// token, and bounds time and size.
class WorkspaceAccount {
 public:
  virtual ~WorkspaceAccount() = default;

  virtual WorkspaceReply WorkspaceJSON(const platform::Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view account_key,
                                       std::string_view body, std::string_view idempotency_key) = 0;
};

// The cloud workspace operations the turn runner's cloud tools use; the
// server offers them. Each answers raw JSON or an error whose text the cloud
// tools show to the model.
class CloudToolClient {
 public:
  virtual ~CloudToolClient() = default;

  virtual platform::Result<std::string> CallWorkspaceTool(
      const platform::Context& ctx, std::string_view project_id, std::string_view account_key,
      const std::vector<std::string>& connection_ids, std::string_view tool_name,
      std::string_view arguments, std::string_view idempotency_key, bool scheduled,
      const std::vector<std::string>& tool_names) = 0;
  virtual platform::Result<std::string> WorkspaceRequest(
      const platform::Context& ctx, std::string_view method, std::string_view path,
      std::string_view account_key, std::string_view body, std::string_view idempotency_key) = 0;
  virtual platform::Result<std::string> WorkspaceTools(
      const platform::Context& ctx, std::string_view project_id, std::string_view account_key,
      const std::vector<std::string>& connection_ids, bool scheduled,
      const std::vector<std::string>& tool_names) = 0;
};

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_ACCOUNT_H_
