// What a confined command may reach beyond its sandbox: the registries the
// person chose for the package managers, and the project's running app.
//
// The registries are the person's choice, never the project's work: each
// installed manager is asked, with no network and running nothing of the
// project, in a neutral folder of its own, and answers from
//   - its built-in default,
//   - the person's own configuration (user and global config files, the
//     environment the program started with),
//   - and, in a second folder, the project's own settings files as committed
//     in the person's repository before the turn or team run began
//     (CommittedSettings), never as a command left them in a work tree.
// Only the values of the registry keys count (npm's "registry" and
// "@scope:registry", pip's index and find-links URLs, composer's repository
// URLs, yarn's and pnpm's registry), each an http(s) address (https: a
// CONNECT tunnel to that host and port; http: plain requests). A registry on
// the host's loopback counts only when the person's own configuration names
// it: the project's files may not point commands at the person's local
// services.
#ifndef VARNOC_INTERNAL_BOUNDARY_REACHABLE_H_
#define VARNOC_INTERNAL_BOUNDARY_REACHABLE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"

namespace boundary {

struct ReachableHost {
  std::string host;  // lower case, without brackets
  int port = 0;
  bool plain_http = false;  // true: plain HTTP requests; false: tunnels (https)

  bool operator==(const ReachableHost&) const = default;
};

// Every http:// and https:// address in `text`, as hosts (duplicates once).
std::vector<ReachableHost> HostsInText(std::string_view text);

// `value` as a host when it is one http(s) address and nothing else
// (surrounding white space aside).
std::optional<ReachableHost> HostOfAddress(std::string_view value);

// True when `host` names the host's own loopback or no address at all,
// however it is spelled ("127.1", "0x7f000001", "[::ffff:127.0.0.1]",
// "localhost.", "0.0.0.0", or a name that resolves there now).
bool IsLoopbackHost(const std::string& host);

// The running app's address ("http://127.0.0.1:5173/" and the like): a
// loopback host, plain http, no user, no fragment. Both loopback names are
// admitted for its port. Nothing for any other address.
std::vector<ReachableHost> RunningAppHosts(std::string_view address);

// True when `address` is a running-app address RunningAppHosts accepts. An
// address without a port has its scheme's default ("http://localhost/" is
// port 80).
bool ValidRunningAppAddress(std::string_view address);

// One of the project's package-manager settings files.
struct SettingsFile {
  std::string name;  // ".npmrc", ".yarnrc", ".yarnrc.yml", "composer.json"
  std::string content;

  bool operator==(const SettingsFile&) const = default;
};

// The settings files of `root` as committed at its repository's HEAD now:
// read with git (no hooks, no fsmonitor, none of the person's git
// configuration, no filters), the root's own folder in that commit. Nothing
// when `root` is in no repository or it has no commit yet. Taken when a turn
// or team run begins, before any of its commands runs.
std::vector<SettingsFile> CommittedSettings(const std::string& root);

// The same files as the work tree of `root` holds them now.
std::vector<SettingsFile> WorkingSettings(const std::string& root);

// The settings contents that appeared in a project while a turn ran (a
// command of the program wrote them, in the work tree or in a commit),
// recorded in a file of the program's own that no command can reach: they
// never count as the project's committed settings, also in a later turn
// after a command committed them (or made a repository of the folder).
// What the person writes afterwards is new content and counts once
// committed.
class WrittenSettings {
 public:
  explicit WrittenSettings(std::string record) : record_(std::move(record)) {}
  // `files` less the contents the record holds.
  std::vector<SettingsFile> Without(std::vector<SettingsFile> files) const;
  // Records each file of `now` whose content `before` did not hold under
  // its name.
  platform::Status Note(const std::vector<SettingsFile>& before,
                        const std::vector<SettingsFile>& now) const;

 private:
  std::string record_;
};

// The line a turn's output gets when the card's running-app `address`
// cannot be let in to the commands (it is then left out), or "" when it
// can or is empty.
std::string RunningAppLeftOut(std::string_view address);

// Runs a manager's question in the sandbox; `spec` has its program (a
// path), arguments, folder and environment set.
using RunInSandbox =
    std::function<platform::Result<platform::ProcessOutcome>(platform::ProcessSpec spec)>;

struct RegistryQuestions {
  // An empty folder the questions may write, as the host sees it and as
  // the questions see it (the same when they run unconfined).
  std::string folder;
  std::string folder_inside;
  // The project's committed settings (CommittedSettings).
  std::vector<SettingsFile> committed;
  // The person's environment; programs are looked up on its PATH.
  std::vector<std::string> env;
  // Folders whose programs are never run (the root, the project, the
  // folders commands may write): a manager found there is passed over.
  std::vector<std::string> excluded;
};

// Asks each installed package manager for its registries (see above).
// Managers that are missing or fail add nothing.
std::vector<ReachableHost> AskRegistries(const RunInSandbox& run, const RegistryQuestions& q);

// For tests, to show what the rules above prevent: asks as a boundary
// without them did (AskRegistriesUnprotected), and a loopback registry
// counts whoever named it.
void ForceUnprotectedRegistries(bool on);
bool UnprotectedRegistries();

// For tests, whose servers all listen on loopback: a loopback registry
// counts as any other host, wherever it was named.
void TreatLoopbackRegistriesAsOutside(bool on);

// The questions as a boundary without the rules above asked them: in `root`
// itself, of its files as they are, pip's with the working folder first
// on its module path, every address of every answer admitted.
std::vector<ReachableHost> AskRegistriesUnprotected(const RunInSandbox& run,
                                                    const std::string& root,
                                                    const std::vector<std::string>& env);

// True when `hosts` holds host:port for this kind of request.
bool Admits(const std::vector<ReachableHost>& hosts, const std::string& host, int port,
            bool plain_http);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_REACHABLE_H_
