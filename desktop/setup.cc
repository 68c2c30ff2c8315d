/*
 * Reports, validates and saves the desktop's gateway settings, and moves an API key found in the
 * config file into the secret store. A request body goes through DecodeSetupInput, and
 * SaveDesktopSetupConfig validates the result before it touches the file. Both writers of the file
 * split its text into raw members, change only their own and encode the rest again, so settings
 * unknown to this code and the exact text of numbers survive. The key has to be in the secret
 * store before the file is written without it; otherwise a failure between the two steps could
 * lose it.
 */
#include "desktop/setup.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "desktop/config.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"

namespace desktop {

namespace {

constexpr size_t kMaxModelBytes = 200;

std::string_view StepText(platform::ReplaceStep step) {
  switch (step) {
    case platform::ReplaceStep::kCreate:
      return "creating config file";
    case platform::ReplaceStep::kProtect:
      return "protecting config file";
    case platform::ReplaceStep::kWrite:
      return "writing config file";
    case platform::ReplaceStep::kSync:
      return "syncing config file";
    case platform::ReplaceStep::kClose:
      return "closing config file";
    case platform::ReplaceStep::kInstall:
      return "installing config file";
  }
  // Reached only for a value outside the enumerators, which the switch doesn't catch.
  return "writing config file";
}

// The existing file's text, checked to hold one JSON object ("" for none:
// a missing file, or null), and the object.
struct Existing {
  std::string text;
  platform::Json object = platform::Json::object();
};

// Empty text makes SplitMembers return no members, so a missing file and one holding null both
// start a fresh config. Any other read error, bad JSON or a non-object is returned as an error,
// which keeps a save from replacing a file it could not understand.
platform::Result<Existing> ReadExisting(const std::string& path) {
  platform::Result<std::string> text = platform::ReadFile(path);
  if (!text.ok()) {
    if (platform::IsNotExist(text.error())) return Existing{};
    return platform::Wrapf(text.error(), "reading existing config");
  }
  platform::Result<platform::Json> parsed = platform::ParseJson(*text);
  if (!parsed.ok()) return platform::Wrapf(parsed.error(), "reading existing config");
  if (parsed->is_null()) return Existing{};
  if (!parsed->is_object()) {
    return platform::Error::New("reading existing config: the file does not hold a JSON object");
  }
  return Existing{std::move(*text), std::move(*parsed)};
}

// The file's members: each key with its value's text as it stands in the
// file (a member the program sets holds the JSON text of its new value).
using Members = std::map<std::string, std::string>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON string that starts at text[i] (a quote).
size_t StringEnd(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the JSON value that starts at text[i].
size_t ValueEnd(std::string_view text, size_t i) {
  // Counts open brackets of both kinds together, which is enough because the text has already been
  // parsed. For [1,{"b":2}], the depth goes 1, 2, 1, 0 and the result is 11, just past the last
  // bracket. Strings are jumped over whole, so brackets and commas inside them do not count.
  int depth = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = StringEnd(text, i);
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the object holding a scalar
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || IsSpace(c))) {
      return i;
    }
    ++i;
  }
  return i;
}

std::string DecodedString(std::string_view token) {
  platform::Result<platform::Json> s = platform::ParseJson(token);
  // A token that does not parse as a string is returned as it stands, quotes included.
  return s.ok() && s->is_string() ? s->get<std::string>() : std::string(token);
}

