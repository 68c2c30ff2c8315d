// The file system a confined command starts from, before the mounts of its
// confinement are laid on top (platform/confine.h):
//   - every system folder as it is, read-only (the whole tree bound
//     read-only; the confinement's policy hides what lies around the root
//     and in the home folder);
//   - a fresh /dev and /proc, and the caller's folder as /tmp;
//   - /run empty (a private, writable tmpfs: the system bus, container
//     daemons' sockets and the user's runtime folder are gone), with only
//     what name resolution needs here shown again read-only: the target of
//     /etc/resolv.conf when it lies below /run, systemd-resolved's folder
//     when the hosts database asks it, and nscd's socket folder;
//   - $XDG_RUNTIME_DIR hidden as well when it lies elsewhere.
#ifndef VARNOC_PLATFORM_BASE_VIEW_H_
#define VARNOC_PLATFORM_BASE_VIEW_H_

#include <string>
#include <vector>

namespace platform {

// The bwrap arguments of the base view, with `tmp` (a host folder) as /tmp.
std::vector<std::string> BaseViewArguments(const std::string& tmp);

// The paths below /run that the base view shows again, absolute and
// resolved, in the order they are bound; empty when name resolution needs
// nothing of /run here.
std::vector<std::string> NameResolutionPaths();

}  // namespace platform

#endif  // VARNOC_PLATFORM_BASE_VIEW_H_
