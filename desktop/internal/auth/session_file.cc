/*
 * Turns a vault of accounts into JSON and back, and keeps it in one file with the token values
 * held elsewhere. Saving hands each token to memory and the protected storage and writes the file
 * from a copy with blank tokens; loading decodes the file and fills the blanks again. The vault
 * methods take mu_ and the helpers ending in Locked expect it held. Two flags steer later calls:
 * memory_only_, once set, stays set and stops use of the storage, and backup_pending_, set by a
 * load that could not read everything, makes the next save or clear copy the file first.
 */
#include "desktop/internal/auth/session_file.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "desktop/internal/auth/errors.h"
#include "platform/files.h"
#include "platform/json_fields.h"
#include "platform/log.h"
#include "platform/time.h"

namespace auth {

using platform::Json;
using platform::Result;
using platform::Status;

// Leaves out an empty active_id but writes "accounts" even when there are none, so an empty vault
// of version 2 gives {"version":2,"accounts":{}}. Tokens are written as given, so SaveVault blanks
// them first.
std::string EncodeVault(const Vault& vault) {
  platform::JsonWriter json;
  json.BeginObject();
  json.Key("version").Int(vault.version);
  if (!vault.active_id.empty()) json.Key("active_id").String(vault.active_id);
  json.Key("accounts").BeginObject();
  for (const auto& [id, tokens] : vault.accounts) {
    json.Key(id);
    WriteJson(json, tokens);
  }
  json.EndObject();
  json.EndObject();
  return json.Take();
}

namespace {

// The vault form, or nothing when the content is not one (no "version" of
// 2 or more). A record that cannot be read is left out and reported in
// `unreadable`; the others stay.
std::optional<Result<Vault>> decodeVaultForm(const Json& value,
                                             std::vector<UnreadableRecord>* unreadable) {
  if (!value.is_object()) return std::nullopt;
  int64_t version = 0;
  // A failed read and a version below 2 both mean the older form, which DecodeVault then tries as
  // a single record.
  if (!platform::ReadInt(value, "version", &version).ok() || version < 2) return std::nullopt;
  Vault vault;
  vault.version = version;
  // From here on the content counts as a vault, so a failure is returned as an error inside the
  // optional. Returning nullopt would let DecodeVault read a broken vault as a bare record.
  if (Status s = platform::ReadString(value, "active_id", &vault.active_id); !s.ok()) {
    return Result<Vault>(s.error());
  }
  if (const Json* accounts = platform::Member(value, "accounts")) {
    if (Status s = platform::RequireObject(*accounts, "the accounts"); !s.ok()) {
      return Result<Vault>(s.error());
    }
    for (auto it = accounts->begin(); it != accounts->end(); ++it) {
      Result<Tokens> tokens = ReadTokens(it.value());
      if (!tokens.ok()) {
        // The id comes from the map key, since the record itself gave no usable fields.
        if (unreadable != nullptr) unreadable->push_back({it.key(), tokens.error().text()});
        continue;
      }
      vault.accounts[it.key()] = std::move(*tokens);
    }
  }
  return Result<Vault>(std::move(vault));
}

}  // namespace

Result<Vault> DecodeVault(std::string_view content, std::vector<UnreadableRecord>* unreadable) {
  Result<Json> parsed = platform::ParseJson(content);
  if (!parsed.ok()) return parsed.error();
  // An empty optional falls through to the single-record form: {"version":1,"access_token":"a"}
  // ends up as one active account named "legacy".
  if (std::optional<Result<Vault>> vault = decodeVaultForm(*parsed, unreadable)) {
    return std::move(*vault);
  }
  Result<Tokens> record = ReadTokens(*parsed);
  if (!record.ok()) return record.error();
  Vault vault;
  // The id is taken before the record is moved from on the next line. The record's own account_id
  // stays empty when it was empty.
  vault.active_id = record->account_id.empty() ? "legacy" : record->account_id;
  vault.accounts[vault.active_id] = std::move(*record);
  return vault;
}

namespace {

// For id "personal" and "access_token" this gives "sign-in/personal/access_token". Tokens already
// stored are found by this exact form, so a change to it would lose them.
std::string secretEntry(const std::string& id, std::string_view which) {
  return "sign-in/" + id + "/" + std::string(which);
}

// One object behind both interfaces. Clear, Load and Save go through the vault methods and take no
// lock themselves, because mu_ is not recursive and locking it twice would hang.
class FileStore : public Store, public VaultStore {
 public:
  FileStore(std::string path, FileStoreOptions options)
      : path_(std::move(path)), options_(std::move(options)) {}