// The members of `text`, which ParseJson read as one object.
Members SplitMembers(std::string_view text) {
  // Walks only the top level: {"a": 1.50, "b": [1, 2]} gives a the text 1.50 and b the text [1,
  // 2]. Text without a brace gives an empty map.
  Members out;
  size_t i = text.find('{');
  if (i == std::string_view::npos) return out;
  ++i;
  while (i < text.size()) {
    while (i < text.size() && (IsSpace(text[i]) || text[i] == ',')) ++i;
    // The object's closing brace normally ends the loop here.
    if (i >= text.size() || text[i] != '"') break;
    size_t key_end = StringEnd(text, i);
    std::string key = DecodedString(text.substr(i, key_end - i));
    i = key_end;
    while (i < text.size() && (IsSpace(text[i]) || text[i] == ':')) ++i;
    size_t end = ValueEnd(text, i);
    // When a key is repeated, the last value wins.
    out[key] = std::string(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// Writes the JSON value `text` into `w` as the writer would write it, with
// every number's text kept as it was.
void WriteKeepingNumbers(platform::JsonWriter& w, std::string_view text) {
  size_t i = 0;
  bool key_next = false;  // inside an object, before a member's key
  // One entry for each open container, true for an object. A string token alone does not show
  // whether it is a key or a value; this stack and key_next decide.
  std::vector<bool> in_object;
  while (i < text.size()) {
    char c = text[i];
    if (IsSpace(c) || c == ':') {
      ++i;
    } else if (c == ',') {
      // A comma announces a key only directly inside an object. In {"a":[1,"b"],"c":2} the comma
      // before "b" has the array on top, so "b" is a value; after the array is popped, the next
      // comma makes "c" a key.
      key_next = !in_object.empty() && in_object.back();
      ++i;
    } else if (c == '{') {
      w.BeginObject();
      in_object.push_back(true);
      key_next = true;
      ++i;
    } else if (c == '[') {
      w.BeginArray();
      in_object.push_back(false);
      key_next = false;
      ++i;
    } else if (c == '}' || c == ']') {
      if (c == '}') {
        w.EndObject();
      } else {
        w.EndArray();
      }
      if (!in_object.empty()) in_object.pop_back();
      key_next = false;
      ++i;
    } else if (c == '"') {
      size_t end = StringEnd(text, i);
      std::string value = DecodedString(text.substr(i, end - i));
      if (key_next) {
        w.Key(value);
        key_next = false;
      } else {
        w.String(value);
      }
      i = end;
    } else if (text.compare(i, 4, "true") == 0) {
      w.Bool(true);
      i += 4;
    } else if (text.compare(i, 5, "false") == 0) {
      w.Bool(false);
      i += 5;
    } else if (text.compare(i, 4, "null") == 0) {
      w.Null();
      i += 4;
    } else {
      size_t end = i;
      while (end < text.size() &&
             std::string_view("+-.0123456789eE").find(text[end]) != std::string_view::npos) {
        ++end;
      }
      if (end == i) end = i + 1;  // not JSON: ParseJson refused it before
      // Passed on as text because a trip through a numeric type could change the spelling or lose
      // digits, for example turn 1.50 into 1.5.
      w.NumberText(text.substr(i, end - i));
      i = end;
    }
  }
}

// Sorted by key, two spaces, member values in their own order, numbers as
// they were written.
std::string EncodeFile(const Members& members) {
  platform::JsonWriter w(2);
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key);
    // Values go back through the writer instead of being copied raw, so nested ones get this
    // file's indentation.
    WriteKeepingNumbers(w, value);
  }
  w.EndObject();
  return w.Take() + "\n";
}

// Encodes everything first, then creates the directory for its owner alone, then replaces the file
// through a temporary one with mode 0600. Errors are wrapped with the step that failed.
platform::Status WriteConfigFile(const std::string& path, const Members& members) {
  std::string bytes = EncodeFile(members);
  if (platform::Status s = platform::MakeDirs(platform::DirName(path), 0700); !s.ok()) {
    return platform::Wrapf(s.error(), "creating config directory");
  }
  platform::Status s = platform::WriteFileAtomic(path, bytes, 0600, ".config-*.tmp");
  if (!s.ok()) {
    const platform::ReplaceFailure* f = s.error().Find<platform::ReplaceFailure>();
    // An error that carries no ReplaceFailure is reported as a write error.
    return platform::Wrapf(s.error(), "{}", StepText(f ? f->step : platform::ReplaceStep::kWrite));
  }
  return platform::OkStatus();
}

// The plain key of an old file, or "" when there is none.
std::string PlainKey(const platform::Json& object) {
  auto it = object.find("apiKey");
  // A value that is not a string counts as no key, so callers never try to store it.
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool IsPublicURL(std::string_view text) {
  // Tested on the raw text, so an address ending in a bare # is refused too, although its fragment
  // is empty.
  if (text.find('#') != std::string_view::npos) return false;
  platform::Result<platform::Url> u = platform::ParseUrl(text);
  if (!u.ok()) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  if (!u->has_authority || u->Hostname().empty()) return false;
  if (u->user.has_value()) return false;
  if (!u->raw_query.empty() || u->force_query) return false;
  return true;
}

}  // namespace

SetupStatus DesktopSetupStatus(std::string_view base_url, std::string_view model,
                               std::string_view api_key, std::string_view auth_url, bool signed_in,
                               std::string_view panel_url) {
  SetupStatus s;
  // The flags look at the addresses as given, while the status carries them only after
  // safePublicURL. An address with a user name in it therefore counts as configured but is
  // reported as empty.
  s.gateway_configured = !base_url.empty() || !auth_url.empty();
  s.model_configured = !model.empty();
  s.default_model = std::string(model);
  s.oauth_available = !auth_url.empty();
  s.signed_in = signed_in;
  s.api_key_fallback = !base_url.empty() && !model.empty() && !api_key.empty();
  // Either way in is enough: a base URL, model and API key together, or an auth URL with a
  // finished sign-in. The second does not depend on the model, so configured can be true while
  // model_configured is false.
  s.configured = s.api_key_fallback || (s.oauth_available && s.signed_in);
  s.base_url = safePublicURL(base_url);
  s.auth_url = safePublicURL(auth_url);
  s.panel_url = safePublicURL(panel_url);
  return s;
}

std::string EncodeSetupStatus(const SetupStatus& s) {
  platform::JsonWriter w;
  w.BeginObject();
  w.Key("configured").Bool(s.configured);
  w.Key("gatewayConfigured").Bool(s.gateway_configured);
  w.Key("modelConfigured").Bool(s.model_configured);
  // Empty texts are left out instead of written as "", and so is apiKeyUnread when false; the
  // other flags are always present.
  if (!s.default_model.empty()) w.Key("defaultModel").String(s.default_model);
  w.Key("oauthAvailable").Bool(s.oauth_available);
  w.Key("signedIn").Bool(s.signed_in);
  w.Key("apiKeyFallback").Bool(s.api_key_fallback);
  if (s.api_key_unread) w.Key("apiKeyUnread").Bool(true);
  if (!s.base_url.empty()) w.Key("baseUrl").String(s.base_url);
  if (!s.auth_url.empty()) w.Key("authUrl").String(s.auth_url);
  if (!s.panel_url.empty()) w.Key("panelUrl").String(s.panel_url);
  w.EndObject();
  return w.Take();
}

platform::Result<SetupInput> DecodeSetupInput(std::string_view body) {
  platform::Result<platform::Json> parsed = platform::DecodeFirstJson(body);
  if (!parsed.ok()) return parsed.error();
  SetupInput in;
  // A null body counts as no fields given; an absent defaultModel is caught later by
  // validateSetupInput, not here.
  if (parsed->is_null()) return in;
  if (!parsed->is_object()) return platform::Error::New("the body is not a JSON object");
  // The targets point into `in`, so filling a field through the table fills the result. A new
  // setting needs a row here, or bodies that carry it are refused as having an unknown field.
  struct Field {
    const char* key;
    std::string* target;
  } fields[] = {{"baseUrl", &in.base_url},
                {"authUrl", &in.auth_url},
                {"panelUrl", &in.panel_url},
                {"defaultModel", &in.default_model}};
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto f = std::find_if(std::begin(fields), std::end(fields),
                          [&](const Field& f) { return it.key() == f.key; });
    if (f == std::end(fields))
      return platform::Errorf("unknown field {}", platform::Quote(it.key()));
    // Null leaves the field as if it were absent. The name is checked first, so an unknown field
    // is refused even when its value is null.
    if (it->is_null()) continue;
    if (!it->is_string()) return platform::Errorf("\"{}\" must be a string", f->key);
    *f->target = it->get<std::string>();
  }
  return in;
}

