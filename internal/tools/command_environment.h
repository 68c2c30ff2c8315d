// The environment a confined command gets: the one it was given, less what
// names a credential, a cloud or code-host account, or a way into the
// person's desktop session.
#ifndef VARNOC_INTERNAL_TOOLS_COMMAND_ENVIRONMENT_H_
#define VARNOC_INTERNAL_TOOLS_COMMAND_ENVIRONMENT_H_

#include <string>
#include <string_view>
#include <vector>

namespace tools {

// True when the variable `name` stays in a confined command's environment.
// Kept always (this list wins over the rest): PATH, HOME, the locale and
// terminal variables, the toolchains' and version managers' own variables,
// the proxy variables (either letter case) and git's author and committer
// identity. Dropped otherwise:
//   - every name whose upper-cased form contains KEY, TOKEN, SECRET,
//     PASSWORD, PASSWD, CREDENTIAL, CREDS, AUTH, SESSION, COOKIE or ASKPASS,
//     or ends in PASS;
//   - the variables of cloud and code-host tools (AWS_, AZURE_, GOOGLE_,
//     GCLOUD_, CLOUDSDK_, GH_, GITHUB_, GITLAB_, BITBUCKET_, ...), of this
//     program and of model services, and the database addresses that carry
//     a login (DATABASE_URL, *_DSN);
//   - the session bus, the display and the ssh agent; and TMPDIR, which
//     the confinement sets anew.
bool KeptInCommandEnvironment(std::string_view name);

// `env` (NAME=value entries) less the dropped variables, in order.
std::vector<std::string> CommandEnvironment(std::vector<std::string> env);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_COMMAND_ENVIRONMENT_H_
