/*
 * Runs the path rules against real temporary folders with real links, and the purely textual rules
 * against tables. The fixture builds one project folder as the root and a second one outside it,
 * with links that stay inside, lead out, dangle or form a loop. Each row gives a path and an
 * expectation in a small notation, which ExpectPathResult compares with the rule's answer.
 */
#include "devuvovidu/paths.h"

#include <gtest/gtest.h>

#include "devuvovidu/paths_testing.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

// The outcome of a path rule: the path relative to the project root (or
// absolute when marked), or the error text.
struct PathCase {
  // Given to the rule exactly as written, so it may be empty, relative or absolute.
  std::string_view path;
  std::string_view want;  // "=rel" for root joined with rel, "!text" for an error, "@abs" as is
};

// The ASSERT lines here leave only this helper, so the caller's loop goes on with its next row.
void ExpectPathResult(const TempProject& p, const PathCase& c,
                      const platform::Result<std::string>& got) {
  std::string_view want = c.want;
  // The first character picks the kind of expectation, so `want` must not be empty.
  if (want.front() == '!') {
    ASSERT_FALSE(got.ok()) << c.path << " gave " << *got;
    // The whole error text has to match. This keeps a lexical escape apart from an escape through
    // a link, which have different messages.
    EXPECT_EQ(got.error().text(), want.substr(1)) << c.path;
    return;
  }
  ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().text();
  // A lone "=" stands for the root itself, and "=src/app.js" for that file below the root.
  std::string expected = want.front() == '='
                             ? (want.size() == 1 ? p.root() : p.Path(want.substr(1)))
                             : std::string(want.substr(1));
  EXPECT_EQ(*got, expected) << c.path;
}

class PathsTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so every test starts with its own folders and
  // links.
  void SetUp() override {
    p_.Mkdir("src/lib");
    p_.Write("src/app.js", "x");
    p_.Mkdir(".quarnel/team");
    outside_.Write("secret.txt", "s");
    p_.Link("inside-link", "src");                        // stays inside
    p_.Link("out-link", outside_.root());                 // leads outside
    p_.Link("dangling-in", p_.Path("src/new-file"));      // dangling, target inside
    p_.Link("dangling-out", outside_.Path("later.txt"));  // dangling, target outside
    // A relative target is read from the folder that holds the link, here the project root. If the
    // outside folder is "/tmp/b", the link's text is "../b/x", which leaves the root at its first
    // segment. The file does not exist, so the link also dangles.
    p_.Link("dangling-rel", "../" + outside_.root().substr(outside_.root().rfind('/') + 1) + "/x");
    p_.Link("team-link", ".quarnel/team");
    // The two links point at each other, so neither ever reaches a file.
    p_.Link("loop-a", "loop-b");
    p_.Link("loop-b", "loop-a");
  }
  TempProject p_;
  TempProject outside_;
};

// The expected message shows which check refused a path. "/etc/passwd" and "src/../../x" fail as
// text, while "out-link/new.txt" looks fine as text and fails only after its link is resolved.
// "inside-link/none/x" shows that missing parts are added to the link's target, not to the link's
// own name.
TEST_F(PathsTest, SafePath) {
  const PathCase cases[] = {
      {"", "="},
      {".", "="},
      {"src/app.js", "=src/app.js"},
      {"src//lib/./x/../y.txt", "=src/lib/y.txt"},
      {"new/deeper/file.txt", "=new/deeper/file.txt"},  // folders that do not exist yet
      {"..", "!path escapes workspace"},
      {"../x", "!path escapes workspace"},
      {"src/../../x", "!path escapes workspace"},
      {"/etc/passwd", "!path escapes workspace"},
      {"inside-link/app.js", "=src/app.js"},
      {"inside-link/none/x", "=src/none/x"},
      {"out-link", "!symlink escapes workspace"},
      {"out-link/secret.txt", "!symlink escapes workspace"},
      {"out-link/new.txt", "!symlink escapes workspace"},
      {"dangling-in", "=src/new-file"},
      {"dangling-out", "!symlink escapes workspace"},
      {"dangling-out/below", "!symlink escapes workspace"},
      {"dangling-rel", "!symlink escapes workspace"},
      {"team-link/state.json", "=.quarnel/team/state.json"},
  };
  for (const PathCase& c : cases) ExpectPathResult(p_, c, SafePath(p_.root(), c.path));
  // An absolute path inside the root is kept.
  EXPECT_EQ(*SafePath(p_.root(), p_.Path("src/app.js")), p_.Path("src/app.js"));
  // A NUL byte would cut the path short for the system calls.
  auto nul = SafePath(p_.root(), std::string_view("src\0/../../etc", 15));
  // The view above is given its length because one built from the literal alone would end at the
  // first NUL and pass plain "src".
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "path contains a NUL byte");
  // A loop of links is a failure, not an answer.
  EXPECT_FALSE(SafePath(p_.root(), "loop-a").ok());
}

