#include "internal/tools/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace tools {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Drops the last component of an absolute path ("" stands for "/").
void PopComponent(std::string& path) {
  size_t slash = path.rfind('/');
  path.resize(slash == std::string::npos ? 0 : slash);
}

platform::Error Outside(std::string_view path) {
  return platform::Errorf("tools: {} is outside the workspace", platform::Quote(path));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : SplitComponents(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) clean += '/';
    clean += out[i];
  }
  if (clean.empty()) clean = ".";
  return clean;
}

platform::Result<Workspace> NewWorkspace(std::string_view root) {
  if (platform::TrimSpace(root).empty()) {
    return platform::Error::New("tools: workspace root is required");
  }
  std::string abs(root);
  if (abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return platform::Wrapf(platform::ErrnoError("getcwd", errno),
                             "tools: resolving workspace root");
    }
    abs = platform::JoinPath(cwd, abs);
  }
  abs = CleanPath(abs);
  if (char* real = ::realpath(abs.c_str(), nullptr)) {
    abs = real;
    std::free(real);
  }
  return Workspace(std::move(abs));
}

bool Workspace::Contains(std::string_view path) const {
  if (root_ == "/") return !path.empty() && path.front() == '/';
  if (path == root_) return true;
  return path.size() > root_.size() && path.substr(0, root_.size()) == root_ &&
         path[root_.size()] == '/';
}

platform::Result<std::string> Workspace::Resolve(std::string_view path) const {
  // The system sees a path only up to its first NUL byte, so "..\0" would
  // pass the cleaning below as a plain name and then name the folder above
  // the root. No file name holds one: such a path leads nowhere inside.
  if (path.find('\0') != std::string_view::npos) return Outside(path);
  if (platform::TrimSpace(path).empty()) return root_;
  std::string abs = path.front() == '/' ? std::string(path) : platform::JoinPath(root_, path);
  abs = CleanPath(abs);

  // Walk the components from the top, following every link we meet. The
  // stack holds the components still to take, the next one last.
  std::vector<std::string> pending;
  for (std::string_view part : SplitComponents(abs)) pending.emplace_back(part);
  std::reverse(pending.begin(), pending.end());
  std::string current;  // resolved so far; "" is "/"
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      PopComponent(current);
      continue;
    }
    std::string next = current + "/" + name;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      // A plain entry, or one that does not exist (yet): taken as it stands.
      current = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) {
      return platform::Errorf("tools: {} has too many levels of symbolic links",
                              platform::Quote(path));
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      return platform::Wrapf(platform::PathError("readlink", next, n < 0 ? errno : ENAMETOOLONG),
                             "tools: resolving {}", platform::Quote(path));
    }
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target.front() == '/') current.clear();
    std::vector<std::string_view> parts = SplitComponents(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
  }
  if (current.empty()) current = "/";
  if (!Contains(current)) return Outside(path);
  return current;
}

std::string Workspace::Display(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string clean = CleanPath(path);
  if (clean == root_) return ".";
  if (Contains(clean)) return clean.substr(root_ == "/" ? 1 : root_.size() + 1);
  return std::string(path);
}

}  // namespace tools
