/*
 * Asks git which paths differ between a commit and HEAD, then fetches both contents of each path
 * and turns them into diff lines. The first git call that fails ends the whole run with its error,
 * so a caller never gets a partial list.
 */
#include "devuvovidu/carried_changes.h"

#include <utility>

#include "devuvovidu/git.h"

namespace devuvovidu {
namespace {

// The content of `path` at `commit`, or empty when the path is not there.
platform::Result<std::string> ContentAt(const platform::Context& ctx, std::string_view root,
                                        std::string_view commit, std::string_view path,
                                        bool present) {
  // An added path does not exist at `from`, nor a deleted one at HEAD; git show would fail there
  // and take the whole result with it.
  if (!present) return std::string();
  return gitCommand(ctx, root, {"show", std::string(commit) + ":" + std::string(path)});
}

}  // namespace

platform::Result<std::vector<carriedChange>> carriedChanges(const platform::Context& ctx,
                                                            std::string_view root,
                                                            std::string_view from) {
  // "-z": status and path as NUL-separated fields, with no quoting.
  platform::Result<std::string> listed = gitCommand(
      ctx, root, {"diff", "--name-status", "-z", "--no-renames", std::string(from), "HEAD"});
  if (!listed.ok()) return listed.error();
  std::vector<std::string> fields;
  size_t start = 0;
  const std::string& text = *listed;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<carriedChange> out;
  // Fields come in pairs: "M\0a.txt\0D\0b.txt\0" splits into M, a.txt, D, b.txt. This relies on
  // --no-renames, as a rename record holds two paths and would shift every pair after it.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& status = fields[i];
    const std::string& path = fields[i + 1];
    if (status.empty() || path.empty()) continue;
    platform::Result<std::string> before = ContentAt(ctx, root, from, path, status[0] != 'A');
    if (!before.ok()) return before.error();
    platform::Result<std::string> after = ContentAt(ctx, root, "HEAD", path, status[0] != 'D');
    if (!after.ok()) return after.error();
    // A change of file mode alone is listed by git too, but has no lines to report.
    if (*before == *after) continue;
    if (before->find('\0') != std::string::npos || after->find('\0') != std::string::npos) continue;
    out.push_back(carriedChange{path, diff::Lines(*before, *after)});
  }
  return out;
}

}  // namespace devuvovidu
