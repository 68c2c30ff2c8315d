#include "internal/tools/line_matcher.h"

#include <algorithm>
#include <cstring>

#include "internal/tools/literal_prefilter.h"

namespace tools {

namespace {

// A required word shorter than this is found on too many lines to be worth
// looking for first.
constexpr size_t kMinRequired = 3;

// True when the expression behaves the same searched across a whole text as
// line by line once it cannot cross "\n" and "^"/"$" match at line edges.
// Text anchors and switching multi-line mode off break that; anything that
// might do so is searched line by line instead.
bool SafeAcrossLines(std::string_view expr) {
  if (expr.find("\\A") != std::string_view::npos) return false;
  if (expr.find("\\z") != std::string_view::npos) return false;
  for (size_t at = expr.find("(?"); at != std::string_view::npos; at = expr.find("(?", at + 2)) {
    for (size_t i = at + 2; i < expr.size() && expr[i] != ')' && expr[i] != ':'; ++i) {
      if (expr[i] == '-') return false;
    }
  }
  return true;
}

int64_t CountNewlines(const char* begin, const char* end) {
  int64_t n = 0;
  while (begin < end) {
    const void* nl = std::memchr(begin, '\n', static_cast<size_t>(end - begin));
    if (nl == nullptr) break;
    ++n;
    begin = static_cast<const char*>(nl) + 1;
  }
  return n;
}

const char* Find(const char* from, const char* end, const std::string& word) {
  return static_cast<const char*>(
      ::memmem(from, static_cast<size_t>(end - from), word.data(), word.size()));
}

}  // namespace

platform::Result<std::unique_ptr<LineMatcher>> LineMatcher::New(const std::string& expression) {
  RE2::Options options;
  options.set_log_errors(false);
  auto exact = std::make_unique<RE2>(expression, options);
  if (!exact->ok()) return platform::Error::New(exact->error());

  std::unique_ptr<LineMatcher> m(new LineMatcher());
  m->exact_ = std::move(exact);
  if (std::optional<std::vector<std::string>> words = LiteralAlternatives(expression)) {
    m->mode_ = Mode::kLiterals;
    // A line never holds "\n", so a word with one matches nothing.
    for (std::string& w : *words) {
      if (w.find('\n') == std::string::npos) m->literals_.push_back(std::move(w));
    }
    return m;
  }
  std::string required = RequiredLiteral(expression);
  if (required.size() >= kMinRequired && required.find('\n') == std::string::npos) {
    m->mode_ = Mode::kRequired;
    m->literals_.push_back(std::move(required));
    return m;
  }
  if (SafeAcrossLines(expression)) {
    RE2::Options across = options;
    across.set_never_nl(true);
    auto candidate = std::make_unique<RE2>("(?m)" + expression, across);
    if (candidate->ok()) {
      m->mode_ = Mode::kCandidate;
      m->candidate_ = std::move(candidate);
    }
  }
  return m;
}

bool LineMatcher::MatchesLine(std::string_view line) const {
  if (mode_ == Mode::kLiterals) {
    for (const std::string& w : literals_) {
      if (line.find(w) != std::string_view::npos) return true;
    }
    return false;
  }
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *exact_);
}

const char* LineMatcher::NextCandidate(const char* begin, const char* from, const char* end,
                                       std::vector<const char*>* found) const {
  switch (mode_) {
    case Mode::kLiterals:
      if (literals_.size() == 1) return Find(from, end, literals_[0]);
      {
        // Each word's next place is remembered, so that every word is
        // searched for once per stretch of text, not once per hit.
        const char* best = nullptr;
        for (size_t k = 0; k < literals_.size(); ++k) {
          const char*& at = (*found)[k];
          if (at == end) continue;  // no more of this word
          if (at == nullptr || at < from) {
            at = Find(from, end, literals_[k]);
            if (at == nullptr) {
              at = end;
              continue;
            }
          }
          if (best == nullptr || at < best) best = at;
        }
        return best;
      }
    case Mode::kRequired:
      return Find(from, end, literals_[0]);
    case Mode::kCandidate: {
      re2::StringPiece m;
      size_t size = static_cast<size_t>(end - begin);
      if (!candidate_->Match(re2::StringPiece(begin, size), static_cast<size_t>(from - begin), size,
                             RE2::UNANCHORED, &m, 1)) {
        return nullptr;
      }
      return m.data();
    }
    case Mode::kLineByLine:
      return from;
  }
  return nullptr;
}

int64_t LineMatcher::Scan(std::string_view text, bool last, int64_t first_line,
                          const OnLine& on_line) const {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // The end of the lines in this piece: with `last` false the empty piece
  // after the final "\n" belongs to what follows.
  int64_t line_no = first_line;
  const char* counted = begin;  // line_no is the number of the line at `counted`
  const char* pos = begin;      // always the start of a line

  auto line_end_of = [&](const char* p) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    return nl == nullptr ? end : static_cast<const char*>(nl);
  };
  auto line_start_of = [&](const char* p) {
    const void* nl = ::memrchr(pos, '\n', static_cast<size_t>(p - pos));
    return nl == nullptr ? pos : static_cast<const char*>(nl) + 1;
  };
  auto report = [&](const char* start, const char* stop) {
    line_no += CountNewlines(counted, start);
    counted = start;
    return on_line(line_no, std::string_view(start, static_cast<size_t>(stop - start)));
  };

  std::vector<const char*> found;
  if (mode_ == Mode::kLiterals) {
    if (literals_.empty()) return last ? 0 : CountNewlines(begin, end);
    if (literals_.size() > 1) found.assign(literals_.size(), nullptr);
  }
  while (pos < end || (last && pos == end)) {
    const char* hit = NextCandidate(begin, pos, end, &found);  // somewhere in a candidate line
    if (hit == nullptr) break;
    if (hit == end && !last) break;
    const char* start = line_start_of(hit);
    const char* stop = line_end_of(hit);
    std::string_view line(start, static_cast<size_t>(stop - start));
    bool confirmed = mode_ == Mode::kLiterals || MatchesLine(line);
    if (confirmed && !report(start, stop)) return -1;
    if (stop == end) break;
    pos = stop + 1;
  }
  return last ? 0 : CountNewlines(begin, end);
}

}  // namespace tools
