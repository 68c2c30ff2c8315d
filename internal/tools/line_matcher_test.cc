#include "internal/tools/line_matcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "platform/text.h"

namespace tools {
namespace {

// Characters of one, two, three and four bytes; several share a lead byte
// with another or their last byte with an ASCII-free neighbour, so that a
// pattern read byte by byte would see pieces of one in another.
const char* const kAtoms[] = {
    "a",
    "b",
    "c",
    "d",
    "e",
    " ",
    "\xC3\xA9",          // é
    "\xC3\xA8",          // è
    "\xC3\x9F",          // ß
    "\xCE\xA9",          // Ω
    "\xE6\x97\xA5",      // 日
    "\xE6\x97\xA6",      // 旦
    "\xF0\x9F\x98\x80",  // 😀
};
const char* const kQuantifiers[] = {"?",    "*",  "+",  "{0,1}", "{2}",   "{1,2}",
                                    "{0,}", "??", "*?", "+?",    "{0,2}?"};

// A random pattern made of atoms, and lines made from the same atoms with
// pieces dropped, doubled or changed, so that optional pieces decide many
// of the lines.
class RandomCase {
 public:
  explicit RandomCase(std::mt19937& rng) : rng_(rng) {}

  void Make() {
    atoms_.clear();
    pattern_.clear();
    if (Chance(10)) pattern_ += Chance(50) ? "(?i)" : "^";
    const int pieces = 1 + Pick(6);
    for (int i = 0; i < pieces; ++i) {
      int kind = Pick(100);
      std::string atom = Atom();
      if (kind < 70) {
        pattern_ += atom;
      } else if (kind < 78) {
        pattern_ += ".";
      } else if (kind < 86) {
        pattern_ += fmt::format("[{}{}{}]", Chance(30) ? "^" : "", atom, Atom());
      } else if (kind < 94) {
        pattern_ += fmt::format("({}|{}{})", atom, Atom(), Atom());
      } else {
        pattern_ += Chance(50) ? "\\b" : "\\.";
        atom = ".";
      }
      atoms_.push_back(atom);
      if (Chance(40)) pattern_ += kQuantifiers[Pick(std::size(kQuantifiers))];
    }
    if (Chance(8)) pattern_ += "$";
    if (Chance(6)) pattern_ += "|" + Atom() + Atom() + Atom();
  }

  // Twelve lines: half built from the pattern's atoms, half at random.
  std::string Text() {
    std::vector<std::string> lines;
    for (int n = 0; n < 6; ++n) {
      std::string line = Chance(50) ? Atom() : "";
      for (const std::string& atom : atoms_) {
        int what = Pick(10);
        if (what == 0) continue;            // dropped
        if (what == 1) line += atom;        // doubled
        line += what == 2 ? Atom() : atom;  // changed, or kept
      }
      if (Chance(50)) line += Atom();
      if (Chance(10)) line += "\r";
      lines.push_back(std::move(line));
    }
    for (int n = 0; n < 6; ++n) {
      std::string line;
      for (int k = Pick(9); k > 0; --k) line += Atom();
      lines.push_back(std::move(line));
    }
    std::shuffle(lines.begin(), lines.end(), rng_);
    return platform::Join(lines, "\n");
  }

  const std::string& pattern() const { return pattern_; }

 private:
  int Pick(size_t n) { return static_cast<int>(rng_() % n); }
  bool Chance(int percent) { return Pick(100) < percent; }
  std::string Atom() { return kAtoms[Pick(std::size(kAtoms))]; }

  std::mt19937& rng_;
  std::string pattern_;
  std::vector<std::string> atoms_;
};

// The matcher's fast search over a whole text finds exactly the lines that
// plain RE2 finds matching each line on its own, for patterns mixing
// multi-byte characters with repetitions, classes and groups.
TEST(LineMatcherRandomTest, AgreesWithPlainLineMatchingOnNonASCIIPatterns) {
  std::mt19937 rng(20261216);
  RandomCase c(rng);
  int compared = 0, matched_lines = 0;
  for (int n = 0; n < 4000; ++n) {
    c.Make();
    RE2::Options options;
    options.set_log_errors(false);
    RE2 plain(c.pattern(), options);
    if (!plain.ok()) continue;
    platform::Result<std::unique_ptr<LineMatcher>> m = LineMatcher::New(c.pattern());
    ASSERT_TRUE(m.ok()) << c.pattern();
    const std::string text = c.Text();

    std::vector<std::string> want;
    std::vector<std::string> lines = platform::Split(text, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (RE2::PartialMatch(lines[i], plain)) want.push_back(fmt::format("{}:{}", i + 1, lines[i]));
    }
    std::vector<std::string> got;
    (*m)->Scan(text, true, 1, [&](int64_t line, std::string_view s) {
      got.push_back(fmt::format("{}:{}", line, s));
      return true;
    });
    ASSERT_EQ(got, want) << "pattern " << platform::Quote(c.pattern()) << " text "
                         << platform::Quote(text);
    ++compared;
    matched_lines += static_cast<int>(want.size());
  }
  // The cases are worth something: most compile, and many lines match.
  EXPECT_GT(compared, 3500);
  EXPECT_GT(matched_lines, 10000);
}

// The cases once missed: a repetition after a multi-byte character applies
// to the whole character, so the text before it is not required alone.
TEST(LineMatcherRandomTest, RepetitionAfterAMultiByteCharacter) {
  struct Case {
    std::string pattern, line;
    bool match;
  };
  const Case cases[] = {
      {"abc\xC3\xA9?", "abcd", true},
      {"bc\xC3\xA9{0,1}", "abcd", true},
      {"caf\xC3\xA9*", "cafe", true},
      {"caf\xC3\xA9+", "cafe", false},
      {"caf\xC3\xA9+", "caf\xC3\xA9\xC3\xA9", true},
      {"\xE6\x97\xA5\xE6\x97\xA5?xyz", "\xE6\x97\xA5xyz", true},
      {"xyz\xF0\x9F\x98\x80*end", "xyzend", true},
  };
  for (const Case& c : cases) {
    auto m = LineMatcher::New(c.pattern);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ(RE2::PartialMatch(c.line, RE2(c.pattern)), c.match) << c.pattern;
    std::vector<std::string> got;
    (*m)->Scan(c.line, true, 1, [&](int64_t, std::string_view s) {
      got.emplace_back(s);
      return true;
    });
    EXPECT_EQ(!got.empty(), c.match)
        << platform::Quote(c.pattern) << " on " << platform::Quote(c.line);
  }
}

}  // namespace
}  // namespace tools
