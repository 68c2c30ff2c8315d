// The artifact contracts. Scoped mode (the older contract, with exact read
// and write files per task and runner-run checks) validates with
// `validate` and `AllowedCheck`; flexible mode with flexible.h. Both use
// `arrayFields`, the content keys whose values must be lists.
//
// Error texts of validate, first failure answered:
//   "unknown kind or invalid lowercase slug ID"
//   "content must be a JSON object"
//   "<kind>.<field> is required"
//   "<field> must be an array"
//   "summary must be nonempty"
//   "only foundation may bootstrap a confirmed Laravel version"
//   "invalid task role"
//   "tasks require requirements, acceptance and checks"
//   "<field> must contain strings"
//   "task paths must be exact workspace-relative files outside metadata and credentials"
//   "unsupported verification command: <command>"
//   "QA tasks are read-only"
//   "design requires prototype_html"
//   "invalid evidence_status"
#ifndef VARNOC_DEVUVOVIDU_CONTRACT_H_
#define VARNOC_DEVUVOVIDU_CONTRACT_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

// The 22 content keys whose values, where present, must be JSON arrays.
const std::vector<std::string>& arrayFields();
// Whether `key` is one of arrayFields().
bool IsListValuedKey(std::string_view key);

// Nil when the artifact satisfies the scoped contract of the pack's `kinds`.
// Fields beyond the required ones are allowed.
platform::Status validate(std::string_view kind, std::string_view id,
                          const platform::Json& content);

// True when a scoped-mode verification command may run: no shell syntax, no
// "..", none of the refused options, and equal to one of the pack's check
// prefixes or beginning with one followed by a blank.
bool AllowedCheck(std::string_view command);

// True when the text has something other than white space.
bool NotBlank(std::string_view text);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_CONTRACT_H_
