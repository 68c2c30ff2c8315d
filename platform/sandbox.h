// Sandbox: one persistent boundary (platform/confine.h) in which many
// commands run, one after another or side by side.
//
// Start launches bwrap, with the mounts of a ConfineSpec and a network
// namespace of its own, on a thread of its own that the Landlock scopes or
// the seccomp filter restrict (and ConfineSpec::restrict_thread after
// them); that thread lives as long as the sandbox, since bwrap ends with it.
// Inside runs the program's agent (varnoc-sandbox, see SandboxAgentPath),
// which starts each command of Run in the sandbox's namespaces, in a process
// group of its own. What a command leaves running in the background stays
// for the later commands; everything in the sandbox ends with the Sandbox
// (its destructor), and with the program.
//
// The sandbox's loopback is its own: a server one command starts is there
// for the next. Nothing else is routed. The agent serves an HTTP proxy on
// that loopback (ProxyEnvironment names it for the tools): a loopback target
// where something listens inside is reached there; any other target is put
// to the admit function, and an admitted one is connected on the host and
// handed in. A target that is refused, unreachable or where nothing listens
// fails for the client as a connection would (platform/sandbox_proxy.h),
// and the line that says why (UnreachableLine) is added to the output of
// every command that ran while it happened, unless a later try at that
// target got through (inside, as the agent tells, or on the host). The
// relay never connects to a forward of the program (PortForward::Forwarded):
// that would lead a command's request for the running app back into the
// sandbox.
//
// Commands may listen on the ports below 1024 of the sandbox's loopback
// (they hold CAP_NET_BIND_SERVICE of the sandbox's own user namespace, which
// reaches only its own network namespace, and may make no further user
// namespace); every other capability is dropped.
//
// Everything inside the sandbox is outside input, the agent included, and
// only the agent speaks for a command: it is non-dumpable (no command takes
// its descriptors), and the program believes only what the agent's own
// process writes on its channels (the kernel's credentials of each write):
// a write of another process there (one that took the agent's descriptor)
// ends the sandbox. Every message has the bounds of its kind, and an answer
// to ConnectInside is kept only while it is waited for.
//
// Once a command's result is taken, its output is drained (output_drain.h),
// so what it left running survives whatever it writes.
#ifndef VARNOC_PLATFORM_SANDBOX_H_
#define VARNOC_PLATFORM_SANDBOX_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/confine.h"
#include "platform/context.h"
#include "platform/process.h"
#include "platform/process_bound.h"
#include "platform/result.h"

namespace platform {

// The error of a Run whose command never started because the sandbox had
// ended (a command of it killed its agent, say): nothing of the command ran,
// so it may be run again in a new sandbox.
const Error& ErrSandboxEnded();

// The agent program: the one this build made (beside the desktop program,
// desktop/varnoc-sandbox), else one beside this program's executable.
// Empty when neither exists.
std::string SandboxAgentPath();

// For tests of what the protections prevent, each switched off for the
// sandboxes started from then on: the agent left dumpable, any writer on
// the agent's channels believed, every probe answer kept, one loose bound
// for every message, new user namespaces let be made. 0 (the default)
// switches all of them on.
// kSignalHold: Pause stops each process with SIGSTOP instead of freezing
// the sandbox's cgroup (and reports a hold whatever the signals did);
// kNoFreezer: Pause acts as where no freezer can be made; kLateReached: the
// program takes each word from the agent that a target was reached inside
// 300 ms late, as a busy machine may.
enum SandboxWeakness : unsigned {
  kDumpableAgent = 1,
  kAnyWriter = 2,
  kAnyProbeAnswer = 4,
  kLooseBounds = 8,
  kSignalHold = 16,
  kNoFreezer = 32,
  kUserNamespaces = 64,
  kLateReached = 128,
};
void WeakenSandboxForTesting(unsigned weaknesses);

// Why a command's target could not be reached.
enum class Unreachable {
  kRefused,         // not admitted (for a loopback target: nothing inside either)
  kInsideOnly,      // a loopback target whose host port leads back inside
  kNothingListens,  // a loopback target admitted, and nothing listens there
  kFailed,          // admitted, and the connection failed (the detail says how)
};

// "host:port" as the lines show it ("[::1]:8766").
std::string TargetText(const std::string& host, int port);

// The line a command's output gets, for instance "nothing listens on
// 127.0.0.1:8766 inside the sandbox, and this computer's 127.0.0.1:8766 is
// not reachable from a command that runs without asking; ask to run it" or
// "example.org:443 is not reachable from a command that runs without
// asking; ask to run it".
std::string UnreachableLine(const std::string& host, int port, Unreachable why,
                            const std::string& detail = "");

struct SandboxOptions {
  // Whether a command may reach `host` (lower case, without brackets) at
  // `port` through the proxy; `plain_http` is true for a plain HTTP request,
  // false for a CONNECT tunnel. Called on a thread of the sandbox's; none
  // admits nothing.
  std::function<bool(const std::string& host, int port, bool plain_http)> admit;
};

class Sandbox {
 public:
  // Starts the sandbox and waits for its agent. Fails when confinement is
  // not available, the agent is missing, or the sandbox cannot start (with
  // bwrap's message). A start that failed while a hidden file of
  // `confine.mounts` went away (a socket whose daemon ended after the view
  // was planned: bwrap cannot make its mount point in a read-only folder)
  // is tried again, twice at most, without it.
  static Result<std::unique_ptr<Sandbox>> Start(const ConfineSpec& confine, SandboxOptions options);

