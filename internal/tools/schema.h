// Building the JSON schemas of the tools' parameters.
#ifndef VARNOC_INTERNAL_TOOLS_SCHEMA_H_
#define VARNOC_INTERNAL_TOOLS_SCHEMA_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace tools {

struct ParamSpec {
  std::string_view name;
  std::string_view type;  // "string", "integer", "boolean"
  std::string_view description;
  bool required = false;
};

// {"type":"object","properties":{name:{"type":..,"description":..},...},
//  "required":[the required names in the order given]}
std::string ObjectSchema(std::initializer_list<ParamSpec> params);

// "<tool>: the arguments were not valid JSON: <reason>".
std::string BadArguments(std::string_view tool, std::string_view reason);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_SCHEMA_H_
