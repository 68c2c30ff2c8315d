/*
 * Answers whether a path is a QA test, then uses that answer twice: before a write, and over a
 * finished tree. The write check first makes an absolute path relative to the root; the tree check
 * passes map keys straight in. Both consult a baseline map, so a path already listed there can't
 * count as new.
 */
#include "devuvovidu/qa_paths.h"

#include "devuvovidu/paths.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

bool TestExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  static constexpr std::string_view kExtensions[] = {".php", ".js",   ".mjs", ".cjs", ".ts",
                                                     ".tsx", ".jsx",  ".py",  ".go",  ".rb",
                                                     ".rs",  ".java", ".kt",  ".cs"};
  // Only the part from the last dot counts: "app.test.ts" gives ".ts" and passes, while "a.test"
  // gives ".test" and fails.
  std::string ext = platform::ToLowerASCII(name.substr(dot));
  for (std::string_view e : kExtensions) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

bool qaTestPath(std::string_view path) {
  if (!SafeTaskPath(path)) return false;
  size_t slash = path.rfind('/');
  std::string_view folders = slash == std::string_view::npos ? "" : path.substr(0, slash);
  std::string name =
      platform::ToLowerASCII(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (!TestExtension(name)) return false;
  if (!folders.empty()) {
    for (const std::string& segment : platform::Split(folders, "/")) {
      std::string lower = platform::ToLowerASCII(segment);
      if (lower == "tests" || lower == "test" || lower == "__tests__") return true;
    }
  }
  return name.find(".test.") != std::string::npos || name.find(".spec.") != std::string::npos ||
         platform::StartsWith(name, "test_") || platform::EndsWith(name, "_test.go") ||
         platform::EndsWith(name, "_test.py");
}

bool qaWritable(std::string_view root, std::string_view path, const SourceMap* before) {
  if (before == nullptr) return false;
  std::string rel(path);
  if (!path.empty() && path.front() == '/') {
    if (!RelativeInside(CleanPath(root), CleanPath(path), &rel)) return false;
  }
  if (!qaTestPath(rel)) return false;
  // The lookup uses the cleaned spelling, so the baseline keys must be spelled that way too, or an
  // existing file would look new.
  if (before->count(CleanPath(rel)) > 0) return false;
  return SafeWorkerPath(root, rel).ok();
}

QAChanges qaSourceChanges(const SourceMap& before, const SourceMap& after) {
  // Old entries come first: one missing or altered digest rejects the whole tree, whatever was
  // added.
  for (const auto& [path, digest] : before) {
    auto it = after.find(path);
    if (it == after.end() || it->second != digest) return {};
  }
  QAChanges changes;
  for (const auto& [path, digest] : after) {
    if (before.count(path) > 0) continue;
    // Returning a fresh value drops tests collected so far, which keeps new_tests empty on
    // rejection.
    if (!qaTestPath(path)) return {};
    changes.new_tests.push_back(path);  // std::map: byte order
  }
  changes.accepted = true;
  return changes;
}

}  // namespace devuvovidu