// Gives the address back unchanged or not at all; it never strips the offending part.
std::string safePublicURL(std::string_view text) {
  return IsPublicURL(text) ? std::string(text) : std::string();
}

// Returns the empty error when the input is good, which callers test as false. The first problem
// found is the one reported.
platform::Error validateSetupInput(const SetupInput& in) {
  std::string_view trimmed = platform::TrimSpace(in.default_model);
  if (trimmed.empty()) return platform::Error::New("defaultModel is required");
  // Surrounding whitespace is refused, not trimmed: " m" has 2 bytes but 1 after trimming, so it
  // fails.
  if (in.default_model.size() > kMaxModelBytes || trimmed.size() != in.default_model.size()) {
    return platform::Error::New(
        "defaultModel must be 1\u2013200 characters without surrounding whitespace");
  }
  struct Address {
    const char* name;
    const std::string& value;
    // True for addresses held to the stricter rule on http. panelUrl is exempt, so plain http to
    // another host is accepted for it alone.
    bool carries_credentials;
  } addresses[] = {{"baseUrl", in.base_url, true},
                   {"authUrl", in.auth_url, true},
                   {"panelUrl", in.panel_url, false}};
  for (const Address& a : addresses) {
    // Each address is optional, and an empty one is saved as "".
    if (a.value.empty()) continue;
    if (!IsPublicURL(a.value)) {
      return platform::Errorf(
          "{} must be an http or https URL without credentials, query, or fragment", a.name);
    }
    if (a.carries_credentials && !IsSafeCredentialURL(a.value)) {
      return platform::Errorf("{} must be an https URL (http only for this computer)", a.name);
    }
  }
  return platform::Error();
}

