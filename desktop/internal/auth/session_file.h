// The sign-in file session.json: the file store, which implements Store and
// VaultStore over one path.
//
//   std::shared_ptr<Store> store = NewStore(path, secrets);
//   std::shared_ptr<Session> session = NewSession(store, auth_url);
//
// The file is one compact JSON object {"version":2,"active_id":...,
// "accounts":{id: record, ...}} with the ids in ascending order, no
// indentation and no final line break; it is replaced atomically (a
// temporary file in the same folder, renamed over it) with mode 0600, in a
// folder made with mode 0700. Files of the older single-record form (a
// bare record, or any file whose "version" is missing or below 2) are read
// as one account under its "account_id", or "legacy" when it has none, and
// become a vault at the next write.
//
// Token values: every write puts each account's access and refresh token
// into TokenSecrets (entries "sign-in/<id>/access_token" and
// "sign-in/<id>/refresh_token") and writes both keys into the file as empty
// texts; a read fills empty values from there. A token found in the file in
// the clear (older files) is used as it stands and leaves the file at the
// next write. Removing an account, or the file, removes its secrets too.
//
// A vault record that cannot be read is left out with a log line; the
// other accounts are read, the bad record's keyring entries are left alone,
// and before the file is first replaced or removed it is copied beside
// itself ("session.json.<UTC time>.bak", mode 0600), as is a file that
// cannot be parsed at all.
// When the protected storage cannot be used (none given, none running, a
// failure, or one StorageFailed reports), the tokens are kept in memory for
// the life of the process and still never written to the file: Where() then
// says "file at <path> (tokens kept in memory only)" and one log line
// explains that the sign-in will not persist.
//
// Texts a caller can see:
//   ErrNotSignedIn()                     no file
//   "reading the session: <cause>"       the file cannot be read
//   "parsing the session: <cause>"       neither a vault nor a record
//   "creating the session directory: <cause>", "writing the session:
//   <cause>", "clearing the session: <cause>"
#ifndef VARNOC_DESKTOP_INTERNAL_AUTH_SESSION_FILE_H_
#define VARNOC_DESKTOP_INTERNAL_AUTH_SESSION_FILE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/auth/store.h"

namespace auth {

// The text Where() appends while tokens are kept in memory only.
inline constexpr std::string_view kMemoryOnlyNote = " (tokens kept in memory only)";

struct FileStoreOptions {
  // The protected storage of the token values; none keeps them in memory.
  std::shared_ptr<TokenSecrets> secrets;
  // Receives the log line; the standard log when empty.
  std::function<void(std::string_view)> log;
};

// The file store over `path`; reads nothing yet. The object also implements
// VaultStore.
std::shared_ptr<Store> NewStore(std::string path, FileStoreOptions options = {});

// The file's bytes for a vault, token values as they are in `vault`.
std::string EncodeVault(const Vault& vault);

// A record of a vault that could not be read: its account id and why.
struct UnreadableRecord {
  std::string id;
  std::string cause;
};

// Reads the file's content: a vault of version 2 or more, or else the older
// single-record form. A vault's record that cannot be read is left out (and
// named in `unreadable` when given); the other accounts stay. Errors carry
// the cause alone.
platform::Result<Vault> DecodeVault(std::string_view content,
                                    std::vector<UnreadableRecord>* unreadable = nullptr);

}  // namespace auth

#endif  // VARNOC_DESKTOP_INTERNAL_AUTH_SESSION_FILE_H_
