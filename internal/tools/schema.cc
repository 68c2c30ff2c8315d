/*
 * Builds parameter schemas by streaming the specs through a JSON writer, and words the error for
 * arguments that fail to parse.
 */
#include "internal/tools/schema.h"

#include <fmt/format.h>

#include "platform/json.h"

namespace tools {

std::string ObjectSchema(std::initializer_list<ParamSpec> params) {
  platform::JsonWriter w;
  w.BeginObject();
  w.Key("type").String("object");
  w.Key("properties").BeginObject();
  for (const ParamSpec& p : params) {
    w.Key(p.name).BeginObject();
    w.Key("type").String(p.type);
    w.Key("description").String(p.description);
    w.EndObject();
  }
  w.EndObject();
  // A second pass, because the names must follow the finished properties object; with no required
  // parameter the empty array is still written.
  w.Key("required").BeginArray();
  for (const ParamSpec& p : params) {
    if (p.required) w.String(p.name);
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string BadArguments(std::string_view tool, std::string_view reason) {
  return fmt::format("{}: the arguments were not valid JSON: {}", tool, reason);
}

}  // namespace tools
