// Web addresses (RFC 3986 URI references).
//
// ParseUrl splits an absolute address or a relative reference into its parts
// the way web clients read them: the scheme is lowered, the host keeps its
// letter case, the path keeps its percent escapes, and nothing is resolved or
// looked up. String() gives the serialised form, in which characters that may
// not stand in an address (blanks, non-ASCII bytes) are percent-encoded.
#ifndef VARNOC_PLATFORM_URL_H_
#define VARNOC_PLATFORM_URL_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

struct UrlUserinfo {
  std::string username;                 // decoded
  std::optional<std::string> password;  // decoded; empty optional when no ":" was written
};

struct Url {
  std::string scheme;               // lowered; empty for a relative reference
  std::string opaque;               // the rest of "scheme:rest" when rest does not begin with "/"
  std::optional<UrlUserinfo> user;  // present when "@" appeared in the authority
  std::string host;                 // "host", "host:port", "[v6]" or "[v6]:port" (decoded)
  bool has_authority = false;       // "//" was written
  std::string path;                 // escaped form as written (valid percent escapes only)
  std::string raw_query;            // without "?"
  bool force_query = false;         // a "?" was written with nothing after it
  std::string fragment;             // escaped form, without "#"
  bool has_fragment = false;

  // The host without port and brackets ("[::1]:80" gives "::1").
  std::string Hostname() const;
  // The port as written after the host, or empty.
  std::string Port() const;
  // True when the address has a scheme.
  bool IsAbs() const { return !scheme.empty(); }

  // The serialised form.
  std::string String() const;
  // The path and query as sent in a request line ("/" for an empty path).
  std::string RequestUri() const;

  // Resolves a reference against this address (RFC 3986 section 5.2).
  Url ResolveReference(const Url& ref) const;
};

// Parses an address or reference. Errors read
// `parse "<text>": <reason>`, for instance
// `parse "http://[::1": missing ']' in host`.
Result<Url> ParseUrl(std::string_view text);

// Escapes a text for use as a query key or value, or as a field of a form
// body: letters, digits and "-_.~" stay, a space becomes "+", every other
// byte "%XX" ("a&b c" gives "a%26b+c").
std::string QueryEscape(std::string_view text);

// Escapes a text as one path segment: "/" becomes "%2F" and a space "%20",
// while the characters a segment may hold ("$&+:=@" among them) stay.
std::string PathEscape(std::string_view text);

// Query values by key; the values of one key in the order they came.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=2&a=3" (keys and values unescaped, "+" read as a space;
// empty pieces between "&" are skipped; a piece without "=" has an empty
// value). Fails on a ";" in a key or value ("invalid semicolon separator in
// query") or an invalid escape ("invalid URL escape "%zz"").
Result<QueryValues> ParseQuery(std::string_view raw_query);

// Encodes values as "a=1&a=3&b=2": keys in ascending byte order, the values
// of one key in their order, both escaped by QueryEscape. Empty for no
// values.
std::string EncodeQuery(const QueryValues& values);

// Removes "." and ".." segments from an escaped path (RFC 3986 5.2.4).
std::string RemoveDotSegments(std::string_view path);

}  // namespace platform

#endif  // VARNOC_PLATFORM_URL_H_
