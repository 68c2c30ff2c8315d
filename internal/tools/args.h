// Decoding a tool call's arguments into the tool's argument record.
//
// The arguments are one JSON object. Keys are matched to fields without
// regard to ASCII letter case (an exact match wins), unknown keys are
// ignored, a missing key or a JSON null leaves its field empty, and a JSON
// null in place of the object leaves every field empty. A value of the wrong
// JSON type, or arguments that are not a JSON object, fail the decoding.
//
//   std::string path;
//   int64_t offset = 0;
//   platform::Status s = DecodeArgs(raw, {{"path", &path}, {"offset", &offset}});
#ifndef VARNOC_INTERNAL_TOOLS_ARGS_H_
#define VARNOC_INTERNAL_TOOLS_ARGS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace tools {

struct ArgField {
  ArgField(std::string_view name, std::string* target) : name(name), target(target) {}
  ArgField(std::string_view name, int64_t* target) : name(name), target(target) {}
  ArgField(std::string_view name, bool* target) : name(name), target(target) {}

  std::string_view name;
  std::variant<std::string*, int64_t*, bool*> target;
};

// Fills the fields from the JSON object in `raw`. The error text describes
// the fault the way a JSON reader does, e.g. "json: cannot unmarshal string
// into field \"offset\" of type integer".
platform::Status DecodeArgs(std::string_view raw, std::initializer_list<ArgField> fields);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_ARGS_H_
