/*
 * Builds the start-up settings in layers: loadConfig fills a Config from the environment and the
 * built-in defaults, applyConfigFile lays the JSON file over it, and the finished addresses and
 * store root are then checked or completed. Because defaults are already in the fields when the
 * file is read, the overlay asks the environment again whether a setting is taken.
 * DecodeConfigFile checks types and ranges first, so the readers after it convert without checks
 * of their own. The API key must be taken out of the process environment before the lookup that
 * answers for it is built.
 */
#include "desktop/config.h"

#include <stdlib.h>

#include <limits>

#include "internal/store/store.h"
#include "internal/tools/bash_tool.h"
#include "platform/files.h"
#include "platform/netaddr.h"
#include "platform/text.h"
#include "platform/url.h"

namespace desktop {

namespace {

enum class Kind { kText, kInteger };

// One row per known member; a new setting needs its row here, or DecodeConfigFile lets a wrong
// type through to the readers.
struct Member {
  const char* key;
  Kind kind;
};

// The members start-up reads; all others are ignored.
constexpr Member kMembers[] = {
    {"model", Kind::kText},    {"baseUrl", Kind::kText},          {"apiKey", Kind::kText},
    {"store", Kind::kText},    {"maxSteps", Kind::kInteger},      {"maxTokens", Kind::kInteger},
    {"thinking", Kind::kText}, {"panelUrl", Kind::kText},         {"authUrl", Kind::kText},
    {"verify", Kind::kText},   {"webSearchUses", Kind::kInteger},
};

// The article is part of the name because the result ends a sentence such as "must be a string,
// not an array".
const char* TypeName(const platform::Json& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

// Unsigned values need the comparison: 9223372036854775807 fits, 9223372036854775808 does not and
// would turn negative in the cast made by Integer. Signed values fit already.
bool FitsInt64(const platform::Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  return v.is_number_integer();
}

// The text of a member, or nothing when it is absent or null.
const std::string* Text(const platform::Json& file, const char* key) {
  auto it = file.find(key);
  if (it == file.end() || it->is_null()) return nullptr;
  // The pointer leads into the JSON value, so it is valid only while that value lives unchanged.
  // get_ptr gives null for a non-string.
  return it->get_ptr<const std::string*>();
}

// Leaves *out untouched and returns false when the member is absent or null, so a caller must test
// the result before using the number.
bool Integer(const platform::Json& file, const char* key, int64_t* out) {
  auto it = file.find(key);
  if (it == file.end() || it->is_null()) return false;
  *out = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
  return true;
}

void Log(const ConfigSources& sources, std::string_view text) { LogTo(sources.log, text); }

std::string Env(const ConfigSources& sources, std::string_view name) {
  // Calling an empty std::function throws, so a missing lookup reads as an environment with
  // nothing set.
  return sources.env ? sources.env(name) : std::string();
}

}  // namespace

std::string TakeApiKeyFromEnvironment() {
  std::string name(tools::kApiKeyVariable);
  const char* value = ::getenv(name.c_str());
  // The value is copied before unsetenv, which may invalidate the pointer getenv returned.
  std::string key = value != nullptr ? value : "";
  ::unsetenv(name.c_str());
  return key;
}

EnvLookup ProcessEnvironment(std::string api_key) {
  return [api_key = std::move(api_key)](std::string_view name) -> std::string {
    // The key is answered from the captured copy, since TakeApiKeyFromEnvironment has removed the
    // variable; other names are read afresh at each call.
    if (name == tools::kApiKeyVariable) return api_key;
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = ::getenv(std::string(name).c_str());
    return value != nullptr ? value : "";
  };
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty()) return std::string(v);
  }
  return "";
}

bool IsLoopbackHost(std::string_view hostname) {
  std::string lower(hostname);
  // The cast to unsigned char matters: tolower is undefined for negative char values, which
  // non-ASCII bytes can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  std::optional<platform::IpAddr> ip = platform::ParseIp(lower);
  if (!ip) return false;
  platform::IpAddr addr = ip->Unmap();
  if (addr.is4()) return addr.bytes()[0] == 127;
  return addr == *platform::ParseIp("::1");
}

bool IsSafeCredentialURL(std::string_view url) {
  platform::Result<platform::Url> parsed = platform::ParseUrl(url);
  if (!parsed.ok() || parsed->scheme != "http") return true;
  return IsLoopbackHost(parsed->Hostname());
}

// An empty address still gives "/app/v1", so whether the service is configured has to be tested on
// the address, not on this result.
std::string GatewayTokenBase(std::string_view auth_url) {
  while (!auth_url.empty() && auth_url.back() == '/') auth_url.remove_suffix(1);
  return std::string(auth_url) + "/app/v1";
}

platform::Result<std::string> userConfigPath(const EnvLookup& env) {
  std::string home = env ? env("HOME") : "";
  if (home.empty()) return platform::Error::New("$HOME is not defined");
  return platform::JoinPath(platform::JoinPath(home, ".ulmor"), "config.json");
}

std::string signInFilePath(const EnvLookup& env, std::string_view store_root) {
  std::string home = env ? env("HOME") : "";
  if (!home.empty()) return platform::JoinPath(platform::JoinPath(home, ".ulmor"), "session.json");
  return platform::JoinPath(platform::JoinPath(store_root, "session"), "session.json");
}

std::string schedulesFolder(std::string_view store_root) {
  return platform::JoinPath(store_root, "schedules");
}

