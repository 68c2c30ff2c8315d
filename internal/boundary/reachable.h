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
//     (CommittedSettings), never as a command left them in a work tree,
//     and of those only the values the program sees in the files
//     (RegistryValuesIn) and never one that a command of the program wrote
//     (settings_record.h) unless the person's own configuration names it.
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

// The project's settings as a turn or team run found them when it began
// (internal/boundary/settings_record.h).
struct ProjectSettings {
  // The settings files as committed then, before any command ran.
  std::vector<SettingsFile> committed;
  // The registries that commands of the program wrote: they never count
  // from the project's files.
  std::vector<ReachableHost> written;
};

// Gives the project's settings once they are known (it may wait for
// them); safe from any thread. Empty: the project names none.
using ProjectSettingsSource = std::function<ProjectSettings()>;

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
  // The registries commands wrote (ProjectSettings::written).
  std::vector<ReachableHost> written;
  // The person's environment; programs are looked up on its PATH.
  std::vector<std::string> env;
  // Folders whose programs are never run (the root, the project, the
  // folders commands may write): a manager found there is passed over.
  std::vector<std::string> excluded;
};

// Asks each installed package manager for its registries (see above).
// Managers that are missing or fail add nothing.
std::vector<ReachableHost> AskRegistries(const RunInSandbox& run, const RegistryQuestions& q);

// The registries are kept, for the program's life, for the same settings:
// the same managers (path and file identity), the same environment, the
// same person's configuration files of each manager and the same project
// settings. The key of `q` for KeptRegistries; "" when it cannot be made.
std::string RegistryQuestionsKey(const RegistryQuestions& q);
// The registries asked for `key` before, if any.
std::optional<std::vector<ReachableHost>> KeptRegistries(const std::string& key);
void KeepRegistries(const std::string& key, std::vector<ReachableHost> hosts);

// For tests: how many times AskRegistries ran, and a function it calls
// first (a gate).
int RegistryQuestionRunsForTesting();
void SetRegistryQuestionsGateForTesting(std::function<void()> gate);
// For tests: forgets what KeepRegistries kept.
void ForgetKeptRegistriesForTesting();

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
