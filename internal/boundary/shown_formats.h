// The person's tool settings in the formats the tools read them (TOML,
// npm's npmrc, the INI files of pip), filtered for the commands that run
// without asking: each file is parsed and written anew from what was
// parsed, so that no spelling of a key (a quoted or escaped key, an inline
// table, a continuation line) carries a secret past the filter. A file that
// does not parse is shown empty.
//
// What every filter drops (the home view's table, home_view.h, says which
// file goes through which):
//   - a key whose name holds a credential (CredentialKeyName) or whose value
//     does (CredentialValue: a header, a bearer token);
//   - a key that names a program the tool runs (each format's own list);
//   - a URL's user part ("https://user:token@host/"): the URL stays, without
//     it, so that the registry it names still works; the host is recorded
//     in `dropped_logins`.
#ifndef VARNOC_INTERNAL_BOUNDARY_SHOWN_FORMATS_H_
#define VARNOC_INTERNAL_BOUNDARY_SHOWN_FORMATS_H_

#include <string>
#include <string_view>
#include <vector>

namespace boundary {

// A filtered settings file.
struct ShownSettings {
  std::string text;
  // The hosts ("registry.example.com", "127.0.0.1:4873") whose login the
  // filter took out, in order, without duplicates.
  std::vector<std::string> dropped_logins;
  // False when the file did not parse; `text` is then empty.
  bool parsed = true;
};

// True when a setting named `name` (one key, or the last piece of a dotted
// one; any letter case, "-" and "_" ignored) holds a credential: it holds
// TOKEN, SECRET, PASSWORD, PASSWD, PASSPHRASE, CREDENTIAL, APIKEY, OAUTH,
// PRIVATEKEY, COOKIE or AUTH (but not AUTHOR, which names a person; AUTHORIZATION
// counts), ends in PASS, or is
// "username", "_auth", "pat" or "jwt".
bool CredentialKeyName(std::string_view name);

// True when a setting's value holds a credential: an HTTP header that
// carries one ("Authorization: ...", "Private-Token: ...", "X-Api-Key"), a
// bearer or basic scheme, git's extraHeader, or a URL with a user part or a
// signed query (ValueHoldsLogin).
bool CredentialValue(std::string_view value);

// `value` with the user part of each URL in it taken out; the hosts of the
// URLs that had one go to `hosts`.
std::string WithoutUrlLogins(std::string_view value, std::vector<std::string>& hosts);

// Cargo's config.toml: drops, beside the above, every key below a table or
// key whose name holds a credential (registries.x.token, credential-provider,
// global-credential-providers) and the programs cargo runs (runner, linker,
// rustc, rustdoc, rustc-wrapper, rustc-workspace-wrapper). Inline tables
// and arrays are filtered member by member.
ShownSettings FilteredToml(std::string_view text);

// npm's npmrc (~/.npmrc, $PREFIX/etc/npmrc, npm's own npmrc): drops, beside
// the above, the logins of "//host/:_authToken"-style keys (recorded by
// host), certfile and keyfile, and the programs npm runs (script-shell,
// shell, editor, git, browser, viewer, node-options, onload-script,
// init-module). The registry lines stay.
ShownSettings FilteredNpmrc(std::string_view text);

// pip's pip.conf (INI, with continuation lines): drops, beside the above,
// keyring-provider and client-cert. index-url and extra-index-url stay,
// without their user part.
ShownSettings FilteredIni(std::string_view text);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_SHOWN_FORMATS_H_
