/*
 * Treats a path pattern as a set of positions between its segments, kept as bits, so the different
 * ways a "**" can match are followed side by side instead of by backtracking over folders. Start
 * gives the first set, Step turns one set into the next by running MatchSegment at each live
 * position, and Accepts and CanContinue read the result. Within one segment, MatchSegment does
 * backtrack, but only to the latest "*". Progress lives in the caller's State; these methods leave
 * the pattern itself unchanged.
 */
#include "internal/tools/glob_match.h"

#include "platform/text.h"

namespace tools {

namespace {

// Matches one bracketed class at the start of `pattern` (just past "[")
// against `c`. Sets *consumed to the class's length including "]"; false in
// *valid when the class is malformed.
bool MatchClass(std::string_view pattern, char32_t c, size_t* consumed, bool* valid) {
  size_t i = 0;
  bool negated = false;
  if (i < pattern.size() && pattern[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  int ranges = 0;
  for (;;) {
    if (i >= pattern.size()) {
      *valid = false;
      return false;
    }
    // A "]" closes the class only after at least one item, so "[]" falls through to the check
    // below and is malformed.
    if (pattern[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    if (pattern[i] == '-' || pattern[i] == ']') {
      *valid = false;
      return false;
    }
    platform::DecodedRune lo = platform::DecodeRune(pattern, i);
    i += lo.size;
    char32_t hi = lo.rune;
    if (i < pattern.size() && pattern[i] == '-') {
      ++i;
      if (i >= pattern.size() || pattern[i] == ']' || pattern[i] == '-') {
        *valid = false;
        return false;
      }
      platform::DecodedRune h = platform::DecodeRune(pattern, i);
      i += h.size;
      hi = h.rune;
    }
    // A hit doesn't end the loop, since the rest must still be parsed for its length and validity.
    // A reversed range such as "z-a" parses but holds no character.
    if (lo.rune <= c && c <= hi) matched = true;
    ++ranges;
  }
  *consumed = i;
  return matched != negated;
}

// Matches the pattern element at pattern[*p] (not "*") against the
// character at name[*n]; advances both on success.
bool MatchOne(std::string_view pattern, size_t* p, std::string_view name, size_t* n, bool* valid) {
  // Nothing is left to match, but a class is still parsed so that a malformed one clears *valid.
  if (*n >= name.size()) {
    if (pattern[*p] == '[') {
      size_t consumed = 0;
      MatchClass(pattern.substr(*p + 1), U'\0', &consumed, valid);
    }
    return false;
  }
  platform::DecodedRune c = platform::DecodeRune(name, *n);
  char pc = pattern[*p];
  if (pc == '?') {
    ++*p;
    *n += c.size;
    return true;
  }
  if (pc == '[') {
    size_t consumed = 0;
    bool ok = MatchClass(pattern.substr(*p + 1), c.rune, &consumed, valid);
    if (!*valid || !ok) return false;
    *p += 1 + consumed;
    *n += c.size;
    return true;
  }
  // Literals compare byte by byte, so a multi-byte character takes several calls.
  if (pc != name[*n]) return false;
  ++*p;
  ++*n;
  return true;
}

}  // namespace

bool ValidSegment(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    size_t consumed = 0;
    bool valid = true;
    MatchClass(pattern.substr(i + 1), U'a', &consumed, &valid);
    if (!valid) return false;
    // Lands on the "]", and the loop's ++i steps past it: for "[ab]c", consumed is 3 and the scan
    // resumes at "c".
    i += consumed;
  }
  return true;
}

bool MatchSegment(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  bool valid = true;
  while (n < name.size() || p < pattern.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star_p = p++;
        star_n = n;
        continue;
      }
      size_t p2 = p, n2 = n;
      if (MatchOne(pattern, &p2, name, &n2, &valid)) {
        p = p2;
        n = n2;
        continue;
      }
      if (!valid) return false;
    }
    // Let the latest "*" take one more character and retry: "*ab" on "aab" fails at the second
    // "a", then matches from there.
    if (star_p != std::string_view::npos && star_n < name.size()) {
      star_n += platform::DecodeRune(name, star_n).size;
      n = star_n;
      p = star_p + 1;
      continue;
    }
    return false;
  }
  return true;
}

GlobPattern::GlobPattern(std::string_view pattern) {
  for (const std::string& part : platform::Split(pattern, "/")) {
    Segment seg;
    seg.any_depth = part == "**";
    seg.text = part;
    if (!seg.any_depth && !ValidSegment(part)) malformed_ = true;
    segments_.push_back(std::move(seg));
  }
}

void GlobPattern::Close(State* state) const {
  // A "**" may match no segment at all: whoever reaches it also reaches the
  // position after it.
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i].any_depth && Has(*state, i)) Set(state, i + 1);
  }
}

GlobPattern::State GlobPattern::Start() const {
  // One bit per segment plus one for the end, rounded up to whole words: 64 segments need 65 bits,
  // so two words.
  State s((segments_.size() + 1 + 63) / 64, 0);
  if (malformed_) return s;
  Set(&s, 0);
  Close(&s);
  return s;
}

void GlobPattern::Step(const State& from, std::string_view segment, State* to) const {
  // Clears the output before reading the input, so `to` must not be `&from`.
  to->assign(from.size(), 0);
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (!Has(from, i)) continue;
    const Segment& seg = segments_[i];
    if (seg.any_depth) {
      Set(to, i);  // "**" takes this segment and may take more
      if (i + 1 == segments_.size()) Set(to, i + 1);
    } else if (MatchSegment(seg.text, segment)) {
      Set(to, i + 1);
    }
  }
  Close(to);
}

bool GlobPattern::Accepts(const State& state) const {
  size_t end = segments_.size();
  if (Has(state, end)) return true;
  // A final "**" matches whatever remains, none included.
  return end > 0 && segments_[end - 1].any_depth && Has(state, end - 1);
}

bool GlobPattern::CanContinue(const State& state) const {
  // The end position is left out, as no segment follows it.
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (Has(state, i)) return true;
  }
  return false;
}

bool GlobPattern::Match(std::string_view path) const {
  State state = Start();
  State next;
  for (const std::string& part : platform::Split(path, "/")) {
    Step(state, part, &next);
    state.swap(next);
  }
  return Accepts(state);
}

}  // namespace tools
