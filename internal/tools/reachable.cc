/*
 * Works out which host and port pairs a confined command may reach. Addresses come from two
 * sources: the answers of the package managers whose marker files lie in the root, and the running
 * app's address. Both end as ReachableHost entries, which Admits compares with a request.
 * AskRegistries starts a thread per question, and these threads share one mutex and one result
 * list. Each address in an answer goes through HostsInText, while the running app's goes through
 * the stricter RunningAppPort.
 */
#include "internal/tools/reachable.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tools {
namespace {

// A manager's question: asked when one of `markers` is in the root and
// `program` is on the PATH.
struct RegistryQuestion {
  std::vector<std::string_view> markers;
  std::string_view program;
  std::vector<std::string> args;
};

const std::vector<RegistryQuestion>& Questions() {
  // Built on first use and kept for the life of the process, so no destructor runs at exit while
  // another thread may still read it.
  static const auto* questions = new std::vector<RegistryQuestion>{
      {{"package.json", "package-lock.json", ".npmrc", "bun.lockb", "bun.lock"},
       "npm",
       {"config", "get", "registry"}},
      {{"pnpm-lock.yaml", "pnpm-workspace.yaml"}, "pnpm", {"config", "get", "registry"}},
      // Yarn 2 and later, then Yarn 1.
      {{"yarn.lock", ".yarnrc.yml", ".yarnrc"}, "yarn", {"config", "get", "npmRegistryServer"}},
      {{"yarn.lock", ".yarnrc"}, "yarn", {"config", "get", "registry"}},
      // pip's configured indexes (files and PIP_* variables), else its own
      // default index and the host it serves archives from.
      {{"requirements.txt", "pyproject.toml", "setup.py", "setup.cfg", "Pipfile"},
       "python3",
       {"-c",
        "from pip._internal.configuration import Configuration\n"
        "c = Configuration(isolated=False)\n"
        "c.load()\n"
        "items = list(c.items())\n"
        "print(*[v for k, v in items if k.split('.')[-1] in "
        "('index-url', 'extra-index-url', 'find-links')])\n"
        "if not any(k.split('.')[-1] == 'index-url' for k, _ in items):\n"
        "    from pip._internal.models.index import PyPI\n"
        "    print(PyPI.simple_url, 'https://' + PyPI.file_storage_domain + '/')\n"}},
      {{"composer.json", "composer.lock"}, "composer", {"config", "--list"}},
  };
  return *questions;
}

const RE2& UrlPattern() {
  // The address ends at white space, a quote, an angle bracket, a comma or a semicolon, so one
  // inside JSON or a list comes out without what follows it. The outer group is what
  // FindAndConsume copies into `found`.
  static const RE2* re = new RE2(R"((?i)(https?://[^\s'"<>,;]+))");
  return *re;
}

bool IsLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

std::vector<ReachableHost> HostsInText(std::string_view text) {
  std::vector<ReachableHost> hosts;
  re2::StringPiece input(text.data(), text.size());
  std::string found;
  while (RE2::FindAndConsume(&input, UrlPattern(), &found)) {
    platform::Result<platform::Url> url = platform::ParseUrl(found);
    if (!url.ok() || url->Hostname().empty()) continue;
    ReachableHost h;
    h.host = platform::ToLowerASCII(url->Hostname());
    h.plain_http = url->scheme == "http";
    const std::string port = url->Port();
    h.port = port.empty() ? (h.plain_http ? 80 : 443) : std::atoi(port.c_str());
    if (h.port <= 0 || h.port > 65535) continue;
    // Equality covers host, port and plain_http, so one host named over both http and https gives
    // two entries. The order is that of first appearance.
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  }
  return hosts;
}

