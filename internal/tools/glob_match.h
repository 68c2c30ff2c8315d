// Path patterns of the glob tool.
//
// A pattern and a display path are split at "/" into segments. "**" as the
// last segment matches whatever segments remain, none included; "**"
// elsewhere matches zero or more segments. Any other segment matches exactly
// one path segment, shell style: "*" any run of characters, "?" one
// character, "[...]" one character of a set or range ("[^...]" negated);
// matching is case-sensitive and has no escape character. A malformed
// segment (an unclosed bracket, an empty class) makes the whole pattern match
// nothing.
//
// Matching runs segment by segment, so a walk can carry the state of a folder
// down to its entries and skip folders below which nothing can match.
#ifndef VARNOC_INTERNAL_TOOLS_GLOB_MATCH_H_
#define VARNOC_INTERNAL_TOOLS_GLOB_MATCH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);

  // The set of pattern positions reached after some path segments.
  using State = std::vector<uint64_t>;

  // The state before any segment.
  State Start() const;
  // The state after one more segment.
  void Step(const State& from, std::string_view segment, State* to) const;
  // True when the segments taken so far form a match.
  bool Accepts(const State& state) const;
  // True when some longer path (one segment or more) could still match.
  bool CanContinue(const State& state) const;

  // True when the whole display path matches.
  bool Match(std::string_view path) const;

 private:
  struct Segment {
    bool any_depth = false;  // "**"
    std::string text;        // the shell-style pattern of one segment
  };

  void Close(State* state) const;
  bool Has(const State& s, size_t i) const { return (s[i / 64] >> (i % 64)) & 1; }
  void Set(State* s, size_t i) const { (*s)[i / 64] |= uint64_t{1} << (i % 64); }

  std::vector<Segment> segments_;
  bool malformed_ = false;
};

// Shell-style match of one segment against one name; false for a malformed
// pattern.
bool MatchSegment(std::string_view pattern, std::string_view name);
// True when a segment pattern is well formed.
bool ValidSegment(std::string_view pattern);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_GLOB_MATCH_H_
