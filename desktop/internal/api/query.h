// Reading a request's query string.
#ifndef VARNOC_DESKTOP_INTERNAL_API_QUERY_H_
#define VARNOC_DESKTOP_INTERNAL_API_QUERY_H_

#include <optional>
#include <string>
#include <string_view>

namespace api {

// The first value of `key` in a raw query ("a=1&b=2"), decoded ("+" is a
// space, "%XX" a byte); nothing when the key is missing. Pairs that hold a
// ";" or a malformed escape are skipped, as are their keys.
std::optional<std::string> queryValue(std::string_view raw_query, std::string_view key);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_QUERY_H_
