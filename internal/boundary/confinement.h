// Confinement: the boundary around the commands that run without a person's
// approval, for one turn or one team agent's run.
//
// The rule of the binds below: what a confined command writes outside R is
// read only by confined commands. Nothing it can write is a file that a
// program outside the boundary runs or reads later: not the person's
// caches, not a PATH or toolchain folder, not git's configuration; the
// commands' own caches lie in the program's folder, which only confined
// commands are pointed at. The mounts come in this order, each covering
// what came before: the folders around R and the home shown empty, the
// commands' own caches, the home's shown parts read-only (PATH and
// toolchain folders stay read-only whatever lies under them), R and its
// git folders writable, git's own files read-only again, the folders of the
// person's settings shown empty, the copies of the person's settings (and of
// R's own git configuration) read-only, the hidden names last.
//
// A command confined for root R:
//   - writes only inside R, the git folder git resolves for R (for a linked
//     work tree, the repository's common git folder too) except git's own
//     files there that GitGuard holds (hooks, config, info, the pointer
//     files, submodules, other work trees), its own package caches
//     (internal/boundary/command_caches.h; never the person's) and a private
//     temporary folder that it sees as /tmp and TMPDIR, kept while the
//     Confinement lives and shared by its commands; a ".git" file of R (a
//     linked work tree's pointer) and the other work trees' records in the
//     common git folder stay read-only, and so does every path of
//     Options::read_only;
//   - reads the system's folders, R and its git folders, and of the home
//     folder only what the person's tools need (internal/boundary/home_view.h;
//     the person's settings, the system's and R's own git configuration as
//     copies without secrets, as its table says); the rest
//     of the home and the folders around R when it lies outside the home
//     show empty; inside whatever is shown, the credential locations
//     (CredentialLocations, the program's store root among them), npm's
//     configuration and environment files outside R, and the folders of
//     Options::hidden (for a team worker: the user's project, around its
//     tree) stay hidden;
//   - reaches no resolver of the system (platform/base_view.h);
//   - runs with the environment it is given, less what CommandEnvironment
//     drops (internal/boundary/command_environment.h: the person's proxy
//     settings among it) and the person's cache variables, with the
//     commands' own caches named instead;
//   - runs in the Confinement's one sandbox (platform/sandbox.h), started
//     ahead while the model answers (where commands run unasked) or at
//     the first Run, and ended with the Confinement: what a command
//     leaves running in the background is there for the next one, and a
//     server it starts on the sandbox's own loopback answers the next
//     command's request;
//   - reaches no network but through the sandbox's proxy, which admits only
//     the registries the person chose for the package managers (reachable.h:
//     their defaults, the person's own configuration, and the project's
//     settings as committed, Options::project; asked in the background
//     after the Confinement is made, or when first needed
//     (Options::registries), in a boundary that shows nothing a command may
//     write, so commands need not wait for it; a proxied request waits for
//     the answer, which is kept for the same settings) and the running
//     app's address (Options::app_address),
//     and the window reaches a server a command started on that address's
//     port (one below 1024 too) while the sandbox lives, the host's port is
//     free and no server of the person's answers on it at 127.0.0.1 or ::1;
//     where another program holds that port, or the system does not let the
//     program listen on it, the command's output says so once
//     (ForwardHeldLine, or the port the system allows from), and
//     platform::WhyNotForwarded tells the window while it lasts;
//   - is otherwise as platform/confine.h says (no other process, no
//     privileges).
// The tool that runs a command decides whether to confine it: every command
// that no person approved runs confined (see platform::Context's approval
// mark); one a person approved runs outside the boundary (RunOutside), with
// every sandbox near the root held still or ended first.
#ifndef VARNOC_INTERNAL_BOUNDARY_CONFINEMENT_H_
#define VARNOC_INTERNAL_BOUNDARY_CONFINEMENT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/boundary/git_guard.h"
#include "internal/boundary/reachable.h"
#include "platform/confine.h"
#include "platform/context.h"
#include "platform/process.h"
#include "platform/result.h"
#include "platform/sandbox.h"

