// The program's configuration: read once at start-up, fixed afterwards.
//
//   std::string env_key = TakeApiKeyFromEnvironment();  // first thing in main
//   ...
//   ConfigSources src{ProcessEnvironment(env_key), ReadStoredApiKey(...), nullptr};
//   platform::Result<Config> config = loadConfig(src);
//
// Each text setting comes from a non-empty environment variable, else a
// non-empty value in config.json, else the built-in default; the API key
// comes from GORVANE_API_KEY, else the API key entry of the protected
// storage (secret_store.h), else a plain "apiKey" of an old config.json.
// The step and token limits, the verification command, the web-search uses
// and the reasoning effort come from the file alone.
//
// config.json is decoded strictly: a known member of the wrong JSON type (a
// string or 40.0 where an integer belongs) or text that is not JSON makes
// the whole file count as unreadable, with one log line
// "config: ignoring PATH: REASON"; a missing file is skipped silently.
//
// The gateway and account-service addresses carry the API key and the
// sign-in tokens, so plain "http" is taken for them only when the host is
// this computer (127.0.0.0/8, ::1, "localhost"). Any other http address is
// ignored with one log line naming the setting, and that service counts as
// not configured for this start: nothing falls back to the built-in
// endpoint, so no key or token is sent where the user did not mean it to go.
//
// Paths: config.json (and the sign-in file) lie in the folder ".ulmor" of
// $HOME, whatever the store root; $HOME unset or empty means "home folder
// not found", and loadConfig fails only when the store root must then
// default ("store: locating the home directory: $HOME is not defined").
#ifndef VARNOC_DESKTOP_CONFIG_H_
#define VARNOC_DESKTOP_CONFIG_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "desktop/log.h"
#include "platform/json.h"
#include "platform/result.h"

namespace desktop {

// The maker's service.
inline constexpr char kDefaultGatewayURL[] = "https://gateway.varnoc.ai/v1";
inline constexpr char kDefaultAccountURL[] = "https://account.varnoc.ai";

inline constexpr char kModelVariable[] = "GORVANE_MODEL";
inline constexpr char kBaseURLVariable[] = "GORVANE_BASE_URL";
inline constexpr char kAuthURLVariable[] = "GORVANE_AUTH_URL";
inline constexpr char kPanelURLVariable[] = "GORVANE_PANEL_URL";
inline constexpr char kStoreVariable[] = "GORVANE_STORE";

struct Config {
  std::string model;
  std::string base_url;
  std::string api_key;
  std::string store_root;
  int64_t max_steps = 100;
  int64_t max_tokens = 32768;
  std::string thinking = "medium";
  std::string panel_url;
  std::string auth_url;
  std::string verify;
  int64_t web_search_uses = 0;

  bool operator==(const Config&) const = default;
};

// The value of an environment variable, "" when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

struct ConfigSources {
  EnvLookup env;
  // The key of the API key entry in the protected storage; "" when there is
  // none or the storage could not be read.
  std::string stored_api_key;
  // Receives the log lines; the standard log when empty.
  LogFunc log;
};

// Reads GORVANE_API_KEY and removes it from the process environment, so
// that no child process inherits it. Call it before any thread starts.
std::string TakeApiKeyFromEnvironment();

// The process environment, answering GORVANE_API_KEY with `api_key`.
EnvLookup ProcessEnvironment(std::string api_key);

// Built-in defaults, then the environment, then config.json from the home
// folder; fails only as described above.
platform::Result<Config> loadConfig(const ConfigSources& sources);

// Overlays the file at `path` on `config` by the rules above; reports
// nothing to its caller (unreadable: silent; malformed: one log line).
void applyConfigFile(const std::string& path, Config* config, const ConfigSources& sources);

// Decodes config.json strictly (see above): the object, or the reason the
// whole file is to be ignored. A file holding null decodes as an empty
// object.
platform::Result<platform::Json> DecodeConfigFile(std::string_view text);

// The path of config.json, or "$HOME is not defined".
platform::Result<std::string> userConfigPath(const EnvLookup& env);

// The sign-in file: session.json in the folder ".ulmor" of $HOME, or, when
// $HOME is unset or empty, session.json in the folder "session" under the
// store root.
std::string signInFilePath(const EnvLookup& env, std::string_view store_root);

// The local schedules' folder: "schedules" under the store root.
std::string schedulesFolder(std::string_view store_root);

// The first non-empty value, or "".
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// True for "localhost" and the loopback addresses.
bool IsLoopbackHost(std::string_view hostname);

// False for a plain-http address whose host is not this computer; every
// other text (https, loopback http, empty, or not an address at all) is
// left to the other checks.
bool IsSafeCredentialURL(std::string_view url);

// The account service's base for gateway requests: the address without its
// trailing "/" characters, then "/app/v1".
std::string GatewayTokenBase(std::string_view auth_url);

}  // namespace desktop

#endif  // VARNOC_DESKTOP_CONFIG_H_
