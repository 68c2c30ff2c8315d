/*
 * Copies fields of a parsed JSON value into the caller's variables. ReadString, ReadInt and
 * ReadBool look the key up through Member and check the type before taking the value, so a failed
 * read leaves `*out` untouched just as a missing key does, and defaults set beforehand survive.
 * Member finds nothing in a value that is not an object; RequireObject is what turns that case
 * into an error.
 */
#include "internal/store/json_read.h"

#include <limits>

#include "platform/text.h"

namespace store {

namespace {

platform::Error WrongType(const platform::Json& value, std::string_view key,
                          std::string_view want) {
  return platform::Errorf("json: cannot read {} \"{}\" as {}", JsonKind(value), key, want);
}

}  // namespace

std::string_view JsonKind(const platform::Json& value) {
  switch (value.type()) {
    case platform::Json::value_t::null:
      return "null";
    case platform::Json::value_t::boolean:
      return "boolean";
    case platform::Json::value_t::string:
      return "string";
    case platform::Json::value_t::array:
      return "array";
    case platform::Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

const platform::Json* Member(const platform::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const platform::Json* found = nullptr;
  auto exact = object.find(key);
  if (exact != object.end()) {
    found = &*exact;
  } else {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (platform::EqualFoldASCII(it.key(), key)) {
        found = &it.value();
        break;
      }
    }
  }
  // An exact match settles the lookup even when it is null: for key "id", {"ID":1,"id":null}
  // yields nothing, and "ID" is not tried.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

platform::Status RequireObject(const platform::Json& value, std::string_view what) {
  if (value.is_object()) return platform::OkStatus();
  return platform::Errorf("json: cannot read {} as {}", JsonKind(value), what);
}

platform::Status ReadString(const platform::Json& object, std::string_view key, std::string* out) {
  const platform::Json* v = Member(object, key);
  if (v == nullptr) return platform::OkStatus();
  if (!v->is_string()) return WrongType(*v, key, "a string");
  *out = v->get<std::string>();
  return platform::OkStatus();
}

platform::Status ReadInt(const platform::Json& object, std::string_view key, int64_t* out) {
  const platform::Json* v = Member(object, key);
  if (v == nullptr) return platform::OkStatus();
  // is_number_integer() is also true for unsigned values, so those are excluded here and get their
  // range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return platform::OkStatus();
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast, so it
    // falls through to the error, as a fraction does.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return platform::OkStatus();
    }
  }
  return WrongType(*v, key, "an integer");
}

platform::Status ReadBool(const platform::Json& object, std::string_view key, bool* out) {
  const platform::Json* v = Member(object, key);
  if (v == nullptr) return platform::OkStatus();
  if (!v->is_boolean()) return WrongType(*v, key, "a boolean");
  *out = v->get<bool>();
  return platform::OkStatus();
}

}  // namespace store
