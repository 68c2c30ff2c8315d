// A process left running that turns a check's failing exit into 0, for the
// tests of where a check runs (the verification, a worker's verify):
//   - TracerProgram(), run as `python3 tracer.py MARKER`: leaves a process
//     that waits for the check's shell (the process whose command line names
//     "verification-under-test" and whose parent's does not), attaches to it
//     and, at its exit_group or exit, sets the status to 0. It notes
//     "waiting" on MARKER once the process left running is in place (before
//     the command ends) and "rewrote N" after.
//   - WaitTracedProgram(), run as `python3 wait_traced.py` by the check's
//     shell: when the process left running is in view, waits until the shell
//     is traced (a generous bound: the counterfactual attaches at once) and
//     prints "the tracer is in view", else prints "no tracer in view".
// The tracer rewrites x86_64 registers.
#ifndef VARNOC_PLATFORM_STATUS_TRACER_TESTING_H_
#define VARNOC_PLATFORM_STATUS_TRACER_TESTING_H_

#include <string_view>

namespace platform {

std::string_view TracerProgram();
std::string_view WaitTracedProgram();

}  // namespace platform

#endif  // VARNOC_PLATFORM_STATUS_TRACER_TESTING_H_
