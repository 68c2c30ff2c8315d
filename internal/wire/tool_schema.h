// ToolSchema: a tool as offered to the model.
#ifndef VARNOC_INTERNAL_WIRE_TOOL_SCHEMA_H_
#define VARNOC_INTERNAL_WIRE_TOOL_SCHEMA_H_

#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace wire {

struct ToolSchema {
  std::string name;
  std::string description;
  // Raw JSON of a JSON-schema object.
  std::string parameters;
  // The tool is loaded on demand rather than offered up front.
  bool defer_load = false;

  bool operator==(const ToolSchema&) const = default;
};

// JSON form: "name", "description", "parameters" (raw JSON) and
// "deferLoading" (left out when false).
void WriteToolSchema(platform::JsonWriter& w, const ToolSchema& schema);

// Reads the form above. Keys match without regard to ASCII case, unknown keys
// are ignored, missing keys and null leave a field empty; a value of the wrong
// JSON type is an error ("wire: tool schema: ...").
platform::Result<ToolSchema> ReadToolSchema(const platform::Json& value);

}  // namespace wire

#endif  // VARNOC_INTERNAL_WIRE_TOOL_SCHEMA_H_
