// The platform's per-user protected secret storage, where the gateway API
// key lives; the program never writes a secret to a file in the clear.
//
//   std::shared_ptr<SecretStore> secrets = NewLibsecretStore();
//   std::string key = ReadStoredApiKey(*secrets, nullptr);
//
// NewLibsecretStore talks to the Secret Service (GNOME Keyring, KeePassXC,
// ...) over the D-Bus session bus. Its entries carry the attributes
// application "varnoc-ai-desktop" and entry NAME, so a user places the API
// key with (one command line)
//   secret-tool store --label="Varnoc AI Desktop API key"
//       application varnoc-ai-desktop entry api-key
// MemorySecretStore keeps entries in memory, for tests.
//
// Every call is bounded by its context: a D-Bus activation that never
// answers ends the call with the context's error (the work left behind
// finishes on a task of its own), so start-up never hangs on the storage.
// A lookup whose entry is in a locked keyring shows the keyring's unlock
// prompt once and waits for the user, kSecretUnlockWait at most (or the
// wait given to NewLibsecretStore); its errors carry an auth::StorageFault:
// kMissing (no Secret Service), kLocked (the prompt was not answered in
// time), kRefused (the user dismissed it). After such an answer later
// lookups of locked entries fail at once with it. Implementations are safe
// to share between tasks.
#ifndef VARNOC_DESKTOP_SECRET_STORE_H_
#define VARNOC_DESKTOP_SECRET_STORE_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/log.h"
#include "platform/context.h"
#include "platform/result.h"

namespace desktop {

// The entry of the gateway API key.
inline constexpr char kApiKeyEntry[] = "api-key";

// How long a call waits for the storage to answer, not counting the time
// the keyring's unlock prompt is on screen; how long that prompt waits for
// the user; the bound of a whole lookup, that wait included; and of a save
// for a keyring that may first ask the user to unlock it.
inline constexpr std::chrono::seconds kSecretLookupTimeout{5};
inline constexpr std::chrono::seconds kSecretUnlockWait{120};
inline constexpr std::chrono::seconds kSecretLookupLimit =
    kSecretUnlockWait + 3 * kSecretLookupTimeout;
inline constexpr std::chrono::seconds kSecretStoreTimeout{60};

// The keyring label of an entry: "Varnoc AI Desktop API key" for the API
// key, "Varnoc AI Desktop sign-in (ENTRY)" for the sign-in's tokens.
std::string EntryLabel(const std::string& entry);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret of the entry, or nothing when there is no such entry. Fails
  // when the storage cannot be reached or does not answer in time.
  virtual platform::Result<std::optional<std::string>> Lookup(const platform::Context& ctx,
                                                              const std::string& entry) = 0;
  // Creates or replaces the entry.
  virtual platform::Status Store(const platform::Context& ctx, const std::string& entry,
                                 const std::string& secret) = 0;
  // Removes the entry; a missing one is fine.
  virtual platform::Status Remove(const platform::Context& ctx, const std::string& entry) = 0;
  // True while a call waits for the user at the keyring's unlock prompt.
  virtual bool WaitingForUnlock() { return false; }
  // The entries whose lookups wait for that prompt, sorted, each once;
  // empty while none does.
  virtual std::vector<std::string> EntriesWaitingForUnlock() { return {}; }
};

class MemorySecretStore : public SecretStore {
 public:
  platform::Result<std::optional<std::string>> Lookup(const platform::Context& ctx,
                                                      const std::string& entry) override;
  platform::Status Store(const platform::Context& ctx, const std::string& entry,
                         const std::string& secret) override;
  platform::Status Remove(const platform::Context& ctx, const std::string& entry) override;

  // Makes every later call fail with `err` (the empty error: work again).
  void SetFailure(platform::Error err);
  // Makes only Store fail with `err`.
  void SetStoreFailure(platform::Error err);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
  platform::Error failure_;
  platform::Error store_failure_;
};

// The Secret Service over the D-Bus session bus. Without a session bus
// every call fails at once with "no D-Bus session bus", and no bus is
// started on the program's behalf. `unlock_wait` bounds the wait at the
// unlock prompt (tests shorten it).
std::shared_ptr<SecretStore> NewLibsecretStore(
    std::chrono::milliseconds unlock_wait = kSecretUnlockWait);

// The API key entry's key, looked up within kSecretLookupLimit; "" when
// there is none. When the storage fails, writes one line "secrets:
// protected storage is unavailable: REASON", gives "" and, when `failure`
// is not null, puts the error there (its auth::StorageFault tells a
// keyring that stayed locked or whose unlock was refused).
std::string ReadStoredApiKey(SecretStore& secrets, const LogFunc& log,
                             platform::Error* failure = nullptr);

// True when `err` says that the keyring stayed locked or that its unlock
// was refused: what it holds is there but could not be read.
bool KeyringStayedShut(const platform::Error& err);

}  // namespace desktop

#endif  // VARNOC_DESKTOP_SECRET_STORE_H_