namespace boundary {

// The text of a command that no person approved and that cannot be
// confined here.
inline constexpr std::string_view kUnconfinableCommand =
    "the command was not approved by a person and commands cannot be confined on this system";

// What the window says once when commands cannot be confined.
inline constexpr std::string_view kUnconfinedNotice =
    "Commands cannot be confined on this system, so each one is asked";

// True when commands can be confined here (platform::ConfinementAvailable).
bool CommandsConfinable();

// The absolute credential folders and files a confined command cannot read:
// the audit's credential locations of the home folder and of the system, and
// the program's own folders (the store root).
std::vector<std::string> CredentialLocations();

// The line a confined command's output gets when it reached the registry
// `host` ("host" or "host:port") whose login the shown settings left out
// (home_view.h).
std::string LoginLeftOutLine(const std::string& host);

class Confinement {
 public:
  struct Options {
    // The folder the commands work in; absolute, links resolved.
    std::string root;
    // Folders a command cannot see at all; the root and its git folders are
    // bound over them when they lie inside.
    std::vector<std::string> hidden;
    // Paths inside the writable ones that stay read-only when they exist
    // (one that is missing is not made, and a command may make it).
    std::vector<std::string> read_only;
    // The project's running-app address ("http://127.0.0.1:5173/",
    // "http://localhost/" for port 80), or empty; anything but a loopback
    // http address counts as empty.
    std::string app_address;
    // The project's package-manager settings as committed in the person's
    // repository when the turn or team run began (CommittedSettings of the
    // person's folder, taken before any command ran), and the registries
    // commands of the program wrote (settings_record.h); the registries
    // the first name, less the second, may be reached. Never read from the
    // root: a command may have written there. Called once, on a task of the
    // Confinement's own, before the questions are asked; it may wait. Empty:
    // the project names none.
    ProjectSettingsSource project;
    // When the package managers are asked for their registries: at once
    // (in the background, for a turn whose commands run unasked), or only
    // when a command's request first needs the answer (a turn whose
    // commands a person approves: only its verification runs confined).
    enum class Registries { kAtOnce, kWhenReached };
    Registries registries = Registries::kAtOnce;
  };

  // Makes the private temporary folder and returns; the rest is prepared
  // on a task of the Confinement's own while the turn's model answers:
  // the root's git folders, the mounts and, as Options::registries says,
  // the questions to the package managers and, with kAtOnce, the sandbox
  // of the first command. The first command (and every
  // call below) waits for it. Fails when the folder cannot be made; a
  // preparation that fails fails each command.
  static platform::Result<std::shared_ptr<Confinement>> New(Options options);

  ~Confinement();
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  // Runs `spec` confined; `spec.env` is cleaned as above and gets
  // TMPDIR=/tmp and the sandbox's proxy variables. Starts the sandbox first
  // when none runs (again when the last one ended; while a command a person
  // approved runs near the root, only after it). Afterwards the
  // repositories nested in the root are checked (GitGuard::AfterCommand):
  // when something was removed, the output ends with a line that says what.
  // A `limit` above zero ends the command once it has run that long
  // (platform::Sandbox::Run), not counting the time its sandbox was held.
  platform::Result<platform::ProcessOutcome> Run(
      const platform::Context& ctx, platform::ProcessSpec spec,
      platform::Clock::duration limit = platform::Clock::duration::zero()) const;

  // Runs `spec` outside the boundary (a command a person approved) as
  // platform::RunProcess does. Before the nested repositories are checked
  // (GitGuard::BeforeOutside) and while it runs, every sandbox whose places
  // (root and git folders) contain or lie inside this one's is held still
  // (SandboxHolds: this Confinement's, another conversation's on the same
  // project, a team run's work trees; frozen, confirmed by the kernel), so
  // that nothing a confined command left running plants what it would run
  // or runs beside it; they go on after. A sandbox that cannot be held is
  // ended first. The output ends with what the check removed, and a line
  // that says which happened (kSandboxEndedNote, kSandboxHeldNote).
  platform::Result<platform::ProcessOutcome> RunOutside(const platform::Context& ctx,
                                                        const platform::ProcessSpec& spec) const;

  // Runs `spec` confined as Run does, but in a sandbox of its own, started
  // for it from the same spec (the same mounts, so it sees the root's files
  // as the commands left them, and the same temporary folder and registries)
  // and ended with everything in it when the command ends; the sandboxes
  // near the root are held as for RunOutside meanwhile (or ended where they
  // cannot be) and go on after. Nothing an earlier command left running
  // sees, traces or answers for it: for a check whose status the program
  // believes (the verification, a worker's verify). `limit` as for Run.
  platform::Result<platform::ProcessOutcome> RunApart(
      const platform::Context& ctx, platform::ProcessSpec spec,
      platform::Clock::duration limit = platform::Clock::duration::zero()) const;

