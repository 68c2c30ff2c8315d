#include "internal/diff/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diff {

void PrintTo(const Line& line, std::ostream* os) {
  *os << KindName(line.kind) << " \"" << line.text << "\"";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Line Same(std::string t) { return Line{kKindSame, std::move(t)}; }
Line Add(std::string t) { return Line{kKindAdd, std::move(t)}; }
Line Del(std::string t) { return Line{kKindDel, std::move(t)}; }
Line Gap() { return Line{kKindGap, ""}; }

// "prefix0\nprefix1\n..." with `count` lines.
std::string Numbered(std::string_view prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(prefix) + std::to_string(i) + "\n";
  return text;
}

TEST(LinesTest, Table) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::vector<Line> want;
  };
  const std::vector<Case> cases = {
      {"both empty", "", "", {}},
      {"from nothing", "", "a\nb\n", {Add("a"), Add("b")}},
      {"to nothing", "a\nb", "", {Del("a"), Del("b")}},
      {"line break style and final break", "a\r\nb", "a\nb\n", {Same("a"), Same("b")}},
      {"only a line feed is one empty line", "\n", "", {Del("")}},
      {"inner empty lines count", "a\n\nb", "a\nb", {Same("a"), Del(""), Same("b")}},
      {"lone carriage return stays", "a\rb\n", "a\rb\r\n", {Same("a\rb")}},
      {"carriage return before CR LF stays",
       "a\r\r\nb",
       "a\r\nb",
       {Del("a\r"), Add("a"), Same("b")}},
      {"trailing carriage return differs", "a\r", "a", {Del("a\r"), Add("a")}},
      {"change in the middle", "x\na\ny", "x\nb\ny", {Same("x"), Del("a"), Add("b"), Same("y")}},
      {"swap: del before add on a tie", "a\nb", "b\na", {Del("a"), Same("b"), Add("a")}},
      {"deleted lines come first in a stretch",
       "k\na1\na2\nk",
       "k\nb1\nb2\nk",
       {Same("k"), Del("a1"), Del("a2"), Add("b1"), Add("b2"), Same("k")}},
      {"longer common run wins",
       "a\nb\nc\nd",
       "b\nc\nd\na",
       {Del("a"), Same("b"), Same("c"), Same("d"), Add("a")}},
      {"whitespace is significant", "a \n", "a\n", {Del("a "), Add("a")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lines(c.old_text, c.new_text), c.want) << c.name;
  }
}

TEST(LinesTest, TableThresholdUsesLcsAt2000AndTrimmingAt2001) {
  // Old: the numbered lines; new: the lines moved around so that only a
  // longest-common-subsequence diff keeps the moved block as same.
  auto moved = [](int count) {
    std::string old_text = Numbered("l", count);
    std::string new_text = Numbered("l", count).substr(3) + "l0\n";  // "l0" moved to the end
    return std::make_pair(old_text, new_text);
  };
  {
    auto [a, b] = moved(2000);  // 2000 x 2000 = 4,000,000: LCS
    auto lines = Lines(a, b);
    ASSERT_EQ(lines.size(), 2001u);
    EXPECT_EQ(lines.front(), Del("l0"));
    EXPECT_EQ(lines[1], Same("l1"));
    EXPECT_EQ(lines.back(), Add("l0"));
    EXPECT_EQ(Stats(lines).added, 1);
    EXPECT_EQ(Stats(lines).removed, 1);
  }
  {
    auto [a, b] = moved(2001);  // 2001 x 2001: trimming, no common head or tail
    auto lines = Lines(a, b);
    ASSERT_EQ(lines.size(), 4002u);
    EXPECT_EQ(Stats(lines).added, 2001);
    EXPECT_EQ(Stats(lines).removed, 2001);
    EXPECT_EQ(lines[0], Del("l0"));
    EXPECT_EQ(lines[2001], Add("l1"));
  }
}

