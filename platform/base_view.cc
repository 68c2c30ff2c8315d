#include "platform/base_view.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool Below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && StartsWith(path, folder) && path[folder.size()] == '/';
}

}  // namespace

std::vector<std::string> NameResolutionPaths() {
  // /run itself may be a link on some systems; what counts is where it leads.
  const std::string run = RealPath("/run");
  std::vector<std::string> paths;
  if (run.empty()) return paths;
  // The resolver configuration is a file to read; the resolvers' sockets
  // (systemd-resolved's, nscd's) stay out, so that no name is looked up
  // from inside.
  const std::string conf = RealPath("/etc/resolv.conf");
  struct stat st;
  if (!conf.empty() && Below(conf, run) && ::stat(conf.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    paths.push_back(conf);
  }
  return paths;
}

std::vector<std::string> BaseViewArguments(const std::string& tmp) {
  // /dev/shm is the same private folder as /tmp: a folder of the host's,
  // so that the boundary's write rule (platform/confine.h) can name it.
  std::vector<std::string> args = {"--ro-bind", "/",     "/",        "--dev",   "/dev",
                                   "--proc",    "/proc", "--bind",   tmp,       "/tmp",
                                   "--bind",    tmp,     "/dev/shm", "--tmpfs", "/run"};
  const std::string run = RealPath("/run");
  if (!run.empty() && run != "/run") args.insert(args.end(), {"--tmpfs", run});
  for (const std::string& path : NameResolutionPaths()) {
    args.insert(args.end(), {"--ro-bind", path, path});
  }
  // A runtime folder outside /run holds the session bus and the display's
  // sockets all the same.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    const std::string folder = RealPath(xdg);
    if (!folder.empty() && IsDirectory(folder) && folder != run && !Below(folder, run) &&
        folder != "/tmp" && !Below(folder, "/tmp")) {
      args.insert(args.end(), {"--tmpfs", folder, "--remount-ro", folder});
    }
  }
  return args;
}

}  // namespace platform