  Status Clear() override { return ClearVault(); }

  // An active id without a matching account counts as not signed in, the same as a missing file.
  Result<Tokens> Load() override {
    Result<Vault> vault = LoadVault();
    if (!vault.ok()) return vault.error();
    auto it = vault->accounts.find(vault->active_id);
    if (it == vault->accounts.end()) return ErrNotSignedIn();
    return it->second;
  }

  // Replaces the whole vault by this one account. SaveVault then also forgets the secrets of other
  // accounts this store knew of.
  Status Save(const Tokens& tokens) override {
    Vault vault;
    vault.active_id = tokens.account_id.empty() ? "legacy" : tokens.account_id;
    vault.accounts[vault.active_id] = tokens;
    return SaveVault(vault);
  }

  std::string Where() override {
    std::lock_guard<std::mutex> lock(mu_);
    probeLocked();
    // probeLocked does nothing when no storage was given, so the switch to memory is made here;
    // false keeps problem_ empty.
    if (options_.secrets == nullptr) useMemoryLocked("none is configured", false);
    std::string where = "file at " + path_;
    if (memory_only_) where += kMemoryOnlyNote;
    return where;
  }

  std::string StorageProblem() override {
    std::lock_guard<std::mutex> lock(mu_);
    probeLocked();
    return problem_;
  }

  // Does not probe, unlike StorageProblem, so it gives kOther until some other call has met a
  // failure.
  StorageFault StorageProblemKind() override {
    std::lock_guard<std::mutex> lock(mu_);
    return problem_kind_;
  }

  void StorageFailed(const platform::Error& err) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (options_.secrets != nullptr) useMemoryLocked(err);
  }

