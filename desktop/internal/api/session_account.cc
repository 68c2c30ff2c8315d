#include "desktop/internal/api/session_account.h"

namespace api {

namespace {

class SessionAccount : public Account, public WorkspaceAccount {
 public:
  explicit SessionAccount(std::shared_ptr<auth::Session> s) : s_(std::move(s)) {}

  platform::Result<std::vector<platform::Json>> Accounts() override { return s_->Accounts(); }
  platform::Status GetJSON(const platform::Context& ctx, std::string_view path,
                           platform::Json* out) override {
    return s_->GetJSON(ctx, path, out);
  }
  platform::Status GetJSONWithTokens(const platform::Context& ctx, const auth::Tokens& tokens,
                                     std::string_view path, platform::Json* out) override {
    return s_->GetJSONWithTokens(ctx, tokens, path, out);
  }
  platform::Result<auth::Tokens> PollDeviceGrant(const platform::Context& ctx,
                                                 std::string_view device_code) override {
    return s_->PollDeviceGrant(ctx, device_code);
  }
  platform::Result<platform::Json> Profile() override { return s_->Profile(); }
  platform::Status Save(const auth::Tokens& tokens) override { return s_->Save(tokens); }
  platform::Status SignOut() override { return s_->SignOut(); }
  bool SignedIn() override { return s_->SignedIn(); }
  platform::Result<auth::DeviceGrant> StartDeviceGrant(const platform::Context& ctx,
                                                       std::string_view scope) override {
    return s_->StartDeviceGrant(ctx, scope);
  }
  platform::Status Switch(std::string_view account_id) override { return s_->Switch(account_id); }
  std::string Where() override { return s_->Where(); }
  std::string StorageProblem() override { return s_->StorageProblem(); }
  std::string StorageProblemKind() override {
    return auth::StorageFaultName(s_->StorageProblemKind());
  }
  WorkspaceReply WorkspaceJSON(const platform::Context& ctx, std::string_view method,
                               std::string_view path, std::string_view account_key,
                               std::string_view body, std::string_view idempotency_key) override {
    auth::WorkspaceAnswer answer =
        s_->WorkspaceJSON(ctx, method, path, account_key, body, idempotency_key);
    return WorkspaceReply{
        .json = std::move(answer.json), .status = answer.status, .error = std::move(answer.error)};
  }

 private:
  std::shared_ptr<auth::Session> s_;
};

}  // namespace

std::shared_ptr<Account> AccountOf(std::shared_ptr<auth::Session> session) {
  return std::make_shared<SessionAccount>(std::move(session));
}

}  // namespace api
