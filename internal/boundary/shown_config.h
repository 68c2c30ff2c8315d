// The person's configuration files as a confined command sees them: git's
// and cargo's, without the secrets they can hold and without the settings
// that would make git run a program. The confinement shows these copies,
// read-only, in place of the files (internal/boundary/home_view.h).
#ifndef VARNOC_INTERNAL_BOUNDARY_SHOWN_CONFIG_H_
#define VARNOC_INTERNAL_BOUNDARY_SHOWN_CONFIG_H_

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace boundary {

// The largest settings file the program reads.
inline constexpr long kSettingsFileLimit = 4 << 20;

// An open descriptor of a settings file, closed with the object.
class SettingsFd {
 public:
  explicit SettingsFd(int fd) : fd_(fd) {}
  SettingsFd(SettingsFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SettingsFd& operator=(SettingsFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  SettingsFd(const SettingsFd&) = delete;
  SettingsFd& operator=(const SettingsFd&) = delete;
  ~SettingsFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the settings file at `path` (links before its last piece resolved,
// none at it) for reading; fails unless it is a regular file of at most
// kSettingsFileLimit bytes.
platform::Result<SettingsFd> OpenSettingsFile(const std::string& path);

// The text of the settings file at `path`, read from the descriptor
// OpenSettingsFile gives; nullopt when it cannot be opened or read.
std::optional<std::string> ReadSettingsFile(const std::string& path);

// One entry of a git configuration file, as `git config --list` gives it:
// the section and the variable name in lower case, a subsection as written
// ("http.https://example.com/.extraheader"); `has_value` false for a bare
// name ("[core] bare" means true).
struct GitConfigEntry {
  std::string key;
  std::string value;
  bool has_value = true;
};

// The entries of one git configuration file, read by git itself (`git
// config --list --null --file` on the descriptor this process opened, so
// that what git reads is the file checked) without following its includes (and with neither the
// system's nor the person's own configuration); empty when git cannot read it.
std::vector<GitConfigEntry> ReadGitConfigEntries(const std::string& file);

// True when a confined command may see the entry `key` = `value` of the
// person's git configuration, for a command in `root`. Kept: identity,
// aliases (also those that run a shell: they run inside the boundary),
// includes (the caller rewrites them to the copies it made, see
// home_view.h), and everyday settings. Dropped:
//   - secrets: http.*.extraHeader, every credential.* key, the sendemail
//     section (smtpPass, its programs and server), any variable whose name
//     holds a credential (CredentialKeyName: token, apiKey, oauth, ...),
//     any value that does (CredentialValue: a header, a bearer token, also
//     in an alias) and any entry whose name or value holds a login in a URL
//     ("url.https://user:tok@host/.insteadOf", "remote.x.url");
//   - what runs a program or reaches out: core.fsmonitor, core.sshCommand,
//     core.gitProxy, core.askPass, core.pager, core.editor, sequence.editor,
//     pager.*, every variable ending in "cmd" (difftool.*.cmd, ...),
//     diff.external, diff.*.command, diff.*.textconv, merge.*.driver, the
//     filter.* section, lfs.customtransfer.* and lfs.extension.*,
//     protocol.*.allow and protocol.allow (so ext:: and fd:: stay off),
//     url.*.insteadOf and pushInsteadOf and remote URLs naming ext:: or
//     fd::, and core.hooksPath unless it is relative or lies inside `root`.
bool GitEntryShown(const GitConfigEntry& entry, const std::string& root);

// A git configuration file holding the shown entries of `entries`, in
// order, written so that git reads back the same keys and values.
std::string FilteredGitConfig(const std::vector<GitConfigEntry>& entries, const std::string& root);

// Cargo's configuration (config.toml) without its secrets: FilteredToml
// (shown_formats.h); empty when it does not parse.
std::string FilteredCargoConfig(std::string_view text);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_SHOWN_CONFIG_H_
