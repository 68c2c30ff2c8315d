#include "internal/boundary/shown_formats.h"

#include "internal/boundary/command_environment.h"
#include "platform/text.h"

namespace boundary {
namespace {

// `name` in lower case without "-", "_" and ".".
std::string CompactName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

void AddHost(std::vector<std::string>& hosts, std::string host) {
  if (host.empty()) return;
  host = platform::ToLowerASCII(host);
  for (const std::string& known : hosts) {
    if (known == host) return;
  }
  hosts.push_back(std::move(host));
}

// The host of a "//host[:port]/path/:key" key of npm's, or empty.
std::string NerfDartHost(std::string_view key) {
  if (!platform::StartsWith(key, "//")) return "";
  const std::string_view rest = key.substr(2);
  const size_t end = rest.find('/');
  return std::string(rest.substr(0, end));
}

// npm's programs and files that hold a key.
constexpr std::string_view kNpmRefused[] = {
    "script-shell", "shell",         "editor",      "git",      "browser", "viewer",
    "node-options", "onload-script", "init-module", "certfile", "keyfile",
};

// A value as npm's ini reader takes it: quotes taken off.
std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

bool CredentialKeyName(std::string_view name) {
  const std::string n = CompactName(name);
  if (n.empty()) return false;
  for (std::string_view word : {"token", "secret", "password", "passwd", "passphrase", "credential",
                                "apikey", "oauth", "privatekey", "cookie"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  for (size_t at = n.find("auth"); at != std::string::npos; at = n.find("auth", at + 1)) {
    if (n.compare(at, 6, "author") != 0 || n.compare(at, 8, "authoriz") == 0) return true;
  }
  if (platform::EndsWith(n, "pass")) return true;
  return n == "username" || n == "pat" || n == "jwt" || platform::EndsWith(n, "jwt");
}

bool CredentialValue(std::string_view value) {
  const std::string lower = platform::ToLowerASCII(value);
  for (std::string_view mark : {"authorization:", "authorization=", "private-token", "x-api-key",
                                "extraheader", "bearer ", "basic ", "proxy-authorization"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return ValueHoldsLogin(value);
}

std::string WithoutUrlLogins(std::string_view value, std::vector<std::string>& hosts) {
  std::string out;
  size_t copied = 0;
  for (size_t scheme = value.find("://"); scheme != std::string_view::npos;
       scheme = value.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < value.size() && value[end] != '/' && value[end] != '?' && value[end] != '#' &&
           value[end] != ' ' && value[end] != '\t' && value[end] != '\n' && value[end] != ',') {
      ++end;
    }
    const std::string_view authority = value.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(value.substr(copied, start - copied));
    AddHost(hosts, std::string(authority.substr(at + 1)));
    copied = start + at + 1;
  }
  out.append(value.substr(copied));
  return out;
}

ShownSettings FilteredNpmrc(std::string_view text) {
  ShownSettings shown;
  std::string& out = shown.text;
  for (const std::string& raw : platform::Split(text, "\n")) {
    const std::string_view line = platform::TrimSpace(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // A section of npm's ini: npm reads none of them for its settings.
      if (line.back() != ']') {
        shown = ShownSettings{"", {}, false};
        return shown;
      }
      out += std::string(line) + "\n";
      continue;
    }
    const size_t equals = line.find('=');
    const std::string_view key = platform::TrimSpace(line.substr(0, equals));
    const std::string_view value =
        equals == std::string_view::npos ? "" : platform::TrimSpace(line.substr(equals + 1));
    // "//host/path/:_authToken": the setting is the part after the last
    // ":" and it belongs to the host.
    std::string_view setting = Unquoted(key);
    const std::string host = NerfDartHost(setting);
    if (const size_t colon = setting.rfind(':');
        platform::StartsWith(setting, "//") && colon != std::string_view::npos) {
      setting = setting.substr(colon + 1);
    } else if (const size_t scope = setting.find(':');
               platform::StartsWith(setting, "@") && scope != std::string_view::npos) {
      setting = setting.substr(scope + 1);  // "@scope:registry"
    }
    std::string_view bare = setting;
    if (platform::EndsWith(bare, "[]")) bare = bare.substr(0, bare.size() - 2);
    bool refused = CredentialKeyName(bare) || CredentialKeyName(key);
    for (std::string_view program : kNpmRefused) {
      refused = refused || platform::ToLowerASCII(bare) == program;
    }
    if (!refused && CredentialValue(value) && !ValueHoldsLogin(value)) refused = true;
    if (refused) {
      AddHost(shown.dropped_logins, host);
      continue;
    }
    std::string kept = WithoutUrlLogins(value, shown.dropped_logins);
    // A signed or tokened query stays a login after the user part is gone.
    if (ValueHoldsLogin(kept)) continue;
    out += std::string(key) + "=" + kept + "\n";
  }
  return shown;
}

ShownSettings FilteredIni(std::string_view text) {
  ShownSettings shown;
  struct Entry {
    std::string key;
    std::vector<std::string> lines;  // the value's first line, then its continuations
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  std::vector<Section> sections;
  std::vector<std::string> lines = platform::Split(text, "\n");
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  for (const std::string& line : lines) {
    const std::string_view trimmed = platform::TrimSpace(line);
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
    const bool continues = line[0] == ' ' || line[0] == '\t';
    if (continues) {
      if (sections.empty() || sections.back().entries.empty()) return ShownSettings{"", {}, false};
      sections.back().entries.back().lines.emplace_back(trimmed);
      continue;
    }
    if (trimmed[0] == '[') {
      if (trimmed.back() != ']') return ShownSettings{"", {}, false};
      sections.push_back(
          {std::string(platform::TrimSpace(trimmed.substr(1, trimmed.size() - 2))), {}});
      continue;
    }
    const size_t split = trimmed.find_first_of("=:");
    if (split == std::string_view::npos || sections.empty()) return ShownSettings{"", {}, false};
    Entry entry;
    entry.key = platform::ToLowerASCII(platform::TrimSpace(trimmed.substr(0, split)));
    entry.lines.emplace_back(platform::TrimSpace(trimmed.substr(split + 1)));
    sections.back().entries.push_back(std::move(entry));
  }
  for (const Section& section : sections) {
    shown.text += "[" + section.name + "]\n";
    for (const Entry& entry : section.entries) {
      if (CredentialKeyName(entry.key) || entry.key == "keyring-provider" ||
          entry.key == "keyring_provider" || entry.key == "client-cert" ||
          entry.key == "client_cert") {
        continue;
      }
      std::vector<std::string> kept;
      bool refused = false;
      for (const std::string& value : entry.lines) {
        std::string clean = WithoutUrlLogins(value, shown.dropped_logins);
        refused = refused || CredentialValue(clean);
        kept.push_back(std::move(clean));
      }
      if (refused) continue;
      shown.text += entry.key + " =";
      for (size_t i = 0; i < kept.size(); ++i) {
        shown.text += (i == 0 ? (kept[i].empty() ? "" : " ") : "\n    ") + kept[i];
      }
      shown.text += "\n";
    }
  }
  return shown;
}

}  // namespace boundary
