// An attack on the sandbox's agent from a command beside it, for the tests of
// what the program believes of a sandbox (platform/sandbox.h): a Python
// program that takes the agent's descriptors (pidfd_open and pidfd_getfd)
// and speaks on the agent's channels. Run as
//   python3 FILE MODE MARKER [N]
// with MODE forge (a process it leaves running stops the agent, reports the
// command's end as exit 0 and answers the program's next command itself:
// "tests passed", exit 0), probes N (N probe answers under ids nobody asked
// for, each with a descriptor) or payload N (one probe answer of N bytes).
// It notes on MARKER what it did, or "refused ERRNO" when the descriptors
// could not be taken.
#ifndef VARNOC_PLATFORM_SANDBOX_ATTACK_TESTING_H_
#define VARNOC_PLATFORM_SANDBOX_ATTACK_TESTING_H_

#include <string>

namespace platform {

const std::string& AgentAttackProgram();

}  // namespace platform

#endif  // VARNOC_PLATFORM_SANDBOX_ATTACK_TESTING_H_
