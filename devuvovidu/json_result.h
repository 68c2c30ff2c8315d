// The JSON tool results of the team tools: one "text" block holding a value
// written as compact JSON by the platform writer (keys of generic objects
// sorted, "<", ">" and "&" escaped as \u003c, \u003e, \u0026).
#ifndef VARNOC_DEVUVOVIDU_JSON_RESULT_H_
#define VARNOC_DEVUVOVIDU_JSON_RESULT_H_

#include <functional>

#include "internal/tools/tool.h"
#include "platform/json.h"

namespace devuvovidu {

// A generic value, its object keys sorted at every level.
tools::Result jsonResult(const platform::Json& value);

// A record written by `write` onto a compact writer, so that its fields come
// out in the order the caller writes them. `write` must write one value.
tools::Result jsonResultOf(const std::function<void(platform::JsonWriter&)>& write);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_JSON_RESULT_H_