platform::Result<platform::Json> DecodeConfigFile(std::string_view text) {
  platform::Result<platform::Json> parsed = platform::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  // An empty object lets the later member lookups run as if no setting were given.
  if (parsed->is_null()) return platform::Json::object();
  if (!parsed->is_object()) {
    return platform::Errorf("the file holds {} instead of an object", TypeName(*parsed));
  }
  // Stops at the first bad member in table order, so one error is reported even when several
  // members are wrong.
  for (const Member& m : kMembers) {
    auto it = parsed->find(m.key);
    if (it == parsed->end() || it->is_null()) continue;
    if (m.kind == Kind::kText && !it->is_string()) {
      return platform::Errorf("\"{}\" must be a string, not {}", m.key, TypeName(*it));
    }
    if (m.kind == Kind::kInteger && !FitsInt64(*it)) {
      // A whole number gets here only by being too large; fractions and other types get the
      // message below, which shows a number's own text but just the type of anything else.
      if (it->is_number_integer()) return platform::Errorf("\"{}\" is out of range", m.key);
      return platform::Errorf("\"{}\" must be an integer, not {}", m.key,
                              it->is_number() ? platform::WriteJson(*it) : TypeName(*it));
    }
  }
  return parsed;
}

void applyConfigFile(const std::string& path, Config* config, const ConfigSources& sources) {
  platform::Result<std::string> text = platform::ReadFile(path);
  if (!text.ok()) return;
  platform::Result<platform::Json> decoded = DecodeConfigFile(*text);
  if (!decoded.ok()) {
    Log(sources, fmt::format("config: ignoring {}: {}", path, decoded.error().text()));
    return;
  }
  const platform::Json& file = *decoded;
  struct TextSetting {
    const char* key;
    const char* variable;
    std::string* field;
  } texts[] = {
      {"model", kModelVariable, &config->model},
      {"baseUrl", kBaseURLVariable, &config->base_url},
      {"store", kStoreVariable, &config->store_root},
      {"authUrl", kAuthURLVariable, &config->auth_url},
      {"panelUrl", kPanelURLVariable, &config->panel_url},
  };
  for (const TextSetting& t : texts) {
    const std::string* v = Text(file, t.key);
    // The test is on the variable, not the field: base_url already holds the default here, and a
    // check for an empty field would shut the file's value out.
    if (v != nullptr && !v->empty() && Env(sources, t.variable).empty()) *t.field = *v;
  }
  // Both better sources must be empty before the plain key in the file is used.
  if (const std::string* key = Text(file, "apiKey"); key != nullptr && !key->empty() &&
                                                     Env(sources, tools::kApiKeyVariable).empty() &&
                                                     sources.stored_api_key.empty()) {
    config->api_key = *key;
  }
  // Zero or negative limits are dropped and keep the defaults, while webSearchUses takes any
  // integer, including 0.
  int64_t n = 0;
  if (Integer(file, "maxSteps", &n) && n > 0) config->max_steps = n;
  if (Integer(file, "maxTokens", &n) && n > 0) config->max_tokens = n;
  if (Integer(file, "webSearchUses", &n)) config->web_search_uses = n;
  // An empty string is accepted here, unlike for the other text settings.
  if (const std::string* v = Text(file, "verify")) config->verify = *v;
  if (const std::string* v = Text(file, "thinking"); v != nullptr && !v->empty()) {
    config->thinking = *v;
  }
}

platform::Result<Config> loadConfig(const ConfigSources& sources) {
  Config config;
  config.panel_url = firstNonEmpty({Env(sources, kPanelURLVariable), kDefaultAccountURL});
  config.auth_url = firstNonEmpty({Env(sources, kAuthURLVariable), kDefaultAccountURL});
  config.base_url = firstNonEmpty({Env(sources, kBaseURLVariable), kDefaultGatewayURL});
  config.model = Env(sources, kModelVariable);
  config.store_root = Env(sources, kStoreVariable);
  config.api_key = firstNonEmpty({Env(sources, tools::kApiKeyVariable), sources.stored_api_key});

  // Without a home folder the file step is skipped and loading goes on with the environment and
  // defaults.
  platform::Result<std::string> path = userConfigPath(sources.env);
  if (path.ok()) applyConfigFile(*path, &config, sources);

  // The addresses that receive the key and the tokens.
  struct Guarded {
    const char* key;
    const char* variable;
    std::string* field;
  } guarded[] = {
      {"baseUrl", kBaseURLVariable, &config.base_url},
      {"authUrl", kAuthURLVariable, &config.auth_url},
  };
  // Runs after the overlay so that it sees the final address, whichever source it came from.
  for (const Guarded& g : guarded) {
    if (IsSafeCredentialURL(*g.field)) continue;
    // A non-empty variable beats the file, so it is the source to name; otherwise the address came
    // from the file, as the built-in ones are https and pass.
    std::string source = Env(sources, g.variable).empty()
                             ? fmt::format("\"{}\" of {}", g.key, path.value_or(""))
                             : std::string(g.variable);
    Log(sources, fmt::format("config: ignoring {}: {} must be an https URL (http only for this "
                             "computer)",
                             source, g.key));
    g.field->clear();
  }

  // Reached only when neither the variable nor the file named a store root.
  if (config.store_root.empty()) {
    std::string home = Env(sources, "HOME");
    if (!home.empty()) {
      config.store_root = platform::JoinPath(home, ".ulmor");
    } else {
      // The project store's own lookup gives the error (it reads $HOME too).
      platform::Result<std::string> root = store::DefaultRoot();
      if (!root.ok()) return root.error();
      config.store_root = *root;
    }
  }
  return config;
}

}  // namespace desktop
