// The flexible contract: workers choose their own files inside a work tree,
// and the pack's `flexible_kinds` say what each artifact must hold. Save
// completes an artifact with normalizeBrief and then checks it with
// validateFlexible, before anything is written.
//
// Error texts of validateFlexible, first failure answered:
//   "unknown brief kind or invalid ID"
//   "<kind>.<key> is required"
//   "summary must be nonempty"
//   "<key> must be an array"
//   "serial must be a boolean"
//   "describe at least one observable task outcome"
//   "invalid task role"
//   "dependencies must contain task IDs"
//   "design needs a reviewable prototype_html"
#ifndef VARNOC_DEVUVOVIDU_FLEXIBLE_H_
#define VARNOC_DEVUVOVIDU_FLEXIBLE_H_

#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

// Completes a flexible-mode artifact in place: every list-valued key of the
// kind's scoped `kinds` entry that is missing becomes an empty array; a task
// without a text role gets "implementation"; a spec without `stack` gets an
// empty object, and each text element i (from 1) of its `acceptance` list
// becomes {"id": "outcome-<i>", "expect": <text>}. Never fails; content that
// is not an object is left alone.
void normalizeBrief(std::string_view kind, platform::Json& content);

// Nil when the artifact satisfies the flexible contract.
platform::Status validateFlexible(std::string_view kind, std::string_view id,
                                  const platform::Json& content);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_FLEXIBLE_H_