// Needs no folder on disk, since SafeTaskPath looks at nothing but the text. The rows with
// capitals show that case is ignored both for the refused names and for the ".env.example"
// exception.
TEST(SafeTaskPathTest, Table) {
  struct Case {
    std::string_view path;
    bool safe;
  } cases[] = {
      {"src/app.js", true},
      {"a/b/c/d.txt", true},
      {".env.example", true},
      {"config/.env.example", true},
      {".ENV.EXAMPLE", true},
      {".gitignore", true},
      {"", false},
      {"/abs/path", false},
      {"src/", false},
      {"src//app.js", false},
      {"/src", false},
      {" src/app.js", false},
      {"src/app.js ", false},
      {"src/ lib/x", false},
      {"src./x", false},
      {"file.", false},
      {"..", false},
      {"src/../x", false},
      {".", false},
      {"./src", false},
      {".git/config", false},
      {"sub/.GIT/HEAD", false},
      {".quarnel/team/state.json", false},
      {".Quarnel", false},
      {".env", false},
      {"deploy/.env", false},
      {".env.local", false},
      {".ENV.production", false},
      {"c:/x", false},
      {"src\\app.js", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
  };
  // The quotes in the message make a space at either end of the path visible.
  for (const Case& c : cases) EXPECT_EQ(SafeTaskPath(c.path), c.safe) << "'" << c.path << "'";
}

// SafePath runs first, so paths that leave the root keep its messages. An empty path resolves to
// the root, which is "." relative to itself and is then refused by the segment rule.
TEST_F(PathsTest, SafeWorkerPath) {
  const PathCase cases[] = {
      {"src/app.js", "=src/app.js"},
      {"src/new/file.ts", "=src/new/file.ts"},
      {"inside-link/app.js", "=src/app.js"},
      {"", "!worker path targets protected files"},
      {".", "!worker path targets protected files"},
      {".quarnel/team/state.json", "!worker path targets protected files"},
      {".git/config", "!worker path targets protected files"},
      {".env", "!worker path targets protected files"},
      {".env.example", "=.env.example"},
      // The resolved path runs through ".quarnel", which the segment rule refuses.
      {"team-link/state.json", "!worker path targets protected files"},
      {"../x", "!path escapes workspace"},
      {"out-link/secret.txt", "!symlink escapes workspace"},
      {"dangling-out", "!symlink escapes workspace"},
  };
  for (const PathCase& c : cases) ExpectPathResult(p_, c, SafeWorkerPath(p_.root(), c.path));
}

TEST(SafeWorkerPathTest, TeamFolderReachedThroughALink) {
  // ".quarnel" is a link to "meta": the team folder is meta/team, whose
  // paths pass the segment rule but are still workflow state.
  TempProject p;
  // Both the folder and the link are needed: ".quarnel/team" then resolves to "meta/team" below
  // the root. "meta/team" equals that folder and is refused along with what lies below it, while
  // "meta/other.txt" lies beside it and passes.
  p.Mkdir("meta/team");
  p.Link(".quarnel", "meta");
  const PathCase cases[] = {
      {"meta/team/state.json", "!worker path targets workflow state"},
      {"meta/team", "!worker path targets workflow state"},
      {"meta/other.txt", "=meta/other.txt"},
  };
  for (const PathCase& c : cases) ExpectPathResult(p, c, SafeWorkerPath(p.root(), c.path));
}

// The empty text has a digest too, so `hash` needs no special case for it.
TEST(HashTest, Sha256Hex) {
  EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Covers the edges of the segment loop: empty input, the bare root, doubled and trailing slashes,
// and ".." with and without a segment to remove. In "a/./b/../c" the "." is skipped and ".." takes
// "b" away, which leaves "a/c".
TEST(CleanPathTest, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"", "."},         {"/", "/"},        {"a//b/", "a/b"},
               {"/a/../..", "/"}, {"../a/..", ".."}, {"a/./b/../c", "a/c"},
               {"/x/y/..", "/x"}};
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace devuvovidu
