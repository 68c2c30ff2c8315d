// Strict reading of the members of decoded JSON records.
//
// A member that is absent or null leaves the target as it was; a member of
// another JSON type than the target's is an error naming the member, so that
// a record of the wrong shape is refused whole.
#ifndef VARNOC_INTERNAL_LLM_JSON_FIELDS_H_
#define VARNOC_INTERNAL_LLM_JSON_FIELDS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace llm {

// The error of a member of the wrong type:
// `json: "key" holds a number where a string belongs`.
platform::Error WrongType(std::string_view key, const platform::Json& value,
                          std::string_view wanted);

// Checks that `record` is an object or null (an absent record).
platform::Error CheckRecord(const platform::Json& record, std::string_view name);

platform::Error ReadString(const platform::Json& record, const char* key, std::string* out);
// Integers only: 1.0 and 1e2 are not read as integers.
platform::Error ReadInt(const platform::Json& record, const char* key, int64_t* out);

// The member if it is present and not null, else nullptr.
const platform::Json* Member(const platform::Json& record, const char* key);

// The member as an array: nullptr when absent or null, an error when it is
// something else.
platform::Error ReadArray(const platform::Json& record, const char* key,
                          const platform::Json** out);

}  // namespace llm

#endif  // VARNOC_INTERNAL_LLM_JSON_FIELDS_H_
