// Workspace: the root folder that confines every tool path.
//
// The root is absolute, with its links resolved where possible, and fixed
// when the workspace is made; a workspace never changes, so the tools of a
// turn may share one freely.
#ifndef VARNOC_INTERNAL_TOOLS_WORKSPACE_H_
#define VARNOC_INTERNAL_TOOLS_WORKSPACE_H_

#include <string>
#include <string_view>

#include "platform/result.h"

namespace tools {

class Workspace {
 public:
  // The absolute root folder.
  const std::string& Root() const { return root_; }

  // The absolute path of a tool argument inside the root, with every link
  // along it resolved. A blank path gives the root; a relative one is taken
  // from the root. Links are followed component by component, the targets of
  // dangling links included, so the answer is where a file operation will
  // really land even for a file about to be created. Fails with
  // "tools: %q is outside the workspace" (%q the path as given; also for
  // any path holding a NUL byte, which no file name can), or with
  // "tools: %q has too many levels of symbolic links" when more than 40
  // links would have to be followed.
  platform::Result<std::string> Resolve(std::string_view path) const;

  // True when an absolute, cleaned path is the root or lies below it.
  bool Contains(std::string_view path) const;

  // The form of a path shown to the model and the user: relative to the
  // root ("." for the root itself), or the whole path when it lies outside.
  std::string Display(std::string_view path) const;

 private:
  friend platform::Result<Workspace> NewWorkspace(std::string_view root);
  explicit Workspace(std::string root) : root_(std::move(root)) {}

  std::string root_;
};

// Makes a workspace. Fails with "tools: workspace root is required" for a
// blank root and "tools: resolving workspace root: <cause>" when it cannot
// be made absolute. The folder need not exist.
platform::Result<Workspace> NewWorkspace(std::string_view root);

// The path with "." and ".." components and repeated separators removed
// lexically ("/" for an absolute path that climbs above the top).
std::string CleanPath(std::string_view path);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_WORKSPACE_H_
