// The setup screen's back end: whether the program is ready to work, and
// the save of the gateway, account-service and panel addresses and the
// default model into config.json (config.h). Saved settings take effect at
// the next start.
//
//   if (platform::Error e = validateSetupInput(in)) return 400 with e.text();
//   platform::Status s = SaveDesktopSetupConfig(*userConfigPath(env), in, *secrets);
//
// The saved file is one JSON object, indented by two spaces, members sorted
// by key, ending with a line break; every member it held stays as it was
// (re-indented, every number's text byte for byte: 1.50, a 30-digit integer
// and 1e400 are not rewritten) except a plain "apiKey", which moves into the API key entry
// of the protected storage. The file is replaced atomically (".config-*.tmp"
// in the same folder, mode 0600, folder mode 0700): after any failure it is
// exactly as before. Texts:
//   "defaultModel is required"
//   "defaultModel must be 1–200 characters without surrounding whitespace"
//   "%s must be an http or https URL without credentials, query, or fragment"
//   "%s must be an https URL (http only for this computer)"  (baseUrl, authUrl)
//   "reading existing config: %w", "storing the API key: %w",
//   "creating config directory: %w", "creating config file: %w",
//   "protecting config file: %w", "writing config file: %w",
//   "syncing config file: %w", "closing config file: %w",
//   "installing config file: %w"
#ifndef VARNOC_DESKTOP_SETUP_H_
#define VARNOC_DESKTOP_SETUP_H_

#include <string>
#include <string_view>

#include "desktop/log.h"
#include "desktop/secret_store.h"
#include "platform/result.h"

namespace desktop {

// The answer of GET /api/setup.
struct SetupStatus {
  bool configured = false;
  bool gateway_configured = false;
  bool model_configured = false;
  std::string default_model;  // left out when empty
  bool oauth_available = false;
  bool signed_in = false;
  bool api_key_fallback = false;
  // "apiKeyUnread", written only when true: the API key entry is there but
  // could not be read (the keyring stayed locked or its unlock was
  // refused), and this run has no key.
  bool api_key_unread = false;
  std::string base_url;   // left out when empty
  std::string auth_url;   // left out when empty
  std::string panel_url;  // left out when empty
};

// The body of POST /api/setup.
struct SetupInput {
  std::string base_url;
  std::string auth_url;
  std::string panel_url;
  std::string default_model;
};

// The status of the start-up configuration; the key itself never leaves.
SetupStatus DesktopSetupStatus(std::string_view base_url, std::string_view model,
                               std::string_view api_key, std::string_view auth_url, bool signed_in,
                               std::string_view panel_url);

// The status as the page reads it, members in the order of SetupStatus.
std::string EncodeSetupStatus(const SetupStatus& status);

// Decodes a SetupInput from a JSON text; members it lacks and values that
// are not strings are refused.
platform::Result<SetupInput> DecodeSetupInput(std::string_view body);

// The text when it is a public address (absolute, http or https in any
// letter case, with a host, and without user information, query or
// fragment), else "".
std::string safePublicURL(std::string_view text);

// The first failure of the input, or the empty error.
platform::Error validateSetupInput(const SetupInput& in);

// Validates again and rewrites the file at `path` (see above).
platform::Status SaveDesktopSetupConfig(const std::string& path, const SetupInput& in,
                                        SecretStore& secrets);

// Start-up's move of a plain "apiKey" of config.json into the API key
// entry: done only when the file decodes (config.h), holds a non-empty key,
// no entry exists yet and the storage takes the key; the file is then
// rewritten without the key. In every other case the file is left as it
// is. Failures are logged, never fatal. Call it only while holding the
// single-instance lock, so that a second instance never rewrites the file.
void MigrateLegacyApiKey(const std::string& path, SecretStore& secrets, const LogFunc& log);

}  // namespace desktop

#endif  // VARNOC_DESKTOP_SETUP_H_
