// The person's configuration files as a confined command sees them: git's
// and cargo's, without the secrets they can hold and without the settings
// that would make git run a program. The confinement shows these copies,
// read-only, in place of the files (internal/tools/home_view.h).
#ifndef VARNOC_INTERNAL_BOUNDARY_SHOWN_CONFIG_H_
#define VARNOC_INTERNAL_BOUNDARY_SHOWN_CONFIG_H_

#include <string>
#include <string_view>
#include <vector>

namespace boundary {

// One entry of a git configuration file, as `git config --list` gives it:
// the section and the variable name in lower case, a subsection as written
// ("http.https://example.com/.extraheader"); `has_value` false for a bare
// name ("[core] bare" means true).
struct GitConfigEntry {
  std::string key;
  std::string value;
  bool has_value = true;
};

// The entries of one git configuration file, read by git itself without
// following its includes (and with neither the system's nor the person's
// own configuration); empty when git cannot read it.
std::vector<GitConfigEntry> ReadGitConfigEntries(const std::string& file);

// True when a confined command may see the entry `key` = `value` of the
// person's git configuration, for a command in `root`. Kept: identity,
// aliases (also those that run a shell: they run inside the boundary),
// includes, and everyday settings. Dropped:
//   - secrets: http.*.extraHeader, every credential.* key, the sendemail
//     section (smtpPass, its programs and server), any name whose variable
//     part holds TOKEN, SECRET, PASSWORD, PASSWD, PASSPHRASE or ends in
//     PASS, and any entry whose name or value holds a login in a URL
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

// Cargo's configuration (config.toml) without its secrets: every line whose
// key holds "token" or "credential" (registry.token, registries.x.token,
// credential-provider, global-credential-providers) and every line holding
// a login in a URL is left out, and with it whatever continues that line's
// value on later lines (an array or a multi-line string).
std::string FilteredCargoConfig(std::string_view text);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_SHOWN_CONFIG_H_
