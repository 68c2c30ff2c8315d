// ServeMux: routes requests to handlers by method and path pattern.
//
//   platform::ServeMux mux;
//   mux.Handle("GET /api/sessions/{id}", GetSession);
//   mux.Handle("/api/cloud/{path...}", CloudProxy);  // every method
//   mux.Handle("/", StaticFiles);                    // everything else
//
// A pattern is an optional method and a space, then a path of segments.
// A segment is a literal, "{name}" (one non-empty segment) or, as the last
// segment only, "{name...}" (the rest of the path, perhaps empty); a pattern
// ending in "/" matches every path below it as if it ended in "{...}".
// Wildcard values are read with ServerRequest::PathValue.
//
// Of the patterns that match a request the most specific serves it: walking
// the segments from the left, the first position where two patterns differ
// decides (a literal beats "{name}", which beats a rest wildcard); with the
// same path shape, a pattern with the request's method beats a "GET" pattern
// serving a HEAD request (as every GET pattern does), which beats one without
// a method. A request that no pattern matches, also a path that a pattern
// names for another method, goes to "/" when it is registered, and is
// otherwise answered 404 "404 page not found".
//
// Register every pattern before serving; Serve may then run on any number of
// tasks at once.
#ifndef VARNOC_PLATFORM_HTTP_MUX_H_
#define VARNOC_PLATFORM_HTTP_MUX_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http_handler.h"

namespace platform {

class ServeMux {
 public:
  // Adds a route. Errors: "http: invalid pattern %q: <reason>", "http:
  // pattern %q is already registered".
  Error TryHandle(std::string_view pattern, HttpHandler handler);
  // TryHandle for the fixed route tables of the program: a bad or duplicate
  // pattern is a programming fault and aborts.
  void Handle(std::string_view pattern, HttpHandler handler);

  void Serve(ResponseWriter& w, ServerRequest& r) const;
  // A handler that calls Serve; the mux must outlive it.
  HttpHandler AsHandler() const;

 private:
  enum class SegmentKind { kLiteral = 0, kOne = 1, kRest = 2 };
  struct Segment {
    SegmentKind kind;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    HttpHandler handler;
  };

  static bool Matches(const Route& route, const std::vector<std::string_view>& parts);
  // 3: the route names the request's method, 2: a GET route for a HEAD
  // request, 1: the route takes every method, 0: it does not take it.
  static int MethodRank(const Route& route, std::string_view method);
  // True when `a` is more specific than `b`; both match the same request.
  static bool MoreSpecific(const Route& a, const Route& b, std::string_view method);

  std::vector<Route> routes_;
};

}  // namespace platform

#endif  // VARNOC_PLATFORM_HTTP_MUX_H_
