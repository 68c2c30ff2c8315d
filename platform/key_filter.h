// Keeping a confined command away from the kernel's keyrings.
//
// The session keyring (and the user's keyrings) are shared with the program
// that starts a command: a key the person's tools keep there could be
// searched for and read by anything the program starts. The filter refuses
// the three system calls that reach keyrings (keyctl, add_key and
// request_key) with EPERM, for the calling thread and everything it starts
// from then on; other threads of the process are not affected.
#ifndef VARNOC_PLATFORM_KEY_FILTER_H_
#define VARNOC_PLATFORM_KEY_FILTER_H_

#include "platform/result.h"

namespace platform {

// Puts the filter on the calling thread (setting no_new_privs, which an
// unprivileged seccomp filter needs). Fails on architectures without one.
Status RefuseKeyringsThisThread();

}  // namespace platform

#endif  // VARNOC_PLATFORM_KEY_FILTER_H_
