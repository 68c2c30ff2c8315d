// The rules of independent QA in flexible execution: a QA worker reviews the
// integrated result and may add new regression tests, but never changes
// application source or tests that existed before it started.
//
// A QA test path is a safe task path (paths.h) whose extension (lower case)
// is one of .php .js .mjs .cjs .ts .tsx .jsx .py .go .rb .rs .java .kt .cs,
// and which either has a folder segment "tests", "test" or "__tests__"
// (ignoring case) or a file name that (in lower case) contains ".test." or
// ".spec.", begins with "test_", or ends with "_test.go" or "_test.py".
//
// The functions keep no state and are safe from any thread.
#ifndef VARNOC_DEVUVOVIDU_QA_PATHS_H_
#define VARNOC_DEVUVOVIDU_QA_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/source_files.h"

namespace devuvovidu {

// Whether `path` (relative, "/") is a QA test path.
bool qaTestPath(std::string_view path);

// Whether a QA worker whose work tree is `root` may write or edit `path`
// (absolute, or relative to `root`): a QA test path that was not in
// `before` (the tree's recovery source files when the worker started) and
// that is a safe worker path under `root`. No baseline: never.
bool qaWritable(std::string_view root, std::string_view path, const SourceMap* before);

// What a finished QA tree changed.
struct QAChanges {
  // True when `after` differs from `before` only by new QA test paths.
  bool accepted = false;
  // Those new paths in byte order; empty unless accepted.
  std::vector<std::string> new_tests;
};

QAChanges qaSourceChanges(const SourceMap& before, const SourceMap& after);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_QA_PATHS_H_