TEST(LinesTest, TrimmingKeepsHeadAndTail) {
  std::string old_text = Numbered("l", 2001);
  std::string new_text = old_text;
  new_text.replace(new_text.find("l1000\n"), 6, "changed\n");
  auto lines = Lines(old_text, new_text);
  ASSERT_EQ(lines.size(), 2002u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(lines[i], Same("l" + std::to_string(i)));
  EXPECT_EQ(lines[1000], Del("l1000"));
  EXPECT_EQ(lines[1001], Add("changed"));
  for (int i = 1001; i < 2001; ++i) ASSERT_EQ(lines[i + 1], Same("l" + std::to_string(i)));
}

TEST(LinesTest, TrimmingTailNeverOverlapsHead) {
  // 3000 equal lines against 2000 of them plus nothing else: head 2000, and
  // the tail may not count those lines again.
  std::string old_text(3000 * 2, 'x');
  for (size_t i = 1; i < old_text.size(); i += 2) old_text[i] = '\n';
  std::string new_text = old_text.substr(0, 2000 * 2);
  auto lines = Lines(old_text, new_text);  // 3000 x 2000 > 4,000,000
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(Stats(lines).removed, 1000);
  EXPECT_EQ(Stats(lines).added, 0);
}

TEST(LinesTest, ManyLinesAgainstNoneNeedNoTable) {
  std::string big = Numbered("x", 30000);
  auto lines = Lines("", big);
  EXPECT_EQ(Stats(lines).added, 30000);
  EXPECT_EQ(Stats(Lines(big, "")).removed, 30000);
  EXPECT_EQ(Lines(big, big).size(), 30000u);
}

TEST(CondenseTest, Table) {
  std::vector<Line> ten_same(10, Same("s"));
  std::vector<Line> around = ten_same;
  around.push_back(Add("new"));
  around.insert(around.end(), ten_same.begin(), ten_same.end());

  struct Case {
    const char* name;
    std::vector<Line> lines;
    int context;
    std::vector<Line> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 2, {}},
      {"no changes", ten_same, 2, {Gap()}},
      {"change with context 2",
       around,
       2,
       {Gap(), Same("s"), Same("s"), Add("new"), Same("s"), Same("s"), Gap()}},
      {"negative context is 0", around, -5, {Gap(), Add("new"), Gap()}},
      {"context wider than the list",
       {Same("a"), Del("b"), Same("c")},
       100,
       {Same("a"), Del("b"), Same("c")}},
      {"change at the start",
       {Del("a"), Same("b"), Same("c"), Same("d")},
       1,
       {Del("a"), Same("b"), Gap()}},
      {"close changes share context",
       {Add("1"), Same("a"), Same("b"), Same("c"), Del("2"), Same("d"), Same("e"), Same("f"),
        Same("g"), Same("h"), Add("3")},
       2,
       {Add("1"), Same("a"), Same("b"), Same("c"), Del("2"), Same("d"), Same("e"), Gap(), Same("g"),
        Same("h"), Add("3")}},
      {"an existing gap counts as a change",
       {Same("a"), Same("b"), Gap(), Same("c")},
       0,
       {Gap(), Gap(), Gap()}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Condense(c.lines, c.context), c.want) << c.name;
  }
}

TEST(StatsTest, CountsAddsAndDels) {
  LineCounts counts = Stats({Add("a"), Same("s"), Del("d"), Add("b"), Gap(), Del("e"), Add("c")});
  EXPECT_EQ(counts.added, 3);
  EXPECT_EQ(counts.removed, 2);
  EXPECT_EQ(Stats({}).added, 0);
}

TEST(KindTest, NamesAndValues) {
  EXPECT_EQ(static_cast<int>(kKindSame), 0);
  EXPECT_EQ(static_cast<int>(kKindAdd), 1);
  EXPECT_EQ(static_cast<int>(kKindDel), 2);
  EXPECT_EQ(static_cast<int>(kKindGap), 3);
  EXPECT_EQ(KindName(kKindSame), "same");
  EXPECT_EQ(KindName(kKindAdd), "add");
  EXPECT_EQ(KindName(kKindDel), "del");
  EXPECT_EQ(KindName(kKindGap), "gap");
}

}  // namespace
}  // namespace diff
