// Running a child program and collecting its combined output.
//
// RunProcess starts one program with posix_spawn, with an explicit argument
// list, working folder and environment, standard input from /dev/null and
// standard output and standard error sharing one pipe, so the output comes
// back interleaved in the order it was written. Every other descriptor of
// this process is closed in the child, close-on-exec or not. The child
// leads a process group of its own: when the context ends (deadline or
// cancellation) the whole group is killed with SIGKILL, grandchildren
// included.
//
// A program that leaves children running in the background can keep the
// pipe open after it has ended. RunProcess therefore waits for trailing
// output only for `output_grace` after the program itself ended (or after
// the group was killed), then returns what it has; those children are left
// alone, unless the context ends during that wait, and keep the output they
// inherited: the rest of it is drained and dropped (output_drain.h), so that
// a server left running is not killed by its next write.
#ifndef VARNOC_PLATFORM_PROCESS_H_
#define VARNOC_PLATFORM_PROCESS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace platform {

struct ProcessSpec {
  // The program to run: a path, used as it is (no search of PATH).
  std::string program;
  // The arguments after the program's name; argv[0] is `program`.
  std::vector<std::string> args;
  // The working folder; empty keeps the caller's.
  std::string dir;
  // The whole environment of the child, as NAME=value entries. An empty list
  // gives the child an empty environment; see CurrentEnvironment().
  std::vector<std::string> env;
  // Descriptors the child gets as 3, 4, ... in this order (all others are
  // closed); the caller keeps them open until RunProcess returns.
  std::vector<int> inherit_fds;
  // How long to wait for the pipe to close once the program has ended.
  std::chrono::milliseconds output_grace{500};
  // The output is kept whole up to keep_head + keep_tail bytes; beyond that
  // only the first keep_head and the last keep_tail bytes are kept and the
  // rest is counted in ProcessOutcome::dropped. 0 for both keeps everything.
  size_t keep_head = 0;
  size_t keep_tail = 0;
};

struct ProcessOutcome {
  // The combined output. When bytes were dropped (see keep_head), this is the
  // first keep_head bytes followed directly by the last keep_tail bytes.
  std::string output;
  // The number of output bytes left out between the kept head and tail.
  uint64_t dropped = 0;
  // The exit status, or 128 plus the signal number when a signal ended it.
  int exit_code = 0;
  // The signal that ended the program, or 0.
  int signal = 0;
  // True when RunProcess killed the group because the context ended before
  // the program did.
  bool killed = false;
  // True when a time limit of the run's own (Sandbox::Run's) ended it.
  bool timed_out = false;
};

// Runs the program to its end (or until `ctx` ends) and gives its outcome.
// Fails only when the program cannot be started, with a text such as
// "start /no/such/program: No such file or directory" (or "chdir DIR: ..."
// for a working folder that is not there). A program, argument, folder or
// environment entry holding a NUL byte, which the system would cut there,
// fails to start with "start PROGRAM: invalid argument" and runs nothing.
Result<ProcessOutcome> RunProcess(const Context& ctx, const ProcessSpec& spec);

// True when the program, an argument, the folder or an environment entry of
// `spec` holds a NUL byte: the system takes each up to its first NUL, so the
// program would get another command line than the one it was given.
bool HoldsNul(const ProcessSpec& spec);

// The environment of this process as NAME=value entries.
std::vector<std::string> CurrentEnvironment();

// The absolute path of the first executable `name` on the PATH of
// `environment`, or empty. Empty and relative elements of PATH are skipped.
std::string FindOnPath(std::string_view name, const std::vector<std::string>& environment);

}  // namespace platform

#endif  // VARNOC_PLATFORM_PROCESS_H_
