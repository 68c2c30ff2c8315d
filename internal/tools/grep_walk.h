// Grep's walk of a folder tree.
//
// Worker threads list folders and search files in parallel; the results are
// taken in walk order (each folder's entries by name, depth first) by
// whichever thread finishes a piece of work, and the walk stops once enough
// hits are held. Work is handed out in walk order too, and no worker runs
// more than a bounded stretch ahead of the results taken (shorter the more
// hits it holds), so a search that ends early reads little past what it
// needed and the memory held stays small however large the tree; folders are
// freed once taken. Each folder is
// opened relative to its parent's descriptor without following links, and so
// is each file (see OpenListedEntry).
#ifndef VARNOC_INTERNAL_TOOLS_GREP_WALK_H_
#define VARNOC_INTERNAL_TOOLS_GREP_WALK_H_

#include <cstddef>
#include <string>
#include <vector>

#include "internal/tools/line_matcher.h"
#include "internal/tools/workspace.h"
#include "platform/context.h"

namespace tools {

// The hits "%s:%d:%s" of the files below the folder `abs` (display path
// `shown`, "" for the root), in walk order; at least `limit` of them when
// that many exist (the caller cuts the rest). Folders named ".git" are not
// entered. Ending `ctx` stops the walk early.
std::vector<std::string> GrepFolder(const platform::Context& ctx, const LineMatcher& matcher,
                                    const Workspace& ws, const std::string& abs,
                                    const std::string& shown, size_t limit);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_GREP_WALK_H_
