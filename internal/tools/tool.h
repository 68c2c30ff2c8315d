// The tool contract: what a tool is to the agent.
//
// A tool is a named operation, declared to the model by a JSON schema, that
// the model calls with one JSON object of arguments and that answers with
// content blocks for the conversation.
//
// Failures: the tools of this package report every ordinary failure (bad
// arguments, a path outside the workspace, a missing file, a failed command)
// as a Result with is_error set and a text that begins with the tool's name
// and a colon. The error side of Execute is reserved for cancellation, a
// required approval and failures of the tool itself; the agent loop ends the
// turn on such an error.
#ifndef VARNOC_INTERNAL_TOOLS_TOOL_H_
#define VARNOC_INTERNAL_TOOLS_TOOL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diff/diff.h"
#include "internal/session/message.h"
#include "platform/context.h"
#include "platform/result.h"

namespace tools {

// What bounding left out of an output.
using OmittedKind = std::string;
inline constexpr std::string_view kOmittedNone = "none";        // nothing was left out
inline constexpr std::string_view kOmittedExact = "exact";      // `count` units were left out
inline constexpr std::string_view kOmittedUnknown = "unknown";  // an unknown number

struct Omitted {
  // Empty when the tool did no bounding at all.
  OmittedKind kind;
  int64_t count = 0;
  // "bytes" (bounded text), "items" (glob) or "hits" (grep).
  std::string unit;

  // "(%d %s omitted.)" for kind "exact", "(Some %s omitted.)" for kind
  // "unknown", else the empty text.
  std::string Notice() const;

  bool operator==(const Omitted&) const = default;
};

struct Definition {
  // The name the model calls the tool by; no space, tab or newline.
  std::string name;
  // What the tool does, for the model.
  std::string description;
  // Raw JSON: a JSON schema object for the arguments.
  std::string parameters;
  // Passed on as the deferred-loading flag of the tool's schema.
  bool defer_load = false;
  // The tool changes nothing; the permission guard allows it without asking.
  bool read_only = false;
};

struct Result {
  // As a rule one block of type "text".
  std::vector<session::Block> content;
  // What bounding left out; the zero record when the tool did no bounding.
  Omitted omitted;
  // The call failed; the text says why.
  bool is_error = false;
  // For a file change, the line diff of the file's old and new text.
  std::vector<diff::Line> diff;
  // The display path of the changed file.
  std::string diff_target;
};

// A result with one "text" block, not an error, nothing omitted.
Result Text(std::string text);
// The same with is_error set.
Result Error(std::string text);

class Tool {
 public:
  virtual ~Tool() = default;

  // The tool's definition; asked again at every call, always the same.
  virtual Definition GetDefinition() const = 0;

  // Runs one call. `arguments` are the raw bytes of one JSON object as the
  // model produced it.
  virtual platform::Result<Result> Execute(const platform::Context& ctx,
                                           std::string_view arguments) = 0;
};

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_TOOL_H_
