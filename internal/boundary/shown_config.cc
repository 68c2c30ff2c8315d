#include "internal/boundary/shown_config.h"

#include "internal/audit/private_folders.h"
#include "internal/boundary/command_environment.h"
#include "platform/context.h"
#include "platform/process.h"
#include "platform/text.h"

namespace boundary {
namespace {

struct KeyParts {
  std::string section;     // lower case
  std::string subsection;  // as written; empty when none
  std::string name;        // lower case
};

KeyParts SplitKey(const std::string& key) {
  KeyParts parts;
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string::npos) {
    parts.section = platform::ToLowerASCII(key);
    return parts;
  }
  parts.section = platform::ToLowerASCII(key.substr(0, first));
  parts.name = platform::ToLowerASCII(key.substr(last + 1));
  if (last > first) parts.subsection = key.substr(first + 1, last - first - 1);
  return parts;
}

bool NamesRawTransport(std::string_view text) {
  const std::string lower = platform::ToLowerASCII(platform::TrimSpace(text));
  return platform::StartsWith(lower, "ext::") || platform::StartsWith(lower, "fd::");
}

bool Contains(const std::string& upper, std::string_view word) {
  return upper.find(word) != std::string::npos;
}

std::string UpperName(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A value quoted for a git configuration file.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<GitConfigEntry> ReadGitConfigEntries(const std::string& file) {
  platform::ProcessSpec spec;
  spec.program = platform::FindOnPath("git", platform::CurrentEnvironment());
  if (spec.program.empty()) spec.program = "/usr/bin/git";
  spec.args = {"config", "--file", file, "--no-includes", "--null", "--list"};
  // Git reads neither the system's nor the person's configuration for itself (a
  // cycle of includes there would stop it), and expands nothing.
  spec.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
              "HOME=/nonexistent"};
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(10));
  platform::Result<platform::ProcessOutcome> ran = platform::RunProcess(ctx, spec);
  cancel();
  std::vector<GitConfigEntry> entries;
  if (!ran.ok() || ran->exit_code != 0) return entries;
  for (const std::string& record : platform::Split(ran->output, std::string_view("\0", 1))) {
    if (record.empty()) continue;
    const size_t newline = record.find('\n');
    if (newline == std::string::npos) {
      entries.push_back({record, "", false});
    } else {
      entries.push_back({record.substr(0, newline), record.substr(newline + 1), true});
    }
  }
  return entries;
}

bool GitEntryShown(const GitConfigEntry& entry, const std::string& root) {
  const KeyParts k = SplitKey(entry.key);
  const std::string& s = k.section;
  const std::string& n = k.name;
  // Secrets.
  if (s == "credential" || s == "sendemail") return false;
  if (s == "http" && n == "extraheader") return false;
  const std::string upper_name = UpperName(n);
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASSPHRASE"}) {
    if (Contains(upper_name, word)) return false;
  }
  if (platform::EndsWith(upper_name, "PASS")) return false;
  if (ValueHoldsLogin(entry.key) || ValueHoldsLogin(entry.value)) return false;
  // What runs a program.
  if (s == "core" && (n == "fsmonitor" || n == "sshcommand" || n == "gitproxy" || n == "askpass" ||
                      n == "pager" || n == "editor")) {
    return false;
  }
  if (s == "sequence" && n == "editor") return false;
  if (s == "pager" || s == "filter") return false;
  if (platform::EndsWith(n, "cmd")) return false;
  if (s == "diff" && (n == "external" || n == "command" || n == "textconv")) return false;
  if (s == "merge" && n == "driver") return false;
  if (s == "lfs" && (platform::StartsWith(platform::ToLowerASCII(k.subsection), "customtransfer") ||
                     platform::StartsWith(platform::ToLowerASCII(k.subsection), "extension") ||
                     n == "standalonetransferagent")) {
    return false;
  }
  if (s == "protocol" && n == "allow") return false;
  if (s == "url" && NamesRawTransport(k.subsection)) return false;
  if ((s == "url" || s == "remote") && NamesRawTransport(entry.value)) return false;
  if (s == "core" && n == "hookspath") {
    const std::string_view path = platform::TrimSpace(entry.value);
    if (!path.empty() && path[0] != '/' && path[0] != '~') return true;  // the repository's own
    return !root.empty() && path[0] == '/' && audit::InsideAny(path, {root});
  }
  return true;
}

std::string FilteredGitConfig(const std::vector<GitConfigEntry>& entries, const std::string& root) {
  std::string out =
      "# The person's git configuration as commands that run without asking see it: secrets\n"
      "# and the settings that run programs are left out.\n";
  std::string current;  // the section header written last
  for (const GitConfigEntry& entry : entries) {
    if (!GitEntryShown(entry, root)) continue;
    const KeyParts k = SplitKey(entry.key);
    if (k.name.empty()) continue;
    std::string header = "[" + k.section;
    if (!k.subsection.empty()) {
      std::string sub = Quoted(k.subsection);
      // A subsection knows no escapes but for \\ and \".
      if (sub.find("\\n") != std::string::npos || sub.find("\\t") != std::string::npos ||
          sub.find("\\b") != std::string::npos) {
        continue;
      }
      header += " " + sub;
    }
    header += "]";
    if (header != current) {
      out += header + "\n";
      current = header;
    }
    out += "\t" + k.name;
    if (entry.has_value) out += " = " + Quoted(entry.value);
    out += "\n";
  }
  return out;
}

std::string FilteredCargoConfig(std::string_view text) {
  std::string out;
  // Brackets and multi-line strings still open on a dropped line.
  int open_brackets = 0;
  bool in_triple = false;
  bool dropping = false;
  std::vector<std::string> lines = platform::Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const std::string& line : lines) {
    if (dropping) {
      for (size_t i = 0; i < line.size(); ++i) {
        if (in_triple) {
          if (line.compare(i, 3, "\"\"\"") == 0 || line.compare(i, 3, "'''") == 0) {
            in_triple = false;
            i += 2;
          }
        } else if (line[i] == '[' || line[i] == '{') {
          ++open_brackets;
        } else if (line[i] == ']' || line[i] == '}') {
          --open_brackets;
        }
      }
      if (!in_triple && open_brackets <= 0) dropping = false;
      continue;
    }
    const std::string_view trimmed = platform::TrimSpace(line);
    const size_t equals = trimmed.find('=');
    bool drop = ValueHoldsLogin(line);
    if (!drop && equals != std::string_view::npos && !platform::StartsWith(trimmed, "[") &&
        !platform::StartsWith(trimmed, "#")) {
      const std::string key = platform::ToLowerASCII(trimmed.substr(0, equals));
      drop = key.find("token") != std::string::npos || key.find("credential") != std::string::npos;
    }
    if (!drop) {
      out += line;
      out += "\n";
      continue;
    }
    // What the dropped value still holds open.
    open_brackets = 0;
    in_triple = false;
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : trimmed.substr(equals + 1);
    for (size_t i = 0; i < value.size(); ++i) {
      if (value.compare(i, 3, "\"\"\"") == 0 || value.compare(i, 3, "'''") == 0) {
        in_triple = !in_triple;
        i += 2;
      } else if (!in_triple && (value[i] == '[' || value[i] == '{')) {
        ++open_brackets;
      } else if (!in_triple && (value[i] == ']' || value[i] == '}')) {
        --open_brackets;
      }
    }
    dropping = in_triple || open_brackets > 0;
  }
  return out;
}

}  // namespace boundary
