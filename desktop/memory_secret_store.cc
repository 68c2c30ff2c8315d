/*
 * Keeps secrets in a mutex-guarded map with failures that can be switched on, and reads the API
 * key out of any SecretStore. A call checks its context first, then the general failure, then,
 * when it changes entries, the store failure. ReadStoredApiKey turns a failed lookup into a log
 * line and an empty key, and KeyringStayedShut sorts the error it hands back.
 */
#include "desktop/internal/auth/store.h"
#include "desktop/secret_store.h"

namespace desktop {

platform::Result<std::optional<std::string>> MemorySecretStore::Lookup(const platform::Context& ctx,
                                                                       const std::string& entry) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard<std::mutex> hold(mu_);
  if (failure_) return failure_;
  auto it = entries_.find(entry);
  // A missing entry is a success without a value, so callers can tell it from storage that failed.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

platform::Status MemorySecretStore::Store(const platform::Context& ctx, const std::string& entry,
                                          const std::string& secret) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard<std::mutex> hold(mu_);
  if (failure_) return failure_;
  if (store_failure_) return store_failure_;
  entries_[entry] = secret;
  return platform::OkStatus();
}

platform::Status MemorySecretStore::Remove(const platform::Context& ctx, const std::string& entry) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard<std::mutex> hold(mu_);
  if (failure_) return failure_;
  // The store failure stops removals too, while lookups keep answering.
  if (store_failure_) return store_failure_;
  entries_.erase(entry);
  return platform::OkStatus();
}

void MemorySecretStore::SetFailure(platform::Error err) {
  std::lock_guard<std::mutex> hold(mu_);
  failure_ = std::move(err);
}

void MemorySecretStore::SetStoreFailure(platform::Error err) {
  std::lock_guard<std::mutex> hold(mu_);
  store_failure_ = std::move(err);
}

std::string EntryLabel(const std::string& entry) {
  if (entry == kApiKeyEntry) return "Varnoc AI Desktop API key";
  return "Varnoc AI Desktop sign-in (" + entry + ")";
}

std::string ReadStoredApiKey(SecretStore& secrets, const LogFunc& log, platform::Error* failure) {
  // The limit is 120 + 3 * 5 = 135 seconds.
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), kSecretLookupLimit);
  platform::Result<std::optional<std::string>> key = secrets.Lookup(ctx, kApiKeyEntry);
  cancel();
  if (!key.ok()) {
    std::string line = "secrets: protected storage is unavailable: " + key.error().text();
    LogTo(log, line);
    // Set only on failure; since "" also means no key, this is how a caller tells the two apart.
    if (failure != nullptr) *failure = key.error();
    return "";
  }
  return key->value_or("");
}

bool KeyringStayedShut(const platform::Error& err) {
  const auth::StorageFault* fault = err.Find<auth::StorageFault>();
  return fault != nullptr &&
         (*fault == auth::StorageFault::kLocked || *fault == auth::StorageFault::kRefused);
}

}  // namespace desktop
