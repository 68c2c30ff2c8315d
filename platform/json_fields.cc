/*
 * Reads typed fields out of a parsed JSON object into caller-owned variables. Each reader looks
 * its key up through Member(), which reports a missing or null member as nullptr; the reader then
 * returns OK and leaves *out untouched, so a default set beforehand survives. A value of the wrong
 * type gives an error naming its kind and key but not its content, again with *out unchanged.
 */
#include "platform/json_fields.h"

#include <limits>

#include "platform/text.h"

namespace platform {

namespace {

Error WrongType(const Json& value, std::string_view key, std::string_view want) {
  return Errorf("json: cannot read {} \"{}\" as {}", JsonKind(value), key, want);
}

}  // namespace

std::string_view JsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// The returned pointer refers into `object` and lasts only as long as that element does.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  auto exact = object.find(key);
  if (exact != object.end()) {
    found = &*exact;
  } else {
    // Without an exact match, the first member in stored order whose name matches ignoring ASCII
    // case wins.
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (EqualFoldASCII(it.key(), key)) {
        found = &it.value();
        break;
      }
    }
  }
  // An exact match that is null still hides other spellings: in {"ID":5,"id":null}, "id" reads as
  // absent.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

// The readers take a non-object for one with no members, so only this check reports it.
Status RequireObject(const Json& value, std::string_view what) {
  if (value.is_object()) return OkStatus();
  return Errorf("json: cannot read {} as {}", JsonKind(value), what);
}

Status ReadString(const Json& object, std::string_view key, std::string* out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_string()) return WrongType(*v, key, "a string");
  *out = v->get<std::string>();
  return OkStatus();
}

Status ReadInt(const Json& object, std::string_view key, int64_t* out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return OkStatus();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return OkStatus();
  }
  // The parser stores non-negative integers as unsigned, so 7 arrives here; 9223372036854775808
  // exceeds int64_t and is refused, as is 7.0, a float.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return OkStatus();
    }
  }
  return WrongType(*v, key, "an integer");
}

Status ReadBool(const Json& object, std::string_view key, bool* out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_boolean()) return WrongType(*v, key, "a boolean");
  *out = v->get<bool>();
  return OkStatus();
}

Status ReadStringList(const Json& object, std::string_view key, std::vector<std::string>* out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_array()) return WrongType(*v, key, "an array");
  // Filled separately so that a bad element midway leaves *out whole.
  std::vector<std::string> list;
  for (const Json& element : *v) {
    if (!element.is_string()) {
      return Errorf("json: cannot read {} \"{}\" element as a string", JsonKind(element), key);
    }
    list.push_back(element.get<std::string>());
  }
  *out = std::move(list);
  return OkStatus();
}

}  // namespace platform