  // Why the next confined command should be put to a person first (see
  // GitGuard::AskReason), or "".
  std::string AskReason() const;

  // Waits for the preparation.
  const platform::ConfineSpec& spec() const;
  // Waits until the preparation ended, the sandbox it starts ahead (where
  // commands run unasked) included. For benchmarks and tests.
  void WaitForPreparationForTesting() const;
  // The host folder the commands see as /tmp.
  const std::string& tmp() const { return tmp_; }

 private:
  struct Live;
  Confinement();
  // The steps of the preparation, in order. Prepare runs them on the
  // preparing task and marks the Confinement ready (or failed).
  void Prepare(Options options);
  struct Plan;
  void MountHomeView(Plan& plan);
  void HideCredentials(const Options& options, Plan& plan);
  void MountWritable(const Options& options, const Plan& plan);
  platform::Status MountCopies(Plan& plan);
  void HideInsideShown(const Options& options, const Plan& plan);
  platform::Status HoldWritableSources(const Plan& plan);
  void PlanQuestions(Options options, const Plan& plan);
  void StartAhead();
  // The running sandbox, or a new one (registered with SandboxHolds, and
  // started once no hold near its places lasts) when there is none, when
  // the last one ended, or when it is `gone`.
  platform::Result<std::shared_ptr<platform::Sandbox>> SharedSandbox(
      const platform::Context& ctx, const platform::Sandbox* gone) const;
  // Waits until the preparation ended; its failure, if any.
  const platform::Error& Ready() const;
  // What a sandbox of this Confinement's proxy admits.
  platform::SandboxOptions SandboxOptionsFor() const;
  // With unprotected registry questions, waits until they are answered (or
  // `ctx` ends).
  void WaitForQuestions(const platform::Context& ctx) const;
  // Starts the window's forward to a server of the commands' on the
  // running app's port, or marks why it stands down; the line the
  // command's output gets, or "". With Live::mu held.
  std::string ForwardApp(const std::shared_ptr<platform::Sandbox>& box) const;
  // Adds the nested repositories' check (GitGuard::AfterCommand) to `ran`.
  void AfterCommand(platform::Result<platform::ProcessOutcome>* ran) const;
  // The LoginLeftOutLine lines for the registries reached since the
  // `reached_before`th.
  std::vector<std::string> DroppedLoginLines(size_t reached_before) const;
  platform::ConfineSpec spec_;
  std::string tmp_;
  std::string root_;
  // The folders the commands write: the root and its git folders.
  std::vector<std::string> places_;
  // The commands' cache variables, NAME=value.
  std::vector<std::string> cache_env_;
  // The program's folder of the shown copies, removed at the end.
  std::string copies_;
  // The hosts whose login the shown settings left out.
  std::vector<std::string> dropped_logins_;
  // Checks once more and removes its placeholders when the Confinement
  // ends, after the destructor has ended the sandbox.
  std::unique_ptr<GitGuard> git_guard_;
  std::unique_ptr<Live> live_;  // the sandbox and what goes with it
};

// The line a command's output gets once when the window's way to the
// commands' server on the running app's `port` stands down because another
// program listens on the host's port.
std::string ForwardHeldLine(int port);

// The line a command run outside the boundary carries when the sandbox was
// held meanwhile.
inline constexpr std::string_view kSandboxHeldNote =
    "The sandbox's processes were paused while this command ran, so the servers they run did "
    "not answer meanwhile.";

// The line it carries when a sandbox could not be held (no freezer here, or
// the freeze was not confirmed in time) and was ended before it ran.
inline constexpr std::string_view kSandboxEndedNote =
    "The sandbox's processes could not be paused, so they were ended before this command ran: "
    "the servers they ran are gone.";

// With false, RunOutside neither holds the sandbox nor checks first. For
// tests.
void SetHoldSandboxOutsideForTesting(bool hold);

// With false, RunApart runs as Run does, in the shared sandbox. For tests.
void SetRunApartForTesting(bool apart);

// For tests: a function the preparation calls first (a gate), and with
// true, New prepares before it returns (as a boundary made at the turn's
// start did).
void SetPreparationGateForTesting(std::function<void()> gate);
void SetPrepareAtNewForTesting(bool at_new);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_CONFINEMENT_H_
