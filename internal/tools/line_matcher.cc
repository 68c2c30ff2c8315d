#include "internal/tools/line_matcher.h"

#include <algorithm>
#include <cstring>

namespace tools {

namespace {

bool IsPlainWord(std::string_view expr) {
  return expr.find_first_of("\\.+*?()|[]{}^$") == std::string_view::npos;
}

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

}  // namespace

platform::Result<std::unique_ptr<LineMatcher>> LineMatcher::New(const std::string& expression) {
  RE2::Options options;
  options.set_log_errors(false);
  auto exact = std::make_unique<RE2>(expression, options);
  if (!exact->ok()) return platform::Error::New(exact->error());

  std::unique_ptr<LineMatcher> m(new LineMatcher());
  m->exact_ = std::move(exact);
  if (IsPlainWord(expression)) {
    m->is_literal_ = true;
    m->literal_ = expression;
  } else if (SafeAcrossLines(expression)) {
    RE2::Options across = options;
    across.set_never_nl(true);
    auto candidate = std::make_unique<RE2>("(?m)" + expression, across);
    if (candidate->ok()) m->candidate_ = std::move(candidate);
  }
  return m;
}

bool LineMatcher::MatchesLine(std::string_view line) const {
  if (is_literal_) return line.find(literal_) != std::string_view::npos;
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *exact_);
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

  const bool never = is_literal_ && literal_.find('\n') != std::string::npos;
  while (!never && (pos < end || (last && pos == end))) {
    const char* hit = nullptr;  // somewhere in a candidate line
    if (is_literal_) {
      if (literal_.empty()) {
        hit = pos;
      } else {
        hit = static_cast<const char*>(
            ::memmem(pos, static_cast<size_t>(end - pos), literal_.data(), literal_.size()));
        if (hit == nullptr) break;
      }
    } else if (candidate_ != nullptr) {
      re2::StringPiece m;
      if (!candidate_->Match(re2::StringPiece(begin, text.size()), static_cast<size_t>(pos - begin),
                             text.size(), RE2::UNANCHORED, &m, 1)) {
        break;
      }
      hit = m.data();
    } else {
      hit = pos;  // line by line
    }
    if (hit == end && !last) break;
    const char* start = line_start_of(hit);
    const char* stop = line_end_of(hit);
    std::string_view line(start, static_cast<size_t>(stop - start));
    bool confirmed = is_literal_ ? true : MatchesLine(line);
    if (confirmed && !report(start, stop)) return -1;
    if (stop == end) break;
    pos = stop + 1;
  }
  return last ? 0 : CountNewlines(begin, end);
}

}  // namespace tools
