// The environment a confined command gets: the one it was given, less what
// names or holds a credential, a cloud or code-host account, a way into the
// person's desktop session, or the person's proxy settings.
//
// What goes, by the variable's name (upper-cased) or its value; each row
// with a kept twin that shows where the rule stops:
//
//   rule                          dropped (example)                 kept twin
//   ----------------------------  --------------------------------  ------------------
//   the person's proxy            HTTPS_PROXY, no_proxy,            GOPROXY (a module
//                                 npm_config_proxy                  registry)
//   a credential word anywhere    API_KEY, NPM_TOKEN, DB_PASSWORD,  NODE_ENV, EDITOR
//   in the name                   BASIC_AUTH, XDG_SESSION_ID,
//                                 SLACK_WEBHOOK_URL, GIT_ASKPASS
//   a credential ending           SSHPASS, MYSQL_PWD, SENTRY_DSN,   PWD, OLDPWD
//                                 DEPLOY_JWT, GITHUB_PAT,
//                                 REGISTRY_LOGIN, STRIPE_SK
//   per-host gem logins           BUNDLE_GEMS__EXAMPLE__COM=u:s     BUNDLE_WITHOUT=a:b,
//   (Bundler's BUNDLE_<HOST>)                                       BUNDLE_PATH
//   git settings through the      GIT_CONFIG_PARAMETERS,            GIT_AUTHOR_NAME
//   environment                   GIT_CONFIG_KEY_0
//   clouds, code hosts, model     AWS_PROFILE, GH_HOST, OPENAI_*,   GOPATH, JAVA_HOME
//   services, this program        GORVANE_*, DOCKER_HOST
//   the desktop session           DISPLAY, SSH_AUTH_SOCK, TMPDIR    TERM, LANG
//   a URL with a user part        X=https://u:p@host/,              X=https://host/a
//                                 X=https://TOKEN@host/
//   a URL with a secret query     X=https://host/?token=...         X=https://host/?page=2
//   parameter
//   a URL whose path or query     X=https://hooks.example.com/      X=https://host/
//   holds a long random segment   services/T0/B0/Zx81...(20+)       libs-release-local
//   (20+ base64url characters
//   with a digit or a capital,
//   or none of "-" and "_")
//   a key=value string with a     X=host=db user=app password=s     X=mode=fast user=app
//   password
//   a Java property holding a     JAVA_OPTS=-Ddb.password=s,        JAVA_OPTS=-Xmx2g
//   password in *_OPTS or         MAVEN_OPTS=-Dtoken.secret=s       -Dfile.encoding=UTF-8
//   *_OPTIONS
//
// Kept whatever its value looks like (this list wins over the words): PATH,
// HOME, the locale and terminal variables, the toolchains' and version
// managers' own variables, and git's author and committer identity; a login
// in their value still drops them.
//
// A person who wants a command to see a dropped variable approves the
// command (an approved command gets the environment the program started
// with), or gives the value in a form no rule above takes for a login.
#ifndef VARNOC_INTERNAL_BOUNDARY_COMMAND_ENVIRONMENT_H_
#define VARNOC_INTERNAL_BOUNDARY_COMMAND_ENVIRONMENT_H_

#include <string>
#include <string_view>
#include <vector>

namespace boundary {

// True when the variable `name` stays in a confined command's environment
// by its name alone (see the table above). Dropped first, in any letter
// case: the proxy variables (every name ending in _PROXY, NO_PROXY,
// NOPROXY, npm's NPM_CONFIG_PROXY, NPM_CONFIG_HTTPS_PROXY and
// NPM_CONFIG_NOPROXY): the sandbox's own proxy replaces them. Kept then:
// the kept list. Dropped otherwise:
//   - every name whose upper-cased form contains KEY, TOKEN, SECRET,
//     PASSWORD, PASSWD, PASSPHRASE, CREDENTIAL, CREDS, AUTH, SESSION,
//     COOKIE, ASKPASS or WEBHOOK, or ends in PASS, _PWD, _DSN, _JWT, _PAT,
//     _LOGIN or _SK;
//   - git settings given through the environment (GIT_CONFIG_PARAMETERS,
//     GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n, GIT_CONFIG_VALUE_n,
//     GIT_CONFIG_GLOBAL, ...): commands read the person's git
//     configuration as the filtered copy of shown_config.h;
//   - the variables of cloud and code-host tools (AWS_, AZURE_, GOOGLE_,
//     GCLOUD_, CLOUDSDK_, GH_, GITHUB_, GITLAB_, BITBUCKET_, ...), of this
//     program and of model services, and the database addresses that carry
//     a login (DATABASE_URL, *_DSN);
//   - the session bus, the display and the ssh agent; and TMPDIR, which
//     the confinement sets anew.
bool KeptInCommandEnvironment(std::string_view name);

// True when `value` holds a login, whatever the variable's name:
//   - a URL (anything with "://") with a user part ("https://user:pass@host/",
//     "redis://:pw@host", "https://TOKEN@host/"), with a query parameter
//     whose upper-cased name contains TOKEN, KEY, SECRET, PASSWORD, PASSWD,
//     PWD, PASS, AUTH, SIG or CREDENTIAL ("?token=", "&access_token=",
//     "?X-Amz-Signature="), or whose path or query holds a random-looking
//     segment of 20 or more base64url characters (a web hook's secret path);
//     a value may list several URLs, separated by blanks, commas, semicolons
//     or "|";
//   - a key=value string with a "password=" or "passwd=" pair (libpq's and
//     ODBC's connection strings), in any letter case.
bool ValueHoldsLogin(std::string_view value);

// True when the pair holds a login by the rules that read both: Bundler's
// per-host logins (BUNDLE_ followed by a host, its dots written "__", with
// a "user:secret" value) and a Java system property whose name holds
// PASSWORD, PASSWD, SECRET, TOKEN or CREDENTIAL ("-Ddb.password=...") in a
// variable whose name ends in _OPTS or _OPTIONS (JAVA_OPTS, MAVEN_OPTS,
// JAVA_TOOL_OPTIONS).
bool EntryHoldsLogin(std::string_view name, std::string_view value);

// True when `name` is one of the proxy variables above.
bool IsProxyVariable(std::string_view name);

// `env` (NAME=value entries) less the dropped variables and every variable
// whose value holds a login (whatever its name), in order.
std::vector<std::string> CommandEnvironment(std::vector<std::string> env);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_COMMAND_ENVIRONMENT_H_
