/*
 * Lets the sign-in code keep its tokens in the program's SecretStore. The TokenSecrets calls carry
 * no context, so each one makes its own with a time limit, and a locked keyring cannot hold up
 * sign-in without end if the store honours it.
 */
#include "desktop/sign_in_secrets.h"

namespace desktop {

namespace {

class SecretStoreTokens : public auth::TokenSecrets {
 public:
  explicit SecretStoreTokens(std::shared_ptr<SecretStore> secrets) : secrets_(std::move(secrets)) {}

  platform::Result<std::optional<std::string>> Lookup(const std::string& entry) override {
    // Reading has its own limit, separate from the one Put and Remove share.
    auto [ctx, cancel] =
        platform::Context::WithTimeout(platform::Context::Background(), kSecretLookupLimit);
    platform::Result<std::optional<std::string>> got = secrets_->Lookup(ctx, entry);
    // Called once the result is held, to release the context's timer early.
    cancel();
    return got;
  }

  platform::Status Put(const std::string& entry, const std::string& secret) override {
    auto [ctx, cancel] =
        platform::Context::WithTimeout(platform::Context::Background(), kSecretStoreTimeout);
    platform::Status s = secrets_->Store(ctx, entry, secret);
    cancel();
    return s;
  }

  platform::Status Remove(const std::string& entry) override {
    auto [ctx, cancel] =
        platform::Context::WithTimeout(platform::Context::Background(), kSecretStoreTimeout);
    platform::Status s = secrets_->Remove(ctx, entry);
    cancel();
    return s;
  }

 private:
  std::shared_ptr<SecretStore> secrets_;
};

}  // namespace

std::shared_ptr<auth::TokenSecrets> SignInSecrets(std::shared_ptr<SecretStore> secrets) {
  // No store gives no adapter, so callers must check for null.
  if (secrets == nullptr) return nullptr;
  return std::make_shared<SecretStoreTokens>(std::move(secrets));
}

}  // namespace desktop
