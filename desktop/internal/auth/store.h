// Where the sign-in is kept: the content of the sign-in file (Vault), the
// single-record storage interface (Store) and the multi-account one
// (VaultStore), which a Session prefers when its Store also offers it
// (found with dynamic_cast). The file store of session_file.h offers both.
//
// Token values never rest in the file: they live in the platform's
// protected storage, reached through TokenSecrets, which the desktop
// program fills in over its secret store.
#ifndef VARNOC_DESKTOP_INTERNAL_AUTH_STORE_H_
#define VARNOC_DESKTOP_INTERNAL_AUTH_STORE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "desktop/internal/auth/tokens.h"
#include "platform/result.h"

namespace auth {

// The content of the sign-in file.
struct Vault {
  int64_t version = 2;                     // "version": always written as 2
  std::string active_id;                   // "active_id", left out when empty
  std::map<std::string, Tokens> accounts;  // "accounts": by account id

  bool operator==(const Vault&) const = default;
};

// Why the protected storage failed, as a typed detail of its errors, so
// that the user can be told what to do: the keyring stayed locked, no
// Secret Service runs, the user refused to unlock it, or something else.
enum class StorageFault { kOther, kLocked, kMissing, kRefused };

// The fault's name for the page: "locked", "missing", "refused", "other".
inline const char* StorageFaultName(StorageFault fault) {
  switch (fault) {
    case StorageFault::kLocked:
      return "locked";
    case StorageFault::kMissing:
      return "missing";
    case StorageFault::kRefused:
      return "refused";
    case StorageFault::kOther:
      break;
  }
  return "other";
}

// Single-record storage. Load gives ErrNotSignedIn() when nothing is stored.
class Store {
 public:
  virtual ~Store() = default;
  virtual platform::Status Clear() = 0;
  virtual platform::Result<Tokens> Load() = 0;
  virtual platform::Status Save(const Tokens& tokens) = 0;
  // Where the sign-in is kept, for the user ("file at <path>").
  virtual std::string Where() = 0;
  // Why the sign-in cannot be kept beyond this process (the protected
  // storage failed: locked, not running, not answering), for the user;
  // empty while it can be kept.
  virtual std::string StorageProblem() { return ""; }
  // The kind of that problem (kOther when the error named none).
  virtual StorageFault StorageProblemKind() { return StorageFault::kOther; }
  // Tells the store that the protected storage failed for another of the
  // program's lookups (`err`, with its StorageFault): the keyring stayed
  // locked or its unlock was refused. From then on the tokens are kept as
  // after a failure of the store's own, and StorageProblem names `err`.
  virtual void StorageFailed(const platform::Error& err) {}
};

// Multi-account storage. LoadVault gives ErrNotSignedIn() when nothing is
// stored.
class VaultStore {
 public:
  virtual ~VaultStore() = default;
  virtual platform::Status ClearVault() = 0;
  virtual platform::Result<Vault> LoadVault() = 0;
  virtual platform::Status SaveVault(const Vault& vault) = 0;
};

// Named secrets in the platform's protected storage. A failure means the
// storage cannot be used (none runs, it is locked, it did not answer).
// Implementations are safe for concurrent use.
class TokenSecrets {
 public:
  virtual ~TokenSecrets() = default;
  // The secret of the entry, or nothing when there is none.
  virtual platform::Result<std::optional<std::string>> Lookup(const std::string& entry) = 0;
  // Creates or replaces the entry.
  virtual platform::Status Put(const std::string& entry, const std::string& secret) = 0;
  // Removes the entry; a missing one is fine.
  virtual platform::Status Remove(const std::string& entry) = 0;
};

}  // namespace auth

#endif  // VARNOC_DESKTOP_INTERNAL_AUTH_STORE_H_
