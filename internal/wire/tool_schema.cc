/*
 * Converts a ToolSchema to its JSON form and back. Both directions carry the parameters as JSON
 * text inside the struct and as a nested value in the document, and reading stops at the first
 * error without returning a partial schema.
 */
#include "internal/wire/tool_schema.h"

#include "platform/text.h"

namespace wire {

void WriteToolSchema(platform::JsonWriter& w, const ToolSchema& schema) {
  w.BeginObject();
  w.Key("name").String(schema.name);
  w.Key("description").String(schema.description);
  w.Key("parameters").Raw(schema.parameters);
  // Leaving the key out loses nothing: the reader starts from a schema whose defer_load is false.
  if (schema.defer_load) w.Key("deferLoading").Bool(true);
  w.EndObject();
}

platform::Result<ToolSchema> ReadToolSchema(const platform::Json& value) {
  if (!value.is_object()) {
    return platform::Errorf("wire: tool schema: expected an object, got {}", value.type_name());
  }
  ToolSchema schema;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const platform::Json& v = it.value();
    // Comes before the type checks, which would otherwise reject a null name or flag.
    if (v.is_null()) continue;
    if (platform::EqualFoldASCII(key, "parameters")) {
      // Raw JSON keeps its members in the order they came.
      schema.parameters = platform::WriteJsonInOrder(v);
      continue;
    }
    // Points at the field a string key fills, so name and description share the type check below.
    // Unknown keys leave the loop step before it, whatever their type.
    std::string* text = nullptr;
    if (platform::EqualFoldASCII(key, "name")) {
      text = &schema.name;
    } else if (platform::EqualFoldASCII(key, "description")) {
      text = &schema.description;
    } else if (platform::EqualFoldASCII(key, "deferLoading")) {
      if (!v.is_boolean()) {
        return platform::Errorf("wire: tool schema: {} must be a boolean, got {}",
                                platform::Quote(key), v.type_name());
      }
      schema.defer_load = v.get<bool>();
      continue;
    } else {
      continue;
    }
    if (!v.is_string()) {
      return platform::Errorf("wire: tool schema: {} must be a string, got {}",
                              platform::Quote(key), v.type_name());
    }
    *text = v.get<std::string>();
  }
  return schema;
}

}  // namespace wire
