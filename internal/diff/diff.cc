#include "internal/diff/diff.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "internal/diff/lcs_table.h"
#include "internal/diff/myers.h"

namespace diff {

namespace {

// Above this product of line counts the table would grow too large, and the
// diff is found by the linear-space search instead.
constexpr uint64_t kMaxTableCells = 4'000'000;

// The lines of a text. They point into the text itself, or, when it holds
// "\r\n", into `normalized`, which then owns the text with every "\r\n"
// turned into "\n".
std::vector<std::string_view> SplitLines(std::string_view text, std::string& normalized) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  std::string_view rest = text;
  if (text.find("\r\n") != std::string_view::npos) {
    normalized.clear();
    normalized.reserve(text.size());
    for (size_t from = 0;;) {
      size_t crlf = text.find("\r\n", from);
      if (crlf == std::string_view::npos) {
        normalized.append(text.substr(from));
        break;
      }
      normalized.append(text.substr(from, crlf - from));
      from = crlf + 1;  // keep the "\n"
    }
    rest = normalized;
  }
  for (;;) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      if (!rest.empty()) lines.push_back(rest);  // a final empty piece is dropped
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

void Emit(std::vector<Line>& out, Kind kind, std::string_view text) {
  out.push_back(Line{kind, std::string(text)});
}

// Gives each distinct line a number; lines are told apart by an ordered map
// over their whole bytes. Returns the number of distinct lines.
size_t NumberLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                   std::vector<uint32_t>& ids_a, std::vector<uint32_t>& ids_b) {
  std::map<std::string_view, uint32_t> ids;
  auto number = [&ids](const std::vector<std::string_view>& lines, std::vector<uint32_t>& out) {
    out.reserve(lines.size());
    for (std::string_view line : lines) {
      out.push_back(ids.try_emplace(line, static_cast<uint32_t>(ids.size())).first->second);
    }
  };
  number(a, ids_a);
  number(b, ids_b);
  return ids.size();
}

// Longest common subsequence: walks the table of suffix lengths, taking equal
// lines as soon as they meet and, within a changed stretch, deleted lines
// before added ones.
std::vector<Line> Lcs(const std::vector<std::string_view>& a,
                      const std::vector<std::string_view>& b) {
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<Line> out;
  out.reserve(n + m);
  if (n == 0 || m == 0) {  // nothing to compare
    for (std::string_view line : a) Emit(out, kKindDel, line);
    for (std::string_view line : b) Emit(out, kKindAdd, line);
    return out;
  }
  std::vector<uint32_t> x;
  std::vector<uint32_t> y;
  const size_t distinct = NumberLines(a, b, x, y);
  const LcsTable table(x, y, distinct);
  auto at = [&table](size_t i, size_t j) { return table.Length(i, j); };

  size_t i = 0;
  size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && x[i] == y[j]) {
      Emit(out, kKindSame, a[i]);
      ++i;
      ++j;
    } else if (i == n) {
      Emit(out, kKindAdd, b[j++]);
    } else if (j == m) {
      Emit(out, kKindDel, a[i++]);
    } else if (at(i, j + 1) > at(i + 1, j)) {
      Emit(out, kKindAdd, b[j++]);
    } else {
      Emit(out, kKindDel, a[i++]);
    }
  }
  return out;
}

// A shortest edit script found in linear space. Within a changed stretch
// the deleted lines come before the added ones.
std::vector<Line> Shortest(const std::vector<std::string_view>& a,
                           const std::vector<std::string_view>& b) {
  std::vector<uint32_t> x;
  std::vector<uint32_t> y;
  NumberLines(a, b, x, y);
  const EditMarks marks = ShortestEdit(x, y);
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<Line> out;
  out.reserve(n + m);
  size_t i = 0;
  size_t j = 0;
  while (i < n || j < m) {
    if (i < n && marks.deleted[i]) {
      Emit(out, kKindDel, a[i++]);
    } else if (j < m && marks.added[j]) {
      Emit(out, kKindAdd, b[j++]);
    } else {
      Emit(out, kKindSame, a[i]);
      ++i;
      ++j;
    }
  }
  return out;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case kKindSame:
      return "same";
    case kKindAdd:
      return "add";
    case kKindDel:
      return "del";
    case kKindGap:
      return "gap";
  }
  return "";
}

std::vector<Line> Lines(std::string_view old_text, std::string_view new_text) {
  std::string old_normalized;
  std::string new_normalized;
  std::vector<std::string_view> a = SplitLines(old_text, old_normalized);
  std::vector<std::string_view> b = SplitLines(new_text, new_normalized);
  if (static_cast<uint64_t>(a.size()) * b.size() <= kMaxTableCells) return Lcs(a, b);
  return Shortest(a, b);
}

std::vector<Line> Condense(const std::vector<Line>& lines, int context) {
  const size_t ctx = context < 0 ? 0 : static_cast<size_t>(context);
  const size_t n = lines.size();
  // A line is kept when a changed line lies within `ctx` positions of it:
  // one pass measures the distance to the last change before, one the
  // distance to the next change after.
  std::vector<bool> marked(n, false);
  size_t since = SIZE_MAX;  // lines since the last change; SIZE_MAX for none
  for (size_t i = 0; i < n; ++i) {
    if (lines[i].kind != kKindSame) {
      since = 0;
    } else if (since != SIZE_MAX) {
      ++since;
    }
    marked[i] = since <= ctx;
  }
  size_t until = SIZE_MAX;  // lines until the next change
  for (size_t i = n; i-- > 0;) {
    if (lines[i].kind != kKindSame) {
      until = 0;
    } else if (until != SIZE_MAX) {
      ++until;
    }
    if (until <= ctx) marked[i] = true;
  }
  std::vector<Line> out;
  for (size_t i = 0; i < n; ++i) {
    if (marked[i]) {
      out.push_back(lines[i]);
    } else if (i == 0 || marked[i - 1]) {
      out.push_back(Line{kKindGap, ""});
    }
  }
  return out;
}

LineCounts Stats(const std::vector<Line>& lines) {
  LineCounts counts;
  for (const Line& line : lines) {
    if (line.kind == kKindAdd) ++counts.added;
    if (line.kind == kKindDel) ++counts.removed;
  }
  return counts;
}

}  // namespace diff
