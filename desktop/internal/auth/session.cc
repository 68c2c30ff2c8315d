/*
 * Keeps the accounts in memory and writes changes through to the Store. Methods ending in Locked
 * expect mu_ to be held already, since the mutex is not recursive. loadLocked fills accounts_,
 * active_id_ and tokens_ on first need; later changes update these members first, because
 * saveVaultLocked writes out whatever they hold. tokens_ duplicates the active entry of accounts_,
 * so a change to one must reach the other. The change function is told after the store has been
 * dealt with.
 */
#include "desktop/internal/auth/session.h"

namespace auth {

using platform::Result;
using platform::Status;

// The cast reads store_, not the parameter, which has been moved from by then; this relies on
// store_ being declared before vault_store_. A null result selects the single-record paths below.
Session::Session(std::shared_ptr<Store> store, std::string base_url, SessionOptions options)
    : store_(std::move(store)),
      vault_store_(dynamic_cast<VaultStore*>(store_.get())),
      base_url_(std::move(base_url)),
      clock_(options.clock ? std::move(options.clock)
                           : std::function<platform::SysTime()>([] { return platform::Now(); })) {}

std::shared_ptr<Session> NewSession(std::shared_ptr<Store> store, std::string base_url,
                                    SessionOptions options) {
  return std::make_shared<Session>(std::move(store), std::move(base_url), std::move(options));
}

void Session::OnChange(std::function<void(const Tokens&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_change_ = std::move(fn);
}

Status Session::loadLocked() {
  if (loaded_) return platform::OkStatus();
  // Set first: a failed read is reported once, and the session then stays
  // signed out until a save replaces the unreadable file.
  loaded_ = true;
  if (vault_store_ != nullptr) {
    Result<Vault> vault = vault_store_->LoadVault();
    if (!vault.ok()) {
      if (vault.error().Is(ErrNotSignedIn())) return platform::OkStatus();
      return vault.error();
    }
    accounts_ = std::move(vault->accounts);
    active_id_ = vault->active_id;
    // An active id without a matching account leaves tokens_ empty, which currentLocked and
    // activeTokenLocked answer with ErrNotSignedIn().
    auto it = accounts_.find(active_id_);
    tokens_ = it != accounts_.end() ? it->second : Tokens();
    return platform::OkStatus();
  }
  Result<Tokens> record = store_->Load();
  if (!record.ok()) {
    if (record.error().Is(ErrNotSignedIn())) return platform::OkStatus();
    return record.error();
  }
  // A record without an account id gets the same fallback key as in persistLocked, so a later save
  // without an id replaces this entry instead of adding a second one.
  active_id_ = record->account_id.empty() ? "legacy" : record->account_id;
  tokens_ = *record;
  accounts_ = {{active_id_, *record}};
  return platform::OkStatus();
}

Status Session::saveVaultLocked() {
  if (vault_store_ != nullptr) {
    Vault vault;
    vault.active_id = active_id_;
    vault.accounts = accounts_;
    return vault_store_->SaveVault(vault);
  }
  // A single-record store receives just the active record; with no account active there is nothing
  // to write, so it is cleared.
  if (active_id_.empty()) return store_->Clear();
  return store_->Save(tokens_);
}

Status Session::clearStoreLocked() {
  if (vault_store_ != nullptr) return vault_store_->ClearVault();
  return store_->Clear();
}

Status Session::persistLocked(Tokens record) {
  // With "7" active, a record for "9" is added and becomes active, while one without an id
  // replaces "7". With nothing active, the latter goes under "legacy".
  std::string id = !record.account_id.empty() ? record.account_id
                   : !active_id_.empty()      ? active_id_
                                              : "legacy";
  record.account_id = id;
  accounts_[id] = record;
  active_id_ = id;
  tokens_ = record;
  if (Status s = saveVaultLocked(); !s.ok()) return s;
  loaded_ = true;
  notifyLocked();
  return platform::OkStatus();
}

// The map is ordered by id, so begin() is the smallest: removing "b" from "a", "b" and "c" makes
// "a" active. Notifying is left to the caller.
Status Session::removeActiveLocked() {
  if (!active_id_.empty()) accounts_.erase(active_id_);
  active_id_.clear();
  tokens_ = Tokens();
  if (accounts_.empty()) return clearStoreLocked();
  active_id_ = accounts_.begin()->first;
  tokens_ = accounts_.begin()->second;
  return saveVaultLocked();
}

// Removing an account that is not active leaves active_id_ and tokens_ as they are.
Status Session::removeAccountLocked(const std::string& id) {
  if (id == active_id_) return removeActiveLocked();
  accounts_.erase(id);
  if (accounts_.empty()) return clearStoreLocked();
  return saveVaultLocked();
}

void Session::notifyLocked() {
  if (on_change_) on_change_(tokens_);
}

Result<Tokens> Session::currentLocked() {
  if (Status s = loadLocked(); !s.ok()) return s.error();
  if (active_id_.empty() || tokens_.access_token.empty()) return ErrNotSignedIn();
  return tokens_;
}

Result<Tokens> Session::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  return currentLocked();
}

bool Session::SignedIn() { return Current().ok(); }

Result<std::pair<std::string, std::string>> Session::activeTokenLocked(
    const platform::Context& ctx) {
  if (Status s = loadLocked(); !s.ok()) return s.error();
  if (active_id_.empty() || tokens_.access_token.empty()) return ErrNotSignedIn();
  if (!tokens_.Expired(clock_())) return std::pair{active_id_, tokens_.access_token};
  if (tokens_.refresh_token.empty()) return ErrNotSignedIn();
  Result<Tokens> fresh = Refresh(ctx, base_url_, tokens_.refresh_token);
  if (!fresh.ok()) {
    // Only a refusal of the service ends the sign-in; without an answer the
    // account stays for the next attempt.
    if (RefreshRefused(fresh.error())) {
      (void)removeActiveLocked();
      // By now tokens_ is the next account's record, or empty. This call still fails even if
      // another account took over; the next call uses that account's token.
      notifyLocked();
      return ErrNotSignedIn();
    }
    return ErrServiceUnreachable();
  }
  Tokens record = fresh->WithIdentityOf(tokens_);
  // Pins the refreshed record to the entry it came from, so persistLocked cannot file it under
  // another id. That call also replaces tokens_, which is why the return below yields the new
  // token.
  record.account_id = active_id_;
  if (Status s = persistLocked(record); !s.ok()) return s.error();
  return std::pair{active_id_, tokens_.access_token};
}

Result<std::string> Session::AccessToken(const platform::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<std::pair<std::string, std::string>> active = activeTokenLocked(ctx);
  if (!active.ok()) {
    // The gateway client needs no reason: without a token it falls back to
    // the API key.
    if (active.error().Is(ErrServiceUnreachable())) return ErrNotSignedIn();
    return active.error();
  }
  return active->second;
}

// Loads first so that accounts already stored are in accounts_ and survive the rewrite of the
// whole vault.
Status Session::Save(const Tokens& tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  (void)loadLocked();
  return persistLocked(tokens);
}

// Needs no load, since every account is dropped anyway; an unreadable file therefore does not get
// in the way.
Status Session::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_ = Tokens();
  accounts_.clear();
  active_id_.clear();
  if (Status s = clearStoreLocked(); !s.ok()) return s;
  notifyLocked();
  return platform::OkStatus();
}

// store_ is set once in the constructor, so this and the next two calls reach it without mu_ and
// do not wait for a token refresh.
std::string Session::Where() { return store_->Where(); }

std::string Session::StorageProblem() { return store_->StorageProblem(); }

StorageFault Session::StorageProblemKind() { return store_->StorageProblemKind(); }

Status Session::Switch(std::string_view account_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status s = loadLocked(); !s.ok()) return s;
  // The lookup comes before any change, so an unknown id leaves the active account and the store
  // untouched.
  auto it = accounts_.find(std::string(account_id));
  if (it == accounts_.end()) return platform::Error::New("unknown account");
  active_id_ = it->first;
  tokens_ = it->second;
  if (Status s = saveVaultLocked(); !s.ok()) return s;
  notifyLocked();
  return platform::OkStatus();
}

// Does not call loadLocked, so asking for the expiry never causes a read of the store.
std::optional<platform::SysTime> Session::ExpiresAt() {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_.expires_at;
}

}  // namespace auth
