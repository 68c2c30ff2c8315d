// Reading JSON records field by field: the stored records of the project
// store and the request bodies of the local API.
//
// A key matches a field exactly or else without regard to ASCII case;
// unknown keys are ignored; a missing key or null leaves the field as it was;
// a value of the wrong JSON type (a fraction for an integer included) is an
// error naming the key.
#ifndef VARNOC_PLATFORM_JSON_FIELDS_H_
#define VARNOC_PLATFORM_JSON_FIELDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace platform {

// The member of `object` under `key` (exact match first), or null when
// there is none or it is null.
const Json* Member(const Json& object, std::string_view key);

// Fails unless `value` is an object: "json: cannot read <kind> as <what>".
Status RequireObject(const Json& value, std::string_view what);

Status ReadString(const Json& object, std::string_view key, std::string* out);
Status ReadInt(const Json& object, std::string_view key, int64_t* out);
Status ReadBool(const Json& object, std::string_view key, bool* out);
// An array of strings; a null element fails like any other non-string.
Status ReadStringList(const Json& object, std::string_view key, std::vector<std::string>* out);

// The JSON kind of a value for error texts: "string", "number", "object"...
std::string_view JsonKind(const Json& value);

}  // namespace platform

#endif  // VARNOC_PLATFORM_JSON_FIELDS_H_
