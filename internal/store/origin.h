// The origin record of a branched session ("<branch id>.branch.json" in the
// project folder): written once when the branch is made, never rewritten.
//
// JSON, indented by two spaces, with a line feed at the end; keys in this
// order: "session_id" (the source session's id as given to Branch),
// "at_seq" (the boundary the copy ends at) and "at" (UTC, RFC 3339, whole
// seconds, "Z").
#ifndef VARNOC_INTERNAL_STORE_ORIGIN_H_
#define VARNOC_INTERNAL_STORE_ORIGIN_H_

#include <cstdint>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace store {

struct Origin {
  std::string session_id;
  int64_t at_seq = 0;
  std::string at;

  bool operator==(const Origin&) const = default;
};

// The indented form above (without the final line feed).
std::string EncodeOrigin(const Origin& origin);
platform::Result<Origin> ReadOrigin(const platform::Json& value);

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_ORIGIN_H_
