/*
 * Checks what Lines, Condense, Stats and KindName return, using small tables of exact expected
 * lists and large generated texts whose change counts are known or can be compared. Helpers build
 * expected lines and join lists into texts; ExpectFaithful goes the other way and rebuilds both
 * texts from a result to show that it is a correct diff. Lines picks one of two searches by the
 * product of the line counts, so several tests choose sizes that land on a given side of
 * 4,000,000. The largest test also measures its result against git when /usr/bin/git exists.
 */
#include "internal/diff/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/files.h"
#include "platform/process.h"

namespace diff {

// GoogleTest finds this printer by argument-dependent lookup on Line, so it has to stay in
// namespace diff itself; inside the unnamed namespace below it would not be found, and failures
// would no longer show kind and text.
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

// The old and the new text a list of lines describes.
std::pair<std::string, std::string> Sides(const std::vector<Line>& lines) {
  std::string old_text, new_text;
  for (const Line& line : lines) {
    // A same line goes to both sides. A gap would too, as an empty line, so only lists that have
    // not been through Condense can be turned back into their texts.
    if (line.kind != kKindAdd) old_text += line.text + "\n";
    if (line.kind != kKindDel) new_text += line.text + "\n";
  }
  return {old_text, new_text};
}

// Applying the list gives back both texts (written with a final line
// break), and within each changed stretch no deleted line follows an added
// one.
void ExpectFaithful(const std::vector<Line>& lines, const std::string& old_text,
                    const std::string& new_text) {
  // Sides ends each line with "\n", so the texts passed in must be empty or end in a line feed,
  // and must not use "\r\n", which Lines does not preserve.
  auto [old_side, new_side] = Sides(lines);
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print texts of thousands
  // of lines.
  EXPECT_TRUE(old_side == old_text) << "the old side differs";
  EXPECT_TRUE(new_side == new_text) << "the new side differs";
  // Looking at neighbours is enough: if a deleted line came anywhere after an added one in the
  // same stretch, some adjacent pair in between would be add then delete.
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_FALSE(lines[i - 1].kind == kKindAdd && lines[i].kind == kKindDel) << "at " << i;
  }
}

