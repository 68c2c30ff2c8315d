// Reading one text field of a tool call's raw JSON arguments.
#ifndef VARNOC_INTERNAL_AUDIT_ARGUMENTS_H_
#define VARNOC_INTERNAL_AUDIT_ARGUMENTS_H_

#include <string>
#include <string_view>

#include "platform/result.h"

namespace audit {

// The text under `key` of the JSON object `arguments`. Keys match without
// regard to ASCII letter case (an exact match wins, else the last folded
// match in key order, as the tools read them); a missing key, a null
// value, and the arguments null give an empty text. Arguments that are not
// JSON, not an object, or hold a value of another type under the key fail.
platform::Result<std::string> ReadTextArgument(std::string_view arguments, std::string_view key);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_ARGUMENTS_H_