namespace {

// The running app's port: the address's own, else its scheme's default
// ("http://localhost/" is port 80); 0 when it is no running-app address.
int RunningAppPort(std::string_view address) {
  platform::Result<platform::Url> url = platform::ParseUrl(address);
  if (!url.ok() || url->scheme != "http" || url->user.has_value() || url->has_fragment ||
      !IsLoopbackName(platform::ToLowerASCII(url->Hostname()))) {
    return 0;
  }
  const std::string port = url->Port();
  if (port.empty()) return 80;
  // The length is checked before atoi so the number can't overflow an int. "65536" has five
  // digits, passes here and becomes 0 at the range check below.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int n = std::atoi(port.c_str());
  return n > 0 && n <= 65535 ? n : 0;
}

}  // namespace

bool ValidRunningAppAddress(std::string_view address) { return RunningAppPort(address) > 0; }

std::string RunningAppLeftOut(std::string_view address) {
  // An empty address means there is no running app, so nothing was left out and no line is due.
  if (address.empty() || ValidRunningAppAddress(address)) return "";
  std::string shown(address.substr(0, 200));
  if (shown.size() < address.size()) shown += "…";
  platform::Result<platform::Url> url = platform::ParseUrl(address);
  const bool https = url.ok() && url->scheme == "https";
  return "The running app's address " + shown + " was left out of this turn: " +
         (https ? "commands that run without asking reach a running app over plain http only"
                : "commands that run without asking reach only a local http address such as "
                  "http://127.0.0.1:5173/ (no user name, no #)");
}

std::vector<ReachableHost> RunningAppHosts(std::string_view address) {
  const int port = RunningAppPort(address);
  if (port == 0) return {};
  return {{"127.0.0.1", port, true}, {"localhost", port, true}};
}

std::vector<ReachableHost> AskRegistries(const RunInSandbox& run, const std::string& root,
                                         const std::vector<std::string>& env) {
  std::vector<platform::ProcessSpec> asks;
  for (const RegistryQuestion& q : Questions()) {
    bool marked = false;
    for (std::string_view marker : q.markers) {
      // One marker is enough. A root with yarn.lock gets both yarn questions, and an answer such
      // as "undefined" holds no address and adds nothing.
      marked = marked || platform::FileExists(platform::JoinPath(root, marker));
    }
    if (!marked) continue;
    const std::string program = platform::FindOnPath(q.program, env);
    if (program.empty()) continue;
    // Only the answer itself (standard output): a warning on standard
    // error may name other addresses.
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    // The shell gets the program as $0 and its arguments as $@, both quoted, so no path or
    // argument is split or expanded. Through exec the exit code checked below is the manager's
    // own.
    spec.args = {"-c", "exec \"$0\" \"$@\" 2>/dev/null", program};
    spec.args.insert(spec.args.end(), q.args.begin(), q.args.end());
    spec.dir = root;
    spec.env = env;
    spec.keep_head = 16384;
    spec.output_grace = std::chrono::milliseconds(100);
    asks.push_back(std::move(spec));
  }
  std::mutex mu;
  std::vector<ReachableHost> hosts;
  std::vector<std::thread> threads;
  for (platform::ProcessSpec& spec : asks) {
    // The threads hold references to `run`, `mu` and `hosts`, so all must be joined before this
    // function returns. `run` is called from several threads at once and must allow that.
    threads.emplace_back([&, spec = std::move(spec)]() mutable {
      platform::Result<platform::ProcessOutcome> ran = run(std::move(spec));
      if (!ran.ok() || ran->exit_code != 0) return;
      // Locked only after the manager has answered, so the questions run side by side. Entries are
      // added in the order the answers arrive, which can differ from call to call.
      std::lock_guard<std::mutex> lock(mu);
      for (ReachableHost& h : HostsInText(ran->output)) {
        if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(std::move(h));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return hosts;
}

bool Admits(const std::vector<ReachableHost>& hosts, const std::string& host, int port,
            bool plain_http) {
  // The match is exact and does not fold case, so `host` must come in lower case and without
  // brackets, as HostsInText stores it.
  for (const ReachableHost& h : hosts) {
    if (h.host == host && h.port == port && h.plain_http == plain_http) return true;
  }
  return false;
}

}  // namespace tools
