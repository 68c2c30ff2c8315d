#include "platform/base_view.h"

#include <limits.h>
#include <stdlib.h>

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

// True when the hosts line of the name service switch names `service`.
bool HostsUse(std::string_view service) {
  Result<std::string> conf = ReadFile("/etc/nsswitch.conf");
  if (!conf.ok()) return false;
  for (const std::string& line : Split(*conf, "\n")) {
    std::string_view text = TrimSpace(line);
    if (!StartsWith(text, "hosts:")) continue;
    std::string words(text.substr(6));
    for (char& c : words) c = c == '\t' ? ' ' : c;
    for (const std::string& word : Split(words, " ")) {
      if (TrimSpace(word) == service) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> NameResolutionPaths() {
  // /run itself may be a link on some systems; what counts is where it leads.
  const std::string run = RealPath("/run");
  std::vector<std::string> paths;
  if (run.empty()) return paths;
  auto add = [&](const std::string& path) {
    if (path.empty() || !Below(path, run)) return;
    for (const std::string& known : paths) {
      if (path == known || Below(path, known)) return;
    }
    paths.push_back(path);
  };
  const std::string resolved = RealPath(run + "/systemd/resolve");
  if (!resolved.empty() && HostsUse("resolve")) add(resolved);
  add(RealPath("/etc/resolv.conf"));
  if (const std::string nscd = RealPath(run + "/nscd"); !nscd.empty() && IsDirectory(nscd)) {
    add(nscd);
  }
  return paths;
}

std::vector<std::string> BaseViewArguments(const std::string& tmp) {
  std::vector<std::string> args = {"--ro-bind", "/",      "/", "--dev", "/dev",    "--proc",
                                   "/proc",     "--bind", tmp, "/tmp",  "--tmpfs", "/run"};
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