// A copy of `lines` with random deletions, replacements and insertions of
// lines from `pool`, about one edit in `rate` lines.
std::vector<std::string> Edited(const std::vector<std::string>& lines, std::mt19937& rng, int rate,
                                const std::vector<std::string>& pool) {
  // Draws 0, 1 and 2 edit and the rest copy: with rate 8, 0 drops the line, 1 replaces it, 2
  // inserts one before it, and 3 to 7 keep it. `rate` must be at least 1.
  std::uniform_int_distribution<int> op(0, rate - 1);
  // The pool must not be empty, or size() - 1 would wrap around. A replacement may draw the very
  // line it replaces, so the number of real changes is not known to the caller.
  std::uniform_int_distribution<size_t> any(0, pool.size() - 1);
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    switch (op(rng)) {
      case 0:
        break;
      case 1:
        out.push_back(pool[any(rng)]);
        break;
      case 2:
        out.push_back(pool[any(rng)]);
        out.push_back(line);
        break;
      default:
        out.push_back(line);
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(LinesTest, Table) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::vector<Line> want;
  };
  // These inputs are small enough for the table search, so ties have one fixed outcome. In the
  // swap case, "a","b" against "b","a", skipping either first line leaves a common length of 1;
  // the walk adds only when that side is strictly longer, so it deletes "a", keeps "b" and adds
  // "a".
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

TEST(LinesTest, MovedLineAtAndAboveTheTableLimit) {
  // Old: the numbered lines; new: "l0" moved to the end. Both searches keep
  // every other line as same.
  auto moved = [](int count) {
    std::string old_text = Numbered("l", count);
    // substr(3) cuts off "l0\n", which is three characters.
    std::string new_text = Numbered("l", count).substr(3) + "l0\n";  // "l0" moved to the end
    return std::make_pair(old_text, new_text);
  };
  for (int count : {2000, 2001}) {  // 2000 x 2000 = 4,000,000: the table; 2001 x 2001: not
    auto [a, b] = moved(count);
    auto lines = Lines(a, b);
    // All but one of the lines stay, and the moved one appears twice, as deleted and as added:
    // count - 1 + 2. The check is fatal because front(), back() and lines[1] below need a filled
    // list.
    ASSERT_EQ(lines.size(), static_cast<size_t>(count) + 1) << count;
    EXPECT_EQ(lines.front(), Del("l0")) << count;
    EXPECT_EQ(lines[1], Same("l1")) << count;
    EXPECT_EQ(lines.back(), Add("l0")) << count;
    EXPECT_EQ(Stats(lines).added, 1) << count;
    EXPECT_EQ(Stats(lines).removed, 1) << count;
  }
}

TEST(LinesTest, LargePairKeepsHeadAndTail) {
  std::string old_text = Numbered("l", 2001);
  std::string new_text = old_text;
  // 2001 x 2001 lines is above the limit. "l1000" now occurs only in the old text and "changed"
  // only in the new one, so ShortestEdit marks both without searching, and the lines left on the
  // two sides are identical.
  new_text.replace(new_text.find("l1000\n"), 6, "changed\n");
  auto lines = Lines(old_text, new_text);
  ASSERT_EQ(lines.size(), 2002u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(lines[i], Same("l" + std::to_string(i)));
  EXPECT_EQ(lines[1000], Del("l1000"));
  EXPECT_EQ(lines[1001], Add("changed"));
  // The deleted and the added line take two places where the old text had one, so from here old
  // line i sits at i + 1.
  for (int i = 1001; i < 2001; ++i) ASSERT_EQ(lines[i + 1], Same("l" + std::to_string(i)));
}

TEST(LinesTest, LargePairTailNeverOverlapsHead) {
  // 3000 equal lines against 2000 of them plus nothing else: head 2000, and
  // the tail may not count those lines again.
  std::string old_text(3000 * 2, 'x');
  // Turning each odd position into a line feed makes 3000 lines that all read "x".
  for (size_t i = 1; i < old_text.size(); i += 2) old_text[i] = '\n';
  std::string new_text = old_text.substr(0, 2000 * 2);
  auto lines = Lines(old_text, new_text);  // 3000 x 2000 > 4,000,000
  // The forward scan matches 2000 lines and uses up the new text, so the backward scan must stop
  // at once. The 1000 old lines left over are marked deleted without a search for a split.
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(Stats(lines).removed, 1000);
  EXPECT_EQ(Stats(lines).added, 0);
}

TEST(LinesTest, ManyLinesAgainstNoneNeedNoTable) {
  std::string big = Numbered("x", 30000);
  // With no lines on one side the product is 0, so the table path is taken, but it returns before
  // numbering lines or building a table.
  auto lines = Lines("", big);
  EXPECT_EQ(Stats(lines).added, 30000);
  EXPECT_EQ(Stats(Lines(big, "")).removed, 30000);
  // 30000 x 30000 is far above the limit; equal texts are used up by the first scan over matching
  // lines.
  EXPECT_EQ(Lines(big, big).size(), 30000u);
}

TEST(LinesTest, AboveTheTableLimitAsShortAsTheTable) {
  // Pairs just below the limit go through the table; the same pairs with one
  // more common line at the end are above it and take the other search. The
  // number of changes must be the same.
  std::mt19937 rng(3);
  // Even rounds use 5 different lines and odd ones 400; rounds 0 to 2 edit densely (rate 8) and 3
  // to 5 sparsely (rate 40).
  for (int round = 0; round < 6; ++round) {
    const int alphabet = round % 2 == 0 ? 5 : 400;  // many ties, or few
    std::vector<std::string> pool;
    for (int i = 0; i < alphabet; ++i) pool.push_back("line " + std::to_string(i));
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    std::vector<std::string> old_lines;
    while (old_lines.size() < 1996) old_lines.push_back(pool[pick(rng)]);
    std::vector<std::string> new_lines = Edited(old_lines, rng, round < 3 ? 8 : 40, pool);
    // 1996 x 2002 lines is just below the limit, 1999 x 2005 above.
    new_lines.resize(2002, "padding");
    // Edited returns a varying number of lines, but the resize cuts or pads them to 2002, so the
    // product is 1996 x 2002 = 3,995,992 in each round.
    ASSERT_LE(old_lines.size() * new_lines.size(), 4'000'000u);
    const std::string a = Joined(old_lines);
    const std::string b = Joined(new_lines);
    const std::vector<Line> table = Lines(a, b);
    ExpectFaithful(table, a, b);

    // The same three lines at the end of both texts lengthen the common subsequence by three and
    // change neither count, while the product rises to 1999 x 2005 = 4,007,995.
    const std::string a2 = a + "end\n" + "end\n" + "end\n";
    const std::string b2 = b + "end\n" + "end\n" + "end\n";
    ASSERT_GT((old_lines.size() + 3) * (new_lines.size() + 3), 4'000'000u);
    const std::vector<Line> large = Lines(a2, b2);
    ExpectFaithful(large, a2, b2);
    // A search that ran out of budget would still give a faithful list, only a longer one, so
    // ExpectFaithful would pass and these counts are what would show it.
    EXPECT_EQ(Stats(large).added, Stats(table).added) << "round " << round;
    EXPECT_EQ(Stats(large).removed, Stats(table).removed) << "round " << round;
  }
}

TEST(LinesTest, TwentyThousandLinesWithFewChanges) {
  // Distinct lines, so the shortest diff is known: every deleted or
  // replaced line once, every inserted or replacing line once.
  std::vector<std::string> old_lines;
  for (int i = 0; i < 20000; ++i) old_lines.push_back("line " + std::to_string(i) + " of many");
  std::vector<std::string> new_lines;
  // The loop leaves out 14 runs of three lines, replaces 10 lines and inserts 11 pairs. None of
  // these positions coincide, so it ends with 42 + 10 = 52 removed and 10 + 22 = 32 added.
  int want_removed = 0;
  int want_added = 0;
  for (int i = 0; i < 20000; ++i) {
    if (i % 1500 == 7) {  // a run of three lines deleted
      ++want_removed;
      continue;
    }
    if (i % 1500 == 8 || i % 1500 == 9) {
      ++want_removed;
      continue;
    }
    if (i % 2100 == 500) {  // replaced
      new_lines.push_back("changed " + std::to_string(i));
      ++want_removed;
      ++want_added;
      continue;
    }
    if (i % 1800 == 1000) {  // two lines inserted before
      new_lines.push_back("new " + std::to_string(i));
      new_lines.push_back("new too " + std::to_string(i));
      want_added += 2;
    }
    // Reached for kept lines and also after an insertion, so the line that follows the two new
    // ones stays in the text.
    new_lines.push_back(old_lines[i]);
  }
  const std::string a = Joined(old_lines);
  const std::string b = Joined(new_lines);
  const std::vector<Line> lines = Lines(a, b);
  ExpectFaithful(lines, a, b);
  EXPECT_EQ(Stats(lines).removed, want_removed);
  EXPECT_EQ(Stats(lines).added, want_added);

  // No larger than git's diff of the same pair.
  if (!platform::FileExists("/usr/bin/git")) GTEST_SKIP() << "no git";
  auto dir = platform::MakeTempDir("diff-test-");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(platform::WriteFile(*dir + "/old", a, 0644).ok());
  ASSERT_TRUE(platform::WriteFile(*dir + "/new", b, 0644).ok());
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/git";
  // --no-index compares two plain files outside a repository, and --numstat prints the added and
  // removed counts first.
  spec.args = {"diff", "--no-index", "--numstat", "old", "new"};
  spec.dir = *dir;
  // Keeps the user's and the system's git settings, such as another diff algorithm, from changing
  // the counts.
  spec.env = {"PATH=/usr/bin:/bin", "HOME=" + *dir, "GIT_CONFIG_NOSYSTEM=1"};
  auto git = platform::RunProcess(platform::Context::Background(), spec);
  (void)platform::RemoveAll(*dir);
  // git diff --no-index exits with 1 when the files differ, as they do here, so this check relies
  // on ok() holding for a nonzero exit.
  ASSERT_TRUE(git.ok()) << git.error().text();
  int git_added = -1, git_removed = -1;
  // %d skips the tab between the two counts; a result other than 2 means the output did not start
  // with two numbers.
  ASSERT_EQ(std::sscanf(git->output.c_str(), "%d %d", &git_added, &git_removed), 2) << git->output;
  // At most, not equal: by default git may settle for a diff that is not the shortest.
  EXPECT_LE(Stats(lines).added + Stats(lines).removed, git_added + git_removed);
}

TEST(CondenseTest, Table) {
  std::vector<Line> ten_same(10, Same("s"));
  // 21 lines with the change at index 10. Context 2 keeps indexes 8 to 12, and each run of eight
  // lines outside becomes one gap.
  std::vector<Line> around = ten_same;
  around.push_back(Add("new"));
  around.insert(around.end(), ten_same.begin(), ten_same.end());

  struct Case {
    const char* name;
    std::vector<Line> lines;
    int context;
    std::vector<Line> want;
  };
  // In the case of close changes, three lines between two changes are all within 2 of one of them
  // and stay; of the five before the last change only the middle one, "f", is out of reach, and
  // even a single line becomes a gap. A gap already in the input is not a same line, so it is kept
  // as a change, and condensing a condensed list can add more gaps.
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
  // The same line and the gap must count for neither side.
  LineCounts counts = Stats({Add("a"), Same("s"), Del("d"), Add("b"), Gap(), Del("e"), Add("c")});
  EXPECT_EQ(counts.added, 3);
  EXPECT_EQ(counts.removed, 2);
  EXPECT_EQ(Stats({}).added, 0);
}

// Pins both the numbers and the words, so reordering the enum or rewording a name fails here.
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
