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
// pipe or a device for writing. Moving a file into another folder stays
// allowed (Landlock's REFER right, from ABI 2, granted everywhere), except
// into a folder where more may be written than where it was. Sets
// no_new_privs. Returns the Landlock ABI (0: the kernel has no Landlock or
// only ABI 1, whose rules for files refuse every move between folders:
// nothing was done), or -1 with `why` set when the rule could not be put in
// place.
//
// With `scopes`, the same layer also keeps every abstract unix socket and
// every process made outside it out of reach (Landlock's scopes, ABI 6;
// with an older ABI it fails). They must come in this layer: every layer of
// a domain that handles a right for files refuses the moves it does not
// grant, and a layer made before the mounts (where bwrap starts) can grant
// none below them.
int RestrictWritesBeneath(const std::vector<std::string>& paths, bool scopes, std::string* why);

}  // namespace platform

#endif  // VARNOC_PLATFORM_CONFINE_WRITES_H_
