/*
 * Produces reduced copies of git and cargo configuration text, leaving out entries that its rules
 * match as secrets or as settings that run programs. A git file is opened once and checked, then
 * git itself lists its entries through that same descriptor, so parsing is left to git and the
 * checks hold for the bytes it reads. Each entry is then judged on its own by GitEntryShown, and
 * FilteredGitConfig writes the remaining ones out again as configuration text, in their first
 * order. Cargo's text goes straight through the TOML filter. Nothing here keeps state between
 * calls.
 */
#include "internal/boundary/shown_config.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/audit/private_folders.h"
#include "internal/boundary/command_environment.h"
#include "internal/boundary/shown_formats.h"
#include "platform/context.h"
#include "platform/error.h"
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

// Trims and lowers the text first, so " EXT::sh" matches as well.
bool NamesRawTransport(std::string_view text) {
  const std::string lower = platform::ToLowerASCII(platform::TrimSpace(text));
  return platform::StartsWith(lower, "ext::") || platform::StartsWith(lower, "fd::");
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

// A link in `path` is resolved first, so a linked settings file can still be read. O_NOFOLLOW then
// refuses a last piece that became a link after that, and O_NONBLOCK keeps the open from hanging
// on a FIFO before fstat can reject it.
platform::Result<SettingsFd> OpenSettingsFile(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return platform::Errorf("{}: not found", path);
  const int fd = ::open(buf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return platform::Errorf("{}: {}", path, platform::ErrnoText(errno));
  SettingsFd opened(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return platform::Errorf("{}: not a file", path);
  }
  if (st.st_size > kSettingsFileLimit) return platform::Errorf("{}: too large", path);
  return opened;
}

// An empty file gives an empty string; nullopt means that it could not be opened, read or kept
// within the limit.
std::optional<std::string> ReadSettingsFile(const std::string& path) {
  platform::Result<SettingsFd> fd = OpenSettingsFile(path);
  if (!fd.ok()) return std::nullopt;
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // The size seen at opening may be outdated, as the file can grow while it is read. A text of
    // exactly the limit still passes, as it does there.
    if (text.size() > static_cast<size_t>(kSettingsFileLimit)) return std::nullopt;
  }
  return text;
}

std::vector<GitConfigEntry> ReadGitConfigEntries(const std::string& file) {
  std::vector<GitConfigEntry> entries;
  // Git reads the file the program opened (no link followed at its last
  // piece, a regular file), through this process's descriptor.
  platform::Result<SettingsFd> fd = OpenSettingsFile(file);
  if (!fd.ok()) return entries;
  platform::ProcessSpec spec;
  spec.program = platform::FindOnPath("git", platform::CurrentEnvironment());
  if (spec.program.empty()) spec.program = "/usr/bin/git";
  // The descriptor is close-on-exec, so git does not inherit it and reaches it under this
  // process's id instead. `fd` must therefore stay open until RunProcess returns.
  spec.args = {"config",
               "--file",
               "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd->get()),
               "--no-includes",
               "--null",
               "--list"};
  // Git reads neither the system's nor the person's configuration for itself (a
  // cycle of includes there would stop it), and expands nothing.
  spec.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
              "HOME=/nonexistent"};
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(10));
  platform::Result<platform::ProcessOutcome> ran = platform::RunProcess(ctx, spec);
  cancel();
  // A failed or timed-out run gives an empty list, which callers cannot tell from a file without
  // entries.
  if (!ran.ok() || ran->exit_code != 0) return entries;
  // The length is given because a plain "\0" would make an empty separator.
  for (const std::string& record : platform::Split(ran->output, std::string_view("\0", 1))) {
    if (record.empty()) continue;
    const size_t newline = record.find('\n');
    // Git puts a newline between key and value, and none after a key written without "=". Only the
    // first newline divides: "alias.x\na\nb" has the value "a\nb".
    if (newline == std::string::npos) {
      entries.push_back({record, "", false});
    } else {
      entries.push_back({record.substr(0, newline), record.substr(newline + 1), true});
    }
  }
  return entries;
}

// Works by exclusion: an entry that no rule below matches is shown. Section and name arrive in
// lower case, so the literals compared with them must be lower case too ("hookspath").
bool GitEntryShown(const GitConfigEntry& entry, const std::string& root) {
  const KeyParts k = SplitKey(entry.key);
  const std::string& s = k.section;
  const std::string& n = k.name;
  // Secrets.
  if (s == "credential" || s == "sendemail") return false;
  if (s == "http" && n == "extraheader") return false;
  // By the variable's name, by the subsection's (an alias named for its
  // token) and by the value: a header or a URL with a login, in an alias
  // as anywhere.
  if (CredentialKeyName(n)) return false;
  if (ValueHoldsLogin(entry.key) || CredentialValue(entry.value)) return false;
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
  // The subsection keeps its case and its dots: "lfs.customtransfer.NAME.path" has
  // "customtransfer.NAME", hence the lowering and the prefix test.
  if (s == "lfs" && (platform::StartsWith(platform::ToLowerASCII(k.subsection), "customtransfer") ||
                     platform::StartsWith(platform::ToLowerASCII(k.subsection), "extension") ||
                     n == "standalonetransferagent")) {
    return false;
  }
  if (s == "protocol" && n == "allow") return false;
  // A url entry can name a transport on either side, in its subsection or in its value, so both
  // are tested.
  if (s == "url" && NamesRawTransport(k.subsection)) return false;
  if ((s == "url" || s == "remote") && NamesRawTransport(entry.value)) return false;
  if (s == "core" && n == "hookspath") {
    const std::string_view path = platform::TrimSpace(entry.value);
    if (!path.empty() && path[0] != '/' && path[0] != '~') return true;  // the repository's own
    // An absolute path counts only inside `root`: with "/repo", "/repo/hooks" is shown and
    // "/opt/hooks" is not. Without a root no absolute path is shown, and "~/hooks" never is.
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
        // Git would read "\n" here as a plain "n" and file the entry under another subsection, so
        // the entry is dropped.
        continue;
      }
      header += " " + sub;
    }
    header += "]";
    // Neighbours share a header: user.name and user.email come under one [user]. A section that
    // returns later gets its header again, which keeps the order, and with it which of two values
    // wins.
    if (header != current) {
      out += header + "\n";
      current = header;
    }
    out += "\t" + k.name;
    // A bare name means true to git, while an empty value after "=" does not, so the difference is
    // kept.
    if (entry.has_value) out += " = " + Quoted(entry.value);
    out += "\n";
  }
  return out;
}

std::string FilteredCargoConfig(std::string_view text) { return FilteredToml(text).text; }

}  // namespace boundary
