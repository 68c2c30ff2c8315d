// The Landlock rule for writes of a confined command, put by the sandbox's
// agent (platform/sandbox_agent_main.cc) on itself, and so on every command
// it starts, once bwrap has made the mounts: a thread under a Landlock rule
// for files can no longer mount, so the rule cannot come before bwrap. Our
// own code only (the agent links no package of ours).
#ifndef VARNOC_PLATFORM_CONFINE_WRITES_H_
#define VARNOC_PLATFORM_CONFINE_WRITES_H_

#include <string>
#include <vector>

namespace platform {

// Lets the calling thread, and everything it starts from then on, open
// files for writing only below `paths` (absolute; one that is missing is
// left out): Landlock's WRITE_FILE right, which also covers opening a named
// pipe or a device for writing. Sets no_new_privs. Returns the Landlock ABI
// (0: the kernel has no Landlock, nothing was done), or -1 with `why` set
// when the rule could not be put in place.
int RestrictWritesBeneath(const std::vector<std::string>& paths, std::string* why);

}  // namespace platform

#endif  // VARNOC_PLATFORM_CONFINE_WRITES_H_
