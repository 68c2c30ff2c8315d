// The file system a confined command starts from, before the mounts of its
// confinement are laid on top (platform/confine.h):
//   - every system folder as it is, read-only (the whole tree bound
//     read-only; the confinement's policy hides what lies around the root
//     and in the home folder);
//   - a fresh /dev and /proc, and the caller's folder as /tmp and as
//     /dev/shm (a host folder, which the boundary's rule for writes can
//     name: platform/confine.h);
//   - /run empty (a private, writable tmpfs: the system bus, container
//     daemons' sockets, the user's runtime folder and the resolvers'
//     sockets, systemd-resolved's and nscd's, are gone), with only the
//     target of /etc/resolv.conf shown again read-only when it is a file
//     below /run. Nothing inside looks a name up by itself: /etc/hosts and
//     the loopback names work, other names fail at once (the sandbox's own
//     network has no name server), and the proxied tools hand names to the
//     proxy;
//   - $XDG_RUNTIME_DIR hidden as well when it lies elsewhere.
#ifndef VARNOC_PLATFORM_BASE_VIEW_H_
#define VARNOC_PLATFORM_BASE_VIEW_H_

#include <string>
#include <vector>

namespace platform {

// The bwrap arguments of the base view, with `tmp` (a host folder) as /tmp.
std::vector<std::string> BaseViewArguments(const std::string& tmp);

// The paths below /run that the base view shows again (the resolver
// configuration file at most), absolute and resolved; empty when there is
// none.
std::vector<std::string> NameResolutionPaths();

}  // namespace platform

#endif  // VARNOC_PLATFORM_BASE_VIEW_H_
