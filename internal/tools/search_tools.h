// The search tools: glob lists files by a path pattern, grep searches file
// contents with a regular expression.
//
// Both walk the workspace in parallel, never enter a folder named ".git",
// never follow links to folders, skip whatever cannot be read, and watch the
// call's context: a cancelled walk stops at once and Execute returns the
// context's error. Every other failure is an error result; results are the
// same as those of a walk in lexical order.
#ifndef VARNOC_INTERNAL_TOOLS_SEARCH_TOOLS_H_
#define VARNOC_INTERNAL_TOOLS_SEARCH_TOOLS_H_

#include <string_view>

#include "internal/tools/tool.h"
#include "internal/tools/workspace.h"

namespace tools {

// The most paths glob lists and hits grep gives.
inline constexpr int kMaxGlobItems = 200;
inline constexpr int kMaxGrepHits = 200;

// The example pattern shown in glob's description.
inline constexpr std::string_view kGlobExample = "**/*.py";

// "glob": the files (and links) whose display path matches the pattern,
// sorted in byte order, at most 200 with the count of the rest.
class GlobTool : public Tool {
 public:
  explicit GlobTool(Workspace ws) : ws_(std::move(ws)) {}
  Definition GetDefinition() const override;
  platform::Result<Result> Execute(const platform::Context& ctx,
                                   std::string_view arguments) override;

 private:
  const Workspace ws_;
};

// "grep": "path:line:text" for each matching line of the text files below a
// folder (or of one file), at most 200 hits in walk order.
class GrepTool : public Tool {
 public:
  explicit GrepTool(Workspace ws) : ws_(std::move(ws)) {}
  Definition GetDefinition() const override;
  platform::Result<Result> Execute(const platform::Context& ctx,
                                   std::string_view arguments) override;

 private:
  const Workspace ws_;
};

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_SEARCH_TOOLS_H_
