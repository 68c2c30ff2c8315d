// Finding the lines of a text that a regular expression matches.
//
// A line is a piece of the text between "\n" characters; a carriage return
// stays part of its line. The expression is RE2's syntax, matched against
// each line on its own. To go fast the whole text is searched at once for a
// candidate, and only the line of a candidate is checked with the expression
// itself. The candidate search is the cheapest that is sure: plain words
// (one, or several joined by "|") with memmem, a plain word that every match
// contains with memmem, otherwise the expression compiled to never cross a
// line break, with "^" and "$" at line edges.
#ifndef VARNOC_INTERNAL_TOOLS_LINE_MATCHER_H_
#define VARNOC_INTERNAL_TOOLS_LINE_MATCHER_H_

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tools {

class LineMatcher {
 public:
  // Compiles the expression; the error is the compiler's description.
  static platform::Result<std::unique_ptr<LineMatcher>> New(const std::string& expression);

  // Called for each matching line with its 1-based number and its text;
  // returns false to stop.
  using OnLine = std::function<bool(int64_t number, std::string_view line)>;

  // Scans `text`, whose first line has number `first_line`. With `last`
  // false the text must end with "\n" and the empty piece after it is not a
  // line (the next piece of the file follows); with `last` true every piece
  // is a line, an empty last one included. Returns -1 when `on_line`
  // stopped the scan, else the number of "\n" in the text (0 when `last`).
  int64_t Scan(std::string_view text, bool last, int64_t first_line, const OnLine& on_line) const;

  // True when the single line matches.
  bool MatchesLine(std::string_view line) const;

 private:
  LineMatcher() = default;

  // The next place at or after `from` where a line may match, or null.
  const char* NextCandidate(const char* begin, const char* from, const char* end,
                            std::vector<const char*>* found) const;

  enum class Mode {
    kLiterals,    // a line matches when it holds one of `literals_`
    kRequired,    // a line holding `literals_[0]` is checked with `exact_`
    kCandidate,   // `candidate_` finds lines to check with `exact_`
    kLineByLine,  // every line is checked with `exact_`
  };
  Mode mode_ = Mode::kLineByLine;
  std::unique_ptr<RE2> exact_;      // the expression, for one line
  std::unique_ptr<RE2> candidate_;  // across the text, for kCandidate
  std::vector<std::string> literals_;
};

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_LINE_MATCHER_H_
