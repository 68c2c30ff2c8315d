/*
 * Parses pattern strings into segment lists and hands a request to the best matching route.
 * TryHandle checks a pattern in full before it appends to routes_; Serve then scans routes_
 * linearly, dropping routes that MethodRank or Matches refuses and keeping the winner of
 * MoreSpecific. Patterns and request paths go through the same SplitPath, so segment i of a route
 * lines up with part i of a path. Percent escapes are decoded after the split, which keeps an
 * encoded slash inside its segment.
 */
#include "platform/http_mux.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace platform {

namespace {

// "/a/b/" gives "a", "b", "".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  // Just one leading slash is dropped: "/" gives a single empty part, and "//a" gives "" and "a".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // The parts are views into the caller's text, which must outlive them. At least one part is
    // pushed, even for an empty path.
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool IsMethodToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
              c == '+' || c == '#' || c == '$' || c == '%' || c == '&' || c == '^' || c == '`' ||
              c == '|';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Error ServeMux::TryHandle(std::string_view pattern, HttpHandler handler) {
  auto invalid = [&](std::string_view reason) {
    return Errorf("http: invalid pattern \"{}\": {}", pattern, reason);
  };
  Route route;
  route.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (size_t space = pattern.find(' '); space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
    // A pattern that starts with a space has an empty method and fails here, so an empty
    // route.method means that no method was given.
    if (!IsMethodToken(route.method)) return invalid("bad method");
  }
  if (path.empty() || path.front() != '/') return invalid("the path must begin with \"/\"");
  std::vector<std::string_view> parts = SplitPath(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    // "/files/" becomes the literal "files" and a rest segment without a name; Serve sets no path
    // value for an empty name.
    if (last && part.empty()) {
      route.segments.push_back({SegmentKind::kRest, ""});
      break;
    }
    if (part.find('{') == std::string_view::npos && part.find('}') == std::string_view::npos) {
      // Stored decoded, because Matches decodes the request's part before comparing.
      route.segments.push_back({SegmentKind::kLiteral, UnescapePath(part)});
      continue;
    }
    if (part.size() < 3 || part.front() != '{' || part.back() != '}') {
      return invalid("a wildcard must be a whole segment");
    }
    std::string_view name = part.substr(1, part.size() - 2);
    SegmentKind kind = SegmentKind::kOne;
    // "{...}" leaves a name of exactly three characters, so it is not taken as a rest wildcard and
    // fails the name check below on its dots.
    if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
      if (!last) return invalid("a rest wildcard must be the last segment");
      name.remove_suffix(3);
      kind = SegmentKind::kRest;
    }
    if (name.empty() || name.find_first_of("{}./") != std::string_view::npos) {
      return invalid("bad wildcard name");
    }
    route.segments.push_back({kind, std::string(name)});
  }
  // Wildcard names are ignored here: "/a/{id}" and "/a/{other}" match the same paths, so neither
  // could win over the other.
  for (const Route& other : routes_) {
    if (other.method != route.method || other.segments.size() != route.segments.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < route.segments.size(); ++i) {
      const Segment& a = route.segments[i];
      const Segment& b = other.segments[i];
      same = a.kind == b.kind && (a.kind != SegmentKind::kLiteral || a.text == b.text);
    }
    if (same) return Errorf("http: pattern \"{}\" is already registered", pattern);
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return Error();
}

void ServeMux::Handle(std::string_view pattern, HttpHandler handler) {
  if (Error err = TryHandle(pattern, std::move(handler)); err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::abort();
  }
}

bool ServeMux::Matches(const Route& route, const std::vector<std::string_view>& parts) {
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& seg = route.segments[i];
    // A rest needs its slash: "/api/cloud/" has an empty third part and matches
    // "/api/cloud/{path...}", while "/api/cloud" has two parts and does not.
    if (seg.kind == SegmentKind::kRest) return i < parts.size();
    if (i >= parts.size()) return false;
    if (seg.kind == SegmentKind::kOne) {
      if (parts[i].empty()) return false;
    } else if (UnescapePath(parts[i]) != seg.text) {
      return false;
    }
  }
  return route.segments.size() == parts.size();
}

int ServeMux::MethodRank(const Route& route, std::string_view method) {
  if (route.method.empty()) return 1;
  if (route.method == method) return 3;
  if (route.method == "GET" && method == "HEAD") return 2;
  return 0;
}

bool ServeMux::MoreSpecific(const Route& a, const Route& b, std::string_view method) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    SegmentKind ka = a.segments[i].kind;
    SegmentKind kb = b.segments[i].kind;
    // Relies on the numeric order of SegmentKind. Two literals at one position need no comparison,
    // since both have matched the same part.
    if (ka != kb) return ka < kb;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  return MethodRank(a, method) > MethodRank(b, method);
}

void ServeMux::Serve(ResponseWriter& w, ServerRequest& r) const {
  std::vector<std::string_view> parts = SplitPath(r.path);
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (MethodRank(route, r.method) == 0 || !Matches(route, parts)) continue;
    // Two matching routes cannot tie, because equal shape and equal rank would make them
    // duplicates, which TryHandle refuses. The order of registration therefore does not change the
    // result.
    if (best == nullptr || MoreSpecific(route, *best, r.method)) best = &route;
  }
  if (best == nullptr) {
    WriteHttpError(w, 404, "404 page not found");
    return;
  }
  for (size_t i = 0; i < best->segments.size(); ++i) {
    const Segment& seg = best->segments[i];
    if (seg.kind == SegmentKind::kOne) {
      r.SetPathValue(seg.text, UnescapePath(parts[i]));
    } else if (seg.kind == SegmentKind::kRest && !seg.text.empty()) {
      std::string rest;
      // The parts are joined still escaped and decoded once, so "a%2Fb/c" yields "a/b/c".
      for (size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest += '/';
        rest += parts[j];
      }
      r.SetPathValue(seg.text, UnescapePath(rest));
    }
  }
  // `best` points into routes_, and an append could move the routes while a handler runs.
  best->handler(w, r);
}

HttpHandler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, ServerRequest& r) { Serve(w, r); };
}

}  // namespace platform
