// The environment a confined command gets: the one it was given, less what
// names or holds a credential, a cloud or code-host account, a way into the
// person's desktop session, or the person's proxy settings.
#ifndef VARNOC_INTERNAL_BOUNDARY_COMMAND_ENVIRONMENT_H_
#define VARNOC_INTERNAL_BOUNDARY_COMMAND_ENVIRONMENT_H_

#include <string>
#include <string_view>
#include <vector>

namespace boundary {

// True when the variable `name` stays in a confined command's environment
// (whatever its value; see CommandEnvironment). Dropped first, in any letter
// case: the proxy variables (every name ending in _PROXY, NO_PROXY,
// NOPROXY, npm's NPM_CONFIG_PROXY, NPM_CONFIG_HTTPS_PROXY and
// NPM_CONFIG_NOPROXY): the sandbox's own proxy replaces them. Kept then
// (this list wins over the rest): PATH, HOME, the locale and terminal
// variables, the toolchains' and version managers' own variables, and git's
// author and committer identity. Dropped otherwise:
//   - every name whose upper-cased form contains KEY, TOKEN, SECRET,
//     PASSWORD, PASSWD, PASSPHRASE, CREDENTIAL, CREDS, AUTH, SESSION,
//     COOKIE, ASKPASS or WEBHOOK, or ends in PASS or _PWD;
//   - git settings given through the environment (GIT_CONFIG_PARAMETERS,
//     GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n, GIT_CONFIG_VALUE_n,
//     GIT_CONFIG_GLOBAL, ...): commands read the person's git
//     configuration as the filtered copy of internal/tools/shown_config.h;
//   - the variables of cloud and code-host tools (AWS_, AZURE_, GOOGLE_,
//     GCLOUD_, CLOUDSDK_, GH_, GITHUB_, GITLAB_, BITBUCKET_, ...), of this
//     program and of model services, and the database addresses that carry
//     a login (DATABASE_URL, *_DSN);
//   - the session bus, the display and the ssh agent; and TMPDIR, which
//     the confinement sets anew.
bool KeptInCommandEnvironment(std::string_view name);

// True when `value` holds a login: a URL (anything with "://") with a user
// part ("https://user:pass@host/", "redis://:pw@host", "https://TOKEN@host/"),
// or with a query parameter whose upper-cased name contains TOKEN, KEY,
// SECRET, PASSWORD, PASSWD, PWD, PASS, AUTH, SIG or CREDENTIAL ("?token=",
// "&access_token=", "?X-Amz-Signature="). A value may list several URLs,
// separated by blanks, commas, semicolons or "|".
bool ValueHoldsLogin(std::string_view value);

// True when `name` is one of the proxy variables above.
bool IsProxyVariable(std::string_view name);

// `env` (NAME=value entries) less the dropped variables and every variable
// whose value holds a login (whatever its name), in order.
std::vector<std::string> CommandEnvironment(std::vector<std::string> env);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_COMMAND_ENVIRONMENT_H_