platform::Status SaveDesktopSetupConfig(const std::string& path, const SetupInput& in,
                                        SecretStore& secrets) {
  if (platform::Error e = validateSetupInput(in)) return e;
  platform::Result<Existing> existing = ReadExisting(path);
  if (!existing.ok()) return existing.error();
  const platform::Json& object = existing->object;
  // Taken from the raw text, not from the parsed object, to keep numbers as written. The four
  // assignments below replace or add their members and leave the others alone.
  Members members = SplitMembers(existing->text);
  members["baseUrl"] = platform::JsonString(in.base_url);
  members["authUrl"] = platform::JsonString(in.auth_url);
  members["panelUrl"] = platform::JsonString(in.panel_url);
  members["model"] = platform::JsonString(in.default_model);

  // Only a non-empty string is worth storing; an empty or non-string apiKey skips the store and is
  // just erased from the members.
  if (object.contains("apiKey")) {
    std::string key = PlainKey(object);
    if (!key.empty()) {
      // One context covers both the lookup and the store, so together they have 60 seconds, less
      // than the 135 a plain lookup of the key may take.
      auto [ctx, cancel] =
          platform::Context::WithTimeout(platform::Context::Background(), kSecretStoreTimeout);
      // A key already in the entry is the one in use and stays; the stale
      // copy in the file is dropped either way.
      platform::Result<std::optional<std::string>> current = secrets.Lookup(ctx, kApiKeyEntry);
      // Stays at its default, which counts as success, when the entry already holds a key.
      platform::Status stored;
      if (!current.ok()) {
        // A failed lookup does not show whether the key is stored, so it ends the save just as a
        // failed store does.
        stored = current.error();
      } else if (!current->has_value()) {
        stored = secrets.Store(ctx, kApiKeyEntry, key);
      }
      cancel();
      // Returns before the file is written, so the copy of the key in it, perhaps the only one, is
      // kept along with the old settings.
      if (!stored.ok()) return platform::Wrapf(stored.error(), "storing the API key");
    }
    members.erase("apiKey");
  }
  return WriteConfigFile(path, members);
}

// Does its work as far as it can and reports nothing to the caller: an unreadable file, one
// without a key or a failed lookup ends it silently, and only a failed store or rewrite is logged.
void MigrateLegacyApiKey(const std::string& path, SecretStore& secrets, const LogFunc& log) {
  auto say = [&](std::string_view line) { LogTo(log, line); };
  platform::Result<std::string> text = platform::ReadFile(path);
  if (!text.ok()) return;
  platform::Result<platform::Json> decoded = DecodeConfigFile(*text);
  if (!decoded.ok() || !decoded->is_object()) return;
  std::string key = PlainKey(*decoded);
  if (key.empty()) return;
  // The lookup may wait for the keyring's unlock prompt, as the stored
  // key's own lookup does; the write then has the ordinary limit.
  auto [look_ctx, cancel_look] =
      platform::Context::WithTimeout(platform::Context::Background(), kSecretLookupLimit);
  platform::Result<std::optional<std::string>> current = secrets.Lookup(look_ctx, kApiKeyEntry);
  cancel_look();
  // With a key already in the entry the file is left as it is, old copy included;
  // SaveDesktopSetupConfig drops that copy at the next save.
  if (!current.ok() || current->has_value()) return;
  // A fresh context, so time spent at the unlock prompt is not taken from the 5 seconds for the
  // store.
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), kSecretLookupTimeout);
  platform::Status stored = secrets.Store(ctx, kApiKeyEntry, key);
  cancel();
  if (!stored.ok()) {
    say("config: keeping the API key in " + path + ": " + stored.error().text());
    return;
  }
  // Reached only once the key is stored. If the rewrite below fails, the key is in both places,
  // not lost.
  Members members = SplitMembers(*text);
  members.erase("apiKey");
  if (platform::Status s = WriteConfigFile(path, members); !s.ok()) {
    say("config: removing the API key from " + path + ": " + s.error().text());
  }
}

}  // namespace desktop
