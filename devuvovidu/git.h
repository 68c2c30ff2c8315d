// Running git for the build workspace, and the environment that git and the
// shells of team workers get.
//
// Every git command runs as
//   git -C <folder> -c user.name=Varnoc AI Team -c user.email=<fixed>
//       -c commit.gpgsign=false -c core.hooksPath=/dev/null
//       -c core.fsmonitor=false <arguments>
// with workerEnvironment() plus GIT_CONFIG_NOSYSTEM=1 and
// GIT_CONFIG_GLOBAL=/dev/null, so no hook or file-system monitor of any
// repository runs (a nested repository's included: the settings reach the
// git that runs there) and neither the system's nor the user's git
// configuration applies. git is looked up on the search path of this
// process.
//
// Error text of a failed command (non-zero exit, no git, cancellation):
//   "git <arguments joined by blanks>: <combined output>"
// with the output cut at 1500 bytes and followed by
// "\n[truncated; retrieve the source for details]". When git cannot be
// started there is no output and the text ends in ": ".
//
// Threads: every function here may be called from several tasks at once.
#ifndef VARNOC_DEVUVOVIDU_GIT_H_
#define VARNOC_DEVUVOVIDU_GIT_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/process.h"
#include "platform/result.h"

namespace devuvovidu {

// The session bus address of workers: a path that is no socket, so no
// client reaches the session bus (and its Secret Service) from a worker.
inline constexpr std::string_view kSessionBusVariable = "DBUS_SESSION_BUS_ADDRESS";
inline constexpr std::string_view kUnreachableSessionBus = "unix:path=/dev/null";

// The committer identity of every team commit.
inline constexpr std::string_view kGitUserName = "Varnoc AI Team";
inline constexpr std::string_view kGitUserEmail = "team@varnoc.localhost";

// The process environment without the entries whose name (compared in upper
// case) contains TOKEN, SECRET, PASSWORD, API_KEY, ACCESS_KEY or PRIVATE_KEY,
// begins with GORVANE_, QUARNEL_, OPENAI_ or ANTHROPIC_, ends with
// _CREDENTIALS, PASSWD or _PASS, or is SSH_AUTH_SOCK, NODE_TEST_CONTEXT,
// DATABASE_URL or KUBECONFIG. Kept entries are unchanged and in order;
// DBUS_SESSION_BUS_ADDRESS is replaced by an address that cannot connect,
// given last.
std::vector<std::string> workerEnvironment();
// The same filter over a given environment.
std::vector<std::string> workerEnvironmentOf(const std::vector<std::string>& environment);

// Runs git in `folder` with `args` and gives its combined output trimmed of
// white space, or the error described above.
platform::Result<std::string> gitCommand(const platform::Context& ctx, std::string_view folder,
                                         const std::vector<std::string>& args);

using platform::FindOnPath;

// Short git steps that must not be cut off half way (a merge into the
// integration tree and its abort, a worker's final commit) run on a context
// of their own: a Stop of the turn does not end them, only this bound does.
// Killing git inside such a step would leave a half-made merge or commit
// behind and report the cancellation as the step's failure.
inline constexpr std::chrono::seconds kGitFinishBound{120};
std::pair<platform::Context, platform::CancelFunc> gitFinishContext();

// Commits everything of the work tree at `folder`: first the nested
// repositories are taken out (takeOutNestedRepositories; what was is added
// to `*taken_out` when given), then its source listing is added (ignored
// files too, at most 100 paths per command) after "add --update", then
// committed with `message` even when nothing changed. Gives the new commit.
platform::Result<std::string> checkpoint(const platform::Context& ctx, std::string_view folder,
                                         std::string_view message,
                                         std::vector<std::string>* taken_out = nullptr);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_GIT_H_