  // Ends everything in the sandbox and waits for it to go.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Runs `spec` inside, with RunProcess's contract (combined output,
  // keep_head/keep_tail, output_grace, the whole group killed when `ctx`
  // ends, the exit status). Fails when the sandbox has ended. With a
  // `limit` above zero the command is also ended (killed and timed_out set)
  // once it has run that long, not counting the time the sandbox was held
  // (Pause) meanwhile.
  Result<ProcessOutcome> Run(const Context& ctx, const ProcessSpec& spec,
                             Clock::duration limit = Clock::duration::zero());

  // The proxy variables for the commands (curl, npm, pip, yarn and the
  // like read them).
  std::vector<std::string> ProxyEnvironment() const;

  // A socket connected to 127.0.0.1:`port` inside the sandbox, or -1 when
  // nothing listens there (or the sandbox has ended). The caller owns it.
  int ConnectInside(int port);

  // False once the sandbox has ended (its agent or bwrap went away).
  bool alive() const { return !ended_.load(); }

  // What Pause did.
  enum class Hold {
    kHeld,   // every task of the sandbox is frozen, as the kernel reports
    kEnded,  // it could not be held, so it was ended: its servers are gone
    kGone,   // it had ended already
  };

  // Holds every process of the sandbox still (its agent included, so its
  // servers and proxy answer nothing) until Resume, for a command that runs
  // outside the sandbox meanwhile: through the freezer cgroup every process
  // of the sandbox joined (platform/process_bound.h), and only once the
  // kernel reports every task frozen. Where there is no freezer, or the
  // freeze is not confirmed within `wait`, the sandbox is ended instead
  // (and has ended when Pause returns). A freeze usually takes a few
  // milliseconds, but a task that is not given the processor (a busy
  // machine, a fork chain) enters the freezer only when it runs: the wait
  // is long enough for that. Holds nest; every kHeld needs a Resume.
  Hold Pause(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
  void Resume();

  // How long the sandbox has been held in all (the hold under way
  // included).
  Clock::duration HeldFor() const;

 private:
  Sandbox() = default;
  static Result<std::unique_ptr<Sandbox>> StartOnce(const ConfineSpec& confine,
                                                    SandboxOptions options);
  void ReadControl();
  void KillAll();
  void Relay(uint32_t id, std::string host, int port, bool plain);
  // Why host:port could not be reached; and that a try at it got through
  // since.
  void Note(const std::string& host, int port, std::string line);
  void NoteReached(const std::string& host, int port);
  bool SendControl(uint8_t type, uint32_t id, const std::vector<std::string>& fields,
                   const std::vector<int>& fds);

  SandboxOptions options_;
  // The bound on the sandbox's processes; goes after they ended.
  std::unique_ptr<ProcessBound> bound_;
  int control_ = -1;
  int stop_ = -1;  // an eventfd that cuts the relays' connects short
  int proxy_port_ = 0;
  int bwrap_pid_ = 0;
  int filter_ = -1;     // the sandbox's seccomp program while bwrap starts
  int agent_pid_ = 0;   // the agent as the program sees it: the only writer believed
  unsigned weak_ = 0;   // SandboxWeakness, for tests
  std::thread keeper_;  // started bwrap under the boundary; waits for it
  std::thread reader_;
  std::atomic<bool> ended_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  uint32_t next_id_ = 1;
  std::vector<std::pair<uint32_t, int>> probes_;  // answers: id -> descriptor
  std::vector<uint32_t> probes_waiting_;  // the ids ConnectInside waits for

  // Why targets could not be reached, the latest of each, numbered, with
  // the number of a later try at the target that got through (0: none).
  struct Unreached {
    uint64_t seq;
    std::string target;
    std::string line;
    uint64_t reached_seq = 0;
  };
  std::deque<Unreached> notes_;
  uint64_t note_seq_ = 0;
  int relays_ = 0;  // relay threads still running (they are detached)
  std::mutex send_mu_;
  std::mutex hold_mu_;  // Pause and Resume
  int holds_ = 0;
  std::vector<pid_t> stopped_;                      // under kSignalHold: these were stopped
  mutable std::mutex held_mu_;                      // the held time
  Clock::duration held_ = Clock::duration::zero();  // of the holds that ended
  Clock::time_point held_since_{};                  // of the hold under way
  bool held_now_ = false;
};

}  // namespace platform

#endif  // VARNOC_PLATFORM_SANDBOX_H_
