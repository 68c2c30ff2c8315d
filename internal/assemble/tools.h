// The order in which tool schemas are offered to the model.
#ifndef VARNOC_INTERNAL_ASSEMBLE_TOOLS_H_
#define VARNOC_INTERNAL_ASSEMBLE_TOOLS_H_

#include <string>
#include <vector>

#include "internal/wire/tool_schema.h"
#include "platform/result.h"

namespace assemble {

// The built-in tools, in the order they are offered.
const std::vector<std::string>& BuiltinToolOrder();

// The schemas named by `order`, in that order, followed by the others sorted
// by name in byte order. Fails, returning no list, on a schema name met twice
// ("assemble: duplicate tool %q"), a name listed twice in `order`
// ("assemble: tool order lists %q twice") or a name in `order` without a
// schema ("assemble: tool order names unregistered tool %q").
platform::Result<std::vector<wire::ToolSchema>> CanonicalizeTools(
    const std::vector<wire::ToolSchema>& schemas, const std::vector<std::string>& order);

}  // namespace assemble

#endif  // VARNOC_INTERNAL_ASSEMBLE_TOOLS_H_
