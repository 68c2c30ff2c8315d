// Reading the store's own JSON records.
//
// The rules are those of the files' original reader: a key matches a field
// exactly or else without regard to ASCII case; unknown keys are ignored; a
// missing key or null leaves the field as it was; a value of the wrong JSON
// type (a fraction for an integer included) is an error naming the key.
#ifndef VARNOC_INTERNAL_STORE_JSON_READ_H_
#define VARNOC_INTERNAL_STORE_JSON_READ_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace store {

// The member of `object` under `key` (exact match first), or null when
// there is none or it is null.
const platform::Json* Member(const platform::Json& object, std::string_view key);

// Fails unless `value` is an object: "json: cannot read <kind> as <what>".
platform::Status RequireObject(const platform::Json& value, std::string_view what);

platform::Status ReadString(const platform::Json& object, std::string_view key, std::string* out);
platform::Status ReadInt(const platform::Json& object, std::string_view key, int64_t* out);
platform::Status ReadBool(const platform::Json& object, std::string_view key, bool* out);

// The JSON kind of a value for error texts: "string", "number", "object"...
std::string_view JsonKind(const platform::Json& value);

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_JSON_READ_H_
