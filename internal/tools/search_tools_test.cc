/*
 * Checks path patterns, line matching and the two search tools, the tools against real folder
 * trees on disk. The fixture lays out a workspace with a sibling folder outside it; its helpers
 * pass JSON arguments to a tool and return the answer, so assertions can compare whole outputs,
 * order included. The pattern and matcher tests need no files and run from tables. Cancellation is
 * tested by calling Execute directly, since the helper treats an error return as a failed test.
 */
#include "internal/tools/search_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/tools/glob_match.h"
#include "internal/tools/line_matcher.h"
#include "internal/tools/test_tree.h"
#include "platform/json.h"
#include "platform/text.h"

namespace tools {
namespace {

// The workspace is "root"; its sibling "outside" holds a needle that no search may report, which
// gives the link and "../" cases something to leak.
class SearchToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("root");
    tree_.Write("outside/secret.go", "needle outside\n");
    auto ws = NewWorkspace(tree_.At("root"));
    ASSERT_TRUE(ws.ok());
    ws_ = std::make_unique<Workspace>(*ws);
  }

  Result Run(Tool& tool, std::string_view args,
             const platform::Context& ctx = platform::Context::Background()) {
    auto r = tool.Execute(ctx, args);
    EXPECT_TRUE(r.ok()) << r.error().text();
    // An error return is already recorded as a failure above; the placeholder keeps callers from
    // reading a result that isn't there.
    return r.ok() ? *r : Error("<error returned>");
  }
  std::string Glob(std::string_view pattern) {
    GlobTool glob(*ws_);
    return Run(glob, R"({"pattern":)" + platform::JsonString(pattern) + "}").content[0].text;
  }
  std::string Grep(std::string_view args) {
    GrepTool grep(*ws_);
    return Run(grep, args).content[0].text;
  }

  TestTree tree_;
  std::unique_ptr<Workspace> ws_;
};

