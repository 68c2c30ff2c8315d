/*
 * Parses the text once, then takes the caller's fields in list order, looks each one up in the
 * object and writes the value through the pointer the field carries. The first mismatch ends the
 * walk, and targets filled before it keep their new values, so they are meaningful as a set only
 * after an OK status.
 */
#include "internal/tools/args.h"

#include <cmath>
#include <limits>

#include "platform/json.h"
#include "platform/text.h"

namespace tools {

namespace {

std::string_view JsonTypeName(const platform::Json& v) {
  switch (v.type()) {
    case platform::Json::value_t::object:
      return "object";
    case platform::Json::value_t::array:
      return "array";
    case platform::Json::value_t::string:
      return "string";
    case platform::Json::value_t::boolean:
      return "bool";
    case platform::Json::value_t::number_integer:
    case platform::Json::value_t::number_unsigned:
    case platform::Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

platform::Error WrongType(const platform::Json& v, std::string_view field, std::string_view want) {
  std::string got(JsonTypeName(v));
  // Numbers carry their value, as a number can fail by its value alone: 1.5 for an integer field
  // reads "number 1.5".
  if (v.is_number()) got += " " + v.dump();
  return platform::Errorf("json: cannot unmarshal {} into field {} of type {}", got,
                          platform::Quote(field), want);
}

platform::Status Assign(const platform::Json& v, const ArgField& field) {
  // The target is not touched, so a default set by the caller survives.
  if (v.is_null()) return platform::OkStatus();
  if (auto* s = std::get_if<std::string*>(&field.target)) {
    if (!v.is_string()) return WrongType(v, field.name, "string");
    **s = v.get<std::string>();
    return platform::OkStatus();
  }
  if (auto* b = std::get_if<bool*>(&field.target)) {
    if (!v.is_boolean()) return WrongType(v, field.name, "bool");
    **b = v.get<bool>();
    return platform::OkStatus();
  }
  int64_t* i = std::get<int64_t*>(field.target);
  // The library counts unsigned numbers as integers too, hence the exclusion. Parsed -5 is handled
  // here and 5 below; 2.0 and 9223372036854775808 reach the error.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *i = v.get<int64_t>();
    return platform::OkStatus();
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *i = static_cast<int64_t>(v.get<uint64_t>());
    return platform::OkStatus();
  }
  return WrongType(v, field.name, "integer");
}

}  // namespace

platform::Status DecodeArgs(std::string_view raw, std::initializer_list<ArgField> fields) {
  platform::Result<platform::Json> parsed = platform::ParseJson(raw);
  if (!parsed.ok()) return parsed.error();
  const platform::Json& obj = *parsed;
  if (obj.is_null()) return platform::OkStatus();
  if (!obj.is_object()) {
    return platform::Errorf("json: cannot unmarshal {} into an object of arguments",
                            JsonTypeName(obj));
  }
  for (const ArgField& field : fields) {
    // Both matches are kept until the scan ends, so key order cannot matter:
    // {"Path":"a","path":"b"} gives "b" for "path".
    const platform::Json* exact = nullptr;
    const platform::Json* folded = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (it.key() == field.name) {
        exact = &it.value();
      } else if (platform::EqualFoldASCII(it.key(), field.name)) {
        folded = &it.value();
      }
    }
    const platform::Json* value = exact != nullptr ? exact : folded;
    if (value == nullptr) continue;
    platform::Status s = Assign(*value, field);
    if (!s.ok()) return s;
  }
  return platform::OkStatus();
}

}  // namespace tools
