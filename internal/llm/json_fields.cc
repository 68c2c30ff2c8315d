/*
 * Reads typed values out of decoded JSON, one member at a time. The Read functions look their
 * member up through Member, which folds absent and null into nullptr, and then report success
 * without a value. A member of another type ends in the message built by WrongType.
 */
#include "internal/llm/json_fields.h"

#include <fmt/format.h>

namespace llm {

using platform::Error;
using platform::Json;

Error WrongType(std::string_view key, const Json& value, std::string_view wanted) {
  return platform::Errorf(
      "json: \"{}\" holds {} {} where {} {} belongs", key,
      value.is_array() || value.is_object() ? "an" : "a", value.type_name(),
      wanted == "array" || wanted == "object" || wanted == "integer" ? "an" : "a", wanted);
}

Error CheckRecord(const Json& record, std::string_view name) {
  if (record.is_object() || record.is_null()) return Error();
  return WrongType(name, record, "object");
}

const Json* Member(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

Error ReadString(const Json& record, const char* key, std::string* out) {
  const Json* v = Member(record, key);
  if (v == nullptr) return Error();
  if (!v->is_string()) return WrongType(key, *v, "string");
  *out = v->get<std::string>();
  return Error();
}

Error ReadInt(const Json& record, const char* key, int64_t* out) {
  const Json* v = Member(record, key);
  if (v == nullptr) return Error();
  // The JSON library counts unsigned numbers as integers too and parses non-negative ones as
  // unsigned. Those are left to the range check below, so 9223372036854775808 is refused instead
  // of wrapping to a negative value.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return Error();
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(u);
      return Error();
    }
  }
  return WrongType(key, *v, "integer");
}

Error ReadArray(const Json& record, const char* key, const Json** out) {
  *out = nullptr;
  const Json* v = Member(record, key);
  if (v == nullptr) return Error();
  if (!v->is_array()) return WrongType(key, *v, "array");
  *out = v;
  return Error();
}

}  // namespace llm