TEST(GlobMatchTest, Segments) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  const Case cases[] = {
      {"*", "a.go", true},
      {"*", "d/a.go", false},
      {"**", "d/e/a.go", true},
      {"**/*.go", "a.go", true},
      {"**/*.go", "d/e/a.go", true},
      {"**/*.go", "d/a.goo", false},
      {"d/**", "d/e/f", true},
      {"d/**", "d", true},
      {"d/**/f", "d/f", true},
      {"d/**/f", "d/x/y/f", true},
      {"d/**/f", "e/x/f", false},
      {"?.go", "ab.go", false},
      {"?.go", "\xC3\xA9.go", true},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[ab", "a", false},
      {"[]", "a", false},
      {"A*", "a", false},
      {"./a", "a", false},
      {"/a", "a", false},
      {"a\\b", "a\\b", true},
      {"**/**/x", "x", true},
      {"*/*/", "a/b", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*[!]", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobPattern(c.pattern).Match(c.path), c.want) << c.pattern << " ~ " << c.path;
  }
}

TEST_F(SearchToolsTest, GlobWalksTheTreeOutsideGit) {
  tree_.Write("root/a.go", "");
  tree_.Write("root/b.txt", "");
  tree_.Write("root/..dots.go", "");
  tree_.Write("root/src/c.go", "");
  tree_.Write("root/src/deep/d.go", "");
  tree_.Write("root/.git/config.go", "");
  tree_.Write("root/src/.git/e.go", "");
  tree_.Write("root/.gitignore", "");
  // link-out leads to a real folder and link.go to nothing; both are listed under their own names,
  // and secret.go behind link-out must not appear.
  tree_.Link("root/link-out", "../outside");
  tree_.Link("root/link.go", "nowhere");
  EXPECT_EQ(Glob("*.go"), "..dots.go\na.go\nlink.go");
  EXPECT_EQ(Glob("**/*.go"), "..dots.go\na.go\nlink.go\nsrc/c.go\nsrc/deep/d.go");
  EXPECT_EQ(Glob("src/**"), "src/c.go\nsrc/deep/d.go");
  EXPECT_EQ(Glob("**"),
            "..dots.go\n.gitignore\na.go\nb.txt\nlink-out\nlink.go\nsrc/c.go\nsrc/deep/d.go");
  EXPECT_EQ(Glob("src"), "No files match \"src\".");
  EXPECT_EQ(Glob("./a.go"), "No files match \"./a.go\".");
  EXPECT_EQ(Glob("[a"), "No files match \"[a\".");

  GlobTool glob(*ws_);
  Result blank = Run(glob, R"({"pattern":"  "})");
  EXPECT_TRUE(blank.is_error);
  EXPECT_EQ(blank.content[0].text, "glob: a pattern is required.");
  Result bad = Run(glob, R"({"pattern":7})");
  EXPECT_EQ(bad.content[0].text,
            "glob: the arguments were not valid JSON: json: cannot unmarshal number 7 into field "
            "\"pattern\" of type string");
  EXPECT_EQ(Run(glob, R"({"pattern":"*.go"})").omitted, (Omitted{"none", 0, "items"}));
  EXPECT_EQ(Run(glob, R"({"pattern":"*.zz"})").omitted, Omitted{});
}

TEST_F(SearchToolsTest, GlobKeepsTheFirst200) {
  for (int i = 0; i < 250; ++i) tree_.Write(fmt::format("root/d{}/f{:03}.txt", i % 7, i), "");
  GlobTool glob(*ws_);
  Result r = Run(glob, R"({"pattern":"**/*.txt"})");
  EXPECT_EQ(r.omitted, (Omitted{"exact", 50, "items"}));
  std::vector<std::string> all;
  for (int i = 0; i < 250; ++i) all.push_back(fmt::format("d{}/f{:03}.txt", i % 7, i));
  // The zero padding makes byte order equal number order within a folder. Folders d0 to d4 hold 36
  // files each, 180 in all, so the first 200 end with the 20th file of d5, f138, and 50 are left.
  std::sort(all.begin(), all.end());
  all.resize(200);
  EXPECT_EQ(r.content[0].text, platform::Join(all, "\n") + "\n\n(50 items omitted.)");
}

TEST_F(SearchToolsTest, GrepFindsLinesInTextFiles) {
  tree_.Write("root/a.txt", "one needle\nnothing\r\nNEEDLE twice needle\r\n");
  tree_.Write("root/sub/b.txt", "needle\n");
  tree_.Write("root/.git/c.txt", "needle\n");
  tree_.Write("root/link-target.txt", "needle via link\n");
  tree_.Link("root/sub/in-link", "../link-target.txt");
  tree_.Link("root/out-link", "../outside/secret.go");
  // Following this link would report the line of sub/b.txt a second time, under dir-link.
  tree_.Link("root/dir-link", "sub");
  // The zero byte at offset 9000 leaves this file searched, while the one at offset 10 in
  // early-zero.bin makes grep skip that file.
  std::string late_zero(9000, 'x');
  late_zero += std::string(1, '\0') + "\nneedle late\n";
  tree_.Write("root/late-zero.bin", late_zero);
  tree_.Write("root/early-zero.bin", std::string("0123456789") + '\0' + "\nneedle\n");
  // Opening a FIFO for reading normally waits for a writer, so a grep that opened this one like a
  // plain file would hang.
  ASSERT_EQ(::mkfifo(tree_.At("root/fifo").c_str(), 0644), 0);

  EXPECT_EQ(Grep(R"({"pattern":"needle"})"),
            "a.txt:1:one needle\na.txt:3:NEEDLE twice needle\r\nlate-zero.bin:2:needle "
            "late\nlink-target.txt:1:needle via link\nsub/b.txt:1:needle\nsub/in-link:1:needle via "
            "link");
  EXPECT_EQ(Grep(R"({"pattern":"^needle$","path":"sub"})"), "sub/b.txt:1:needle");
  EXPECT_EQ(Grep(R"({"pattern":"NEEDLE","ignore_case":true,"path":"a.txt"})"),
            "a.txt:1:one needle\na.txt:3:NEEDLE twice needle\r");
  EXPECT_EQ(Grep(R"({"pattern":"\\r$","path":"a.txt"})"),
            "a.txt:2:nothing\r\na.txt:3:NEEDLE twice needle\r");
  EXPECT_EQ(Grep(R"({"pattern":"^$","path":"sub/b.txt"})"), "sub/b.txt:2:");
  EXPECT_EQ(Grep(R"({"pattern":"absent"})"), "No matches for \"absent\".");
  EXPECT_EQ(Grep(R"({"pattern":"x","path":"missing"})"), "No matches for \"x\".");
  EXPECT_EQ(Grep(R"({"pattern":"x","path":"../outside"})"),
            "grep: tools: \"../outside\" is outside the workspace");
  EXPECT_EQ(Grep(R"({"pattern":"("})"), "grep: invalid regular expression: missing ): (");

  GrepTool grep(*ws_);
  Result r = Run(grep, R"({"pattern":"needle","path":"sub"})");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.omitted, (Omitted{"none", 0, "hits"}));
  EXPECT_TRUE(Run(grep, R"({"pattern":"("})").is_error);
}

TEST_F(SearchToolsTest, GrepStopsAt200HitsInWalkOrder) {
  // Folders and files interleave by name: "a/..." comes before "a.txt".
  std::string lines;
  for (int i = 0; i < 150; ++i) lines += "hit\n";
  tree_.Write("root/a.txt", lines);
  tree_.Write("root/a/inner.txt", lines);
  tree_.Write("root/b.txt", lines);
  GrepTool grep(*ws_);
  Result r = Run(grep, R"({"pattern":"hit"})");
  std::vector<std::string> want;
  // Entries are ordered by name within their folder, and "a" sorts before "a.txt". Comparing full
  // paths would put a.txt first, since "." precedes "/" in byte order. The folder's 150 hits leave
  // room for 50 from a.txt, and b.txt gives none.
  for (int i = 1; i <= 150; ++i) want.push_back(fmt::format("a/inner.txt:{}:hit", i));
  for (int i = 1; i <= 50; ++i) want.push_back(fmt::format("a.txt:{}:hit", i));
  EXPECT_EQ(r.content[0].text, platform::Join(want, "\n") + "\n\n(Some hits omitted.)");
  EXPECT_EQ(r.omitted, (Omitted{"unknown", 0, "hits"}));

  // Exactly 200 hits still carry the notice.
  TestTree other;
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "hit\n";
  other.Write("f.txt", two_hundred);
  auto ws = NewWorkspace(other.path());
  ASSERT_TRUE(ws.ok());
  GrepTool exact(*ws);
  r = Run(exact, R"({"pattern":"hit"})");
  EXPECT_EQ(r.omitted, (Omitted{"unknown", 0, "hits"}));
  EXPECT_TRUE(platform::EndsWith(r.content[0].text, "f.txt:200:hit\n\n(Some hits omitted.)"));
}

TEST_F(SearchToolsTest, GrepNeverSearchesGitFolders) {
  tree_.Write("root/.git/HEAD", "needle\n");
  tree_.Write("root/sub/.git/config", "needle\n");
  tree_.Write("root/sub/.gitignore", "needle\n");
  // Here .git is the starting point rather than an entry met on the way, so leaving it out of
  // folder listings would not be enough.
  EXPECT_EQ(Grep(R"({"pattern":"needle","path":".git"})"), "No matches for \"needle\".");
  EXPECT_EQ(Grep(R"({"pattern":"needle","path":"sub/.git"})"), "No matches for \"needle\".");
  EXPECT_EQ(Grep(R"({"pattern":"needle","path":"sub"})"), "sub/.gitignore:1:needle");
  EXPECT_EQ(Grep(R"({"pattern":"needle"})"), "sub/.gitignore:1:needle");
}

// More files than the workers may run ahead of the results, hits only in a
// few of them, spread over folders of several depths: the hits still come in
// walk order, cut at 200.
TEST_F(SearchToolsTest, GrepKeepsWalkOrderOverManyFolders) {
  std::vector<std::string> want;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 12; ++b) {
      std::string dir = fmt::format("root/d{}/e{:02}", a, b);
      for (int f = 0; f < 40; ++f) {
        // Every fifth folder has hits: numbers 4, 9, 14, 19, 24, 29 and 34, counting the 36 from
        // 0. Each gives 20 files with two hits, so 280, and the three files beside the folders
        // make 283. The cut at 200 falls inside d2/e00, after f36.txt.
        bool hit = (a * 12 + b) % 5 == 4 && f % 2 == 0;
        std::string name = fmt::format("{}/f{:02}.txt", dir, f);
        tree_.Write(name, hit ? "x\nhit one\nhit two\n" : "x\ny\n");
        if (hit) {
          want.push_back(name.substr(5) + ":2:hit one");
          want.push_back(name.substr(5) + ":3:hit two");
        }
      }
    }
    // d0.txt sorts after folder d0 and before d1, so its hit belongs between theirs.
    tree_.Write(fmt::format("root/d{}.txt", a), "hit in a file after its folder\n");
    want.push_back(fmt::format("d{}.txt:1:hit in a file after its folder", a));
  }
  ASSERT_GT(want.size(), 200u);
  GrepTool grep(*ws_);
  // Repeated because the order in which workers finish can differ from run to run, while the
  // output must not.
  for (int round = 0; round < 3; ++round) {
    Result r = Run(grep, R"({"pattern":"hit"})");
    std::vector<std::string> first(want.begin(), want.begin() + 200);
    EXPECT_EQ(r.content[0].text, platform::Join(first, "\n") + "\n\n(Some hits omitted.)");
  }
}

TEST_F(SearchToolsTest, CancelledWalksEndWithTheContextError) {
  for (int i = 0; i < 50; ++i) tree_.Write(fmt::format("root/d{}/f.txt", i), "needle\n");
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  cancel();
  GlobTool glob(*ws_);
  GrepTool grep(*ws_);
  auto g = glob.Execute(ctx, R"({"pattern":"**"})");
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(g.error().Is(platform::ErrCanceled()));
  auto r = grep.Execute(ctx, R"({"pattern":"needle"})");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(platform::ErrCanceled()));
}

// The fast whole-text search must find exactly the lines that matching line
// by line finds.
TEST(LineMatcherTest, AgreesWithLineByLineMatching) {
  const std::string texts[] = {
      "",
      "\n",
      "abc\nxabcx\r\n\nab\nc\n",
      "foo bar\nbar foo\nfoo\n\nfoo\r\nlast foo",
      "a\nb\na\nb\n\n\n",
      "word  word\n  \n\t\nend",
  };
  // The backslashes are doubled for C++: the fifth entry is the expression a\nb. No single line
  // can match it, yet a search over the whole text could, and \s+, [^x]+ or (?s). could likewise
  // run across line breaks.
  const std::string patterns[] = {
      "abc",
      "^abc$",
      "c$",
      "^$",
      "a\\nb",
      "\\s+",
      "[^x]+",
      "(?s).",
      "(?i)FOO",
      "",
      "b",
      "\\bfoo",
      "foo\\b$",
      "^",
      "\\Aab",
      "c\\z",
      "(?-m)^b",
      "x*",
      "(?m:^bar)",
      "o\\r",
      "\\n",
      "[\\n]",
      "\\Dbar",
      // Plain words and required words found before the expression runs.
      "foo|bar",
      "ab|c\\r",
      "o\\.|x\\n",
      "word  word",
      "fo+ bar",
      "foo?bar",
      "(foo|bar) foo",
      "wor{2}d",
      "[]a]bc",
      "ab(c)?\\nx",
      "bar f[o]+",
      "r foo\\b",
      "x|",
      "\\x61bc",
  };
  for (const std::string& p : patterns) {
    auto m = LineMatcher::New(p);
    ASSERT_TRUE(m.ok()) << p;
    for (const std::string& t : texts) {
      std::vector<std::string> want;
      std::vector<std::string> lines = platform::Split(t, "\n");
      for (size_t i = 0; i < lines.size(); ++i) {
        if ((*m)->MatchesLine(lines[i])) want.push_back(fmt::format("{}:{}", i + 1, lines[i]));
      }
      std::vector<std::string> got;
      (*m)->Scan(t, true, 1, [&](int64_t n, std::string_view line) {
        got.push_back(fmt::format("{}:{}", n, line));
        return true;
      });
      EXPECT_EQ(got, want) << "pattern " << platform::Quote(p) << " text " << platform::Quote(t);
      // In two pieces, split after a line break.
      size_t cut = t.find('\n');
      if (cut == std::string::npos) continue;
      got.clear();
      auto collect = [&](int64_t n, std::string_view line) {
        got.push_back(fmt::format("{}:{}", n, line));
        return true;
      };
      // This piece ends with its line break but is not the last, so no empty line after it may be
      // reported. Scan returns the number of lines it passed, here 1, and the second piece is
      // numbered from 2.
      int64_t first = (*m)->Scan(std::string_view(t).substr(0, cut + 1), false, 1, collect);
      (*m)->Scan(std::string_view(t).substr(cut + 1), true, 1 + first, collect);
      EXPECT_EQ(got, want) << "pieces: pattern " << platform::Quote(p);
    }
  }
}

}  // namespace
}  // namespace tools
