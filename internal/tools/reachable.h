// What a confined command may reach beyond its sandbox: the registries the
// root's package managers name, and the project's running app.
//
// The registries are asked of the managers themselves, inside the sandbox
// before its first command (so that no command of the same Confinement can
// have changed their configuration yet): each manager whose files the root
// holds and that is installed answers with its configured registry or its
// built-in default, and every http(s) address in its answer is admitted
// (https: a CONNECT tunnel to that host and port; http: plain requests).
#ifndef VARNOC_INTERNAL_TOOLS_REACHABLE_H_
#define VARNOC_INTERNAL_TOOLS_REACHABLE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"

namespace tools {

struct ReachableHost {
  std::string host;  // lower case, without brackets
  int port = 0;
  bool plain_http = false;  // true: plain HTTP requests; false: tunnels (https)

  bool operator==(const ReachableHost&) const = default;
};

// Every http:// and https:// address in `text`, as hosts (duplicates once).
std::vector<ReachableHost> HostsInText(std::string_view text);

// The running app's address ("http://127.0.0.1:5173/" and the like): a
// loopback host, plain http, no user, no fragment. Both loopback names are
// admitted for its port. Nothing for any other address.
std::vector<ReachableHost> RunningAppHosts(std::string_view address);

// True when `address` is a running-app address RunningAppHosts accepts. An
// address without a port has its scheme's default ("http://localhost/" is
// port 80).
bool ValidRunningAppAddress(std::string_view address);

// The line a turn's output gets when the card's running-app `address`
// cannot be let in to the commands (it is then left out), or "" when it
// can or is empty.
std::string RunningAppLeftOut(std::string_view address);

// Runs a manager's question in the sandbox; `spec` has its program (a
// path), arguments, folder and environment set.
using RunInSandbox =
    std::function<platform::Result<platform::ProcessOutcome>(platform::ProcessSpec spec)>;

// Asks each package manager of `root` (found on the PATH of `env`) for its
// registries. Managers that are missing or fail add nothing.
std::vector<ReachableHost> AskRegistries(const RunInSandbox& run, const std::string& root,
                                         const std::vector<std::string>& env);

// True when `hosts` holds host:port for this kind of request.
bool Admits(const std::vector<ReachableHost>& hosts, const std::string& host, int port,
            bool plain_http);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_REACHABLE_H_