  Status ClearVault() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Gathers ids from this store's own record and from the file, so that a store that never
    // loaded the file still removes the secrets of its readable accounts.
    std::set<std::string> ids = stored_ids_;
    if (Result<std::string> content = platform::ReadFile(path_); content.ok()) {
      if (Result<Vault> vault = DecodeVault(*content); vault.ok()) {
        for (const auto& [id, tokens] : vault->accounts) ids.insert(id);
      }
    }
    // The copy must come before the unlink. If it fails, the file and its secrets are both left in
    // place.
    if (Status s = backupLocked(); !s.ok()) return platform::Wrapf(s.error(), "clearing the session");
    // ENOENT counts as success, so clearing twice works. Secrets go only after the file is gone.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return platform::Wrapf(platform::PathError("remove", path_, errno), "clearing the session");
    }
    for (const std::string& id : ids) forgetSecretsLocked(id);
    stored_ids_.clear();
    return platform::OkStatus();
  }

  Result<Vault> LoadVault() override {
    std::lock_guard<std::mutex> lock(mu_);
    Result<std::string> content = platform::ReadFile(path_);
    if (!content.ok()) {
      if (platform::IsNotExist(content.error())) return ErrNotSignedIn();
      return platform::Wrapf(content.error(), "reading the session");
    }
    std::vector<UnreadableRecord> unreadable;
    Result<Vault> vault = DecodeVault(*content, &unreadable);
    if (!vault.ok()) {
      // Remembers that the content was not understood, so the next save or clear copies it before
      // it is lost.
      backup_pending_ = true;
      return platform::Wrapf(vault.error(), "parsing the session");
    }
    for (const UnreadableRecord& bad : unreadable) {
      backup_pending_ = true;
      logLocked(fmt::format(
          "sign-in: the account \"{}\" in {} cannot be read ({}); it is left out, its keyring "
          "entries stay, and the file is copied beside it before it is next written",
          bad.id, path_, bad.cause));
    }
    // Files of the older form or of a higher version are reported as 2, the version SaveVault
    // writes.
    vault->version = 2;
    for (auto& [id, tokens] : vault->accounts) {
      // Unreadable records are not in the vault, so their ids are not added here, and the next
      // SaveVault does not take them for dropped accounts and remove their secrets.
      stored_ids_.insert(id);
      fillLocked(secretEntry(id, "access_token"), &tokens.access_token);
      fillLocked(secretEntry(id, "refresh_token"), &tokens.refresh_token);
    }
    return vault;
  }

  Status SaveVault(const Vault& given) override {
    std::lock_guard<std::mutex> lock(mu_);
    Vault bare = given;
    bare.version = 2;
    for (auto& [id, tokens] : bare.accounts) {
      // Each token is handed over before it is blanked in the copy; the file below is encoded from
      // that copy, never from `given`.
      keepLocked(secretEntry(id, "access_token"), tokens.access_token);
      keepLocked(secretEntry(id, "refresh_token"), tokens.refresh_token);
      tokens.access_token.clear();
      tokens.refresh_token.clear();
    }
    if (Status s = platform::MakeDirs(platform::DirName(path_), 0700); !s.ok()) {
      return platform::Wrapf(s.error(), "creating the session directory");
    }
    if (Status s = backupLocked(); !s.ok()) return platform::Wrapf(s.error(), "writing the session");
    if (Status s = platform::WriteFileAtomic(path_, EncodeVault(bare), 0600, ".session-*.tmp");
        !s.ok()) {
      return platform::Wrapf(s.error(), "writing the session");
    }
    // Accounts known before but absent from the new vault lose their secrets. This waits until the
    // new file is in place, since a failed write leaves the old file still naming them.
    for (const std::string& id : stored_ids_) {
      if (bare.accounts.count(id) == 0) forgetSecretsLocked(id);
    }
    stored_ids_.clear();
    for (const auto& [id, tokens] : bare.accounts) stored_ids_.insert(id);
    return platform::OkStatus();
  }

 private:
  bool secretsUsableLocked() const { return options_.secrets != nullptr && !memory_only_; }

  // Called with mu_ held, so the log function must not call back into this store.
  void logLocked(const std::string& line) {
    if (options_.log) {
      options_.log(line);
    } else {
      platform::LogLine(line);
    }
  }

  // Before the first write over a file that was read only in part (or not
  // at all), copies it beside itself: "<path>.<UTC time>.bak", mode 0600.
  Status backupLocked() {
    if (!backup_pending_) return platform::OkStatus();
    Result<std::string> content = platform::ReadFile(path_);
    if (!content.ok()) {
      // A file that has gone needs no copy. Any other read failure stops the caller's write and
      // leaves the flag set.
      if (!platform::IsNotExist(content.error())) {
        return platform::Wrapf(content.error(), "copying the unreadable file");
      }
      backup_pending_ = false;
      return platform::OkStatus();
    }
    std::string stamp = platform::FormatRFC3339UTC(platform::Now());
    // Drops the dashes and colons from the file name: 2030-01-02T02:04:05Z becomes
    // 20300102T020405Z.
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    std::string copy = path_ + "." + stamp + ".bak";
    if (Status s = platform::WriteFileAtomic(copy, *content, 0600, ".session-*.tmp"); !s.ok()) {
      return platform::Wrapf(s.error(), "copying the unreadable file");
    }
    // Cleared only once the copy exists, so a failed copy is tried again at the next write.
    backup_pending_ = false;
    logLocked(fmt::format("sign-in: copied {} to {} before replacing it", path_, copy));
    return platform::OkStatus();
  }

  // Asks the protected storage once whether it can be used.
  void probeLocked() {
    if (memory_only_ || probed_ || options_.secrets == nullptr) return;
    // Set before asking, so the question is put once whatever the answer. Only an error matters; a
    // missing probe entry is fine.
    probed_ = true;
    Result<std::optional<std::string>> probe = options_.secrets->Lookup("sign-in/probe");
    if (!probe.ok()) useMemoryLocked(probe.error());
  }

  // From now on the tokens live in memory only. `failed`: the storage gave
  // an error (rather than there being none to use), which the user is told.
  void useMemoryLocked(const platform::Error& err) {
    // The first failure wins. The check is needed here as well as in the other overload, because
    // problem_kind_ is set before that one is called.
    if (memory_only_) return;
    const StorageFault* fault = err.Find<StorageFault>();
    problem_kind_ = fault != nullptr ? *fault : StorageFault::kOther;
    useMemoryLocked(err.text(), true);
  }
  void useMemoryLocked(const std::string& reason, bool failed) {
    if (memory_only_) return;
    memory_only_ = true;
    if (failed) problem_ = reason;
    logLocked("sign-in: protected storage is unavailable (" + reason +
              "); tokens are kept in memory only and the sign-in will not persist after the "
              "program ends");
  }

  // Fills an empty token value from memory or the protected storage.
  void fillLocked(const std::string& entry, std::string* value) {
    if (!value->empty()) return;
    // Memory comes first: once the storage is out of use, it is the only place that has the tokens
    // saved since.
    if (auto it = memory_.find(entry); it != memory_.end()) {
      *value = it->second;
      return;
    }
    if (!secretsUsableLocked()) return;
    Result<std::optional<std::string>> secret = options_.secrets->Lookup(entry);
    // A failed lookup leaves the value empty and the load goes on, so the account still appears,
    // without its token.
    if (!secret.ok()) {
      useMemoryLocked(secret.error());
      return;
    }
    if (secret->has_value()) *value = **secret;
  }

  // Keeps a token value in memory and, when it can, in the protected storage.
  void keepLocked(const std::string& entry, const std::string& value) {
    // Memory is updated before the storage is tried, so a failed Put loses nothing while the
    // process runs.
    if (value.empty()) {
      memory_.erase(entry);
    } else {
      memory_[entry] = value;
    }
    if (!secretsUsableLocked()) {
      if (options_.secrets == nullptr) useMemoryLocked("none is configured", false);
      return;
    }
    // An empty value removes the entry; an old token left there would be filled back in at the
    // next load.
    Status s =
        value.empty() ? options_.secrets->Remove(entry) : options_.secrets->Put(entry, value);
    if (!s.ok()) useMemoryLocked(s.error());
  }

  // Erases both tokens from memory in any case, and from the storage only while that is in use.
  // The outcome of Remove is ignored and does not switch the store to memory only.
  void forgetSecretsLocked(const std::string& id) {
    for (std::string_view which : {"access_token", "refresh_token"}) {
      std::string entry = secretEntry(id, which);
      memory_.erase(entry);
      if (secretsUsableLocked()) (void)options_.secrets->Remove(entry);
    }
  }

  const std::string path_;
  const FileStoreOptions options_;

  std::mutex mu_;
  bool memory_only_ = false;                   // guarded by mu_
  bool probed_ = false;                        // guarded by mu_
  bool backup_pending_ = false;                // guarded by mu_: copy before writing
  std::string problem_;                        // guarded by mu_: why memory only
  StorageFault problem_kind_ = StorageFault::kOther;  // guarded by mu_
  std::map<std::string, std::string> memory_;  // guarded by mu_: entry to token
  std::set<std::string> stored_ids_;           // guarded by mu_: ids with secrets
};

}  // namespace

std::shared_ptr<Store> NewStore(std::string path, FileStoreOptions options) {
  return std::make_shared<FileStore>(std::move(path), std::move(options));
}

}  // namespace auth
