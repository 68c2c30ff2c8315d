/*
 * Checks the naming functions against tables of inputs and against a real folder tree. The session
 * name, project id and clean path tests are pure string work. The workspace test builds a
 * temporary tree with a symbolic link and, for relative paths, moves the whole process into it, so
 * the steps of that test depend on their order.
 */
#include "internal/store/names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text.h"

namespace store {
namespace {

TEST(SessionNameTest, KeepsOnlySafeCharacters) {
  struct Case {
    std::string id;
    std::string name;
  } cases[] = {
      {"session-1700000000", "session-1700000000"},
      {"a/b c", "a-b-c"},
      {"Az09_-", "Az09_-"},
      {"../../etc/passwd", "------etc-passwd"},
      {"a.b", "a-b"},
      {"h\xC3\xA9llo", "h-llo"},    // one character of two bytes
      {"\xF0\x9F\x98\x80!", "--"},  // a four-byte character, then "!"
      {"x\xFF\xFEy", "x--y"},       // each invalid byte counts once
      {"tab\there\nnl\\", "tab-here-nl-"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionName(c.id), c.name) << platform::Quote(c.id);
  }
}

TEST(ProjectIDTest, FirstEightBytesOfTheDigestInHex) {
  // Eight bytes make 16 hexadecimal digits, so the id must equal the first 16 digits of the full
  // digest.
  std::string id = ProjectID("/home/me/work");
  EXPECT_EQ(id, platform::Sha256Hex("/home/me/work").substr(0, 16));
  EXPECT_EQ(id.size(), 16u);
}

TEST(CleanPathTest, Lexical) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a/b/", "/a/b"},
      {"/a//b/./c", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"", "."},
      {"/", "/"},
      {"./", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ResolveWorkspaceTest, AbsoluteCleanAndLinksResolved) {
  platform::Result<std::string> tmp = platform::MakeTempDir("store-names-");
  ASSERT_TRUE(tmp.ok());
  char real[PATH_MAX];
  // The temporary folder may itself lie behind a symbolic link. Expected paths start from its
  // resolved form, or they would differ from what ResolveWorkspace returns.
  ASSERT_NE(::realpath(tmp->c_str(), real), nullptr);
  std::string base = real;
  ASSERT_TRUE(platform::MakeDirs(base + "/real/dir", 0700).ok());
  ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/link").c_str()), 0);

  EXPECT_EQ(*ResolveWorkspace(base + "/link/dir/"), base + "/real/dir");
  // The folder "x" does not exist, yet the path resolves, because CleanPath removes "x/.." before
  // realpath sees it.
  EXPECT_EQ(*ResolveWorkspace(base + "/real/./x/../dir"), base + "/real/dir");
  // A path that does not exist keeps its absolute, cleaned form.
  EXPECT_EQ(*ResolveWorkspace(base + "/link/missing/"), base + "/link/missing");

  // Saved so that the working folder can be put back before the tree is removed.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(base.c_str()), 0);
  EXPECT_EQ(*ResolveWorkspace("link/dir"), base + "/real/dir");
  EXPECT_EQ(*ResolveWorkspace("nope"), base + "/nope");
  ASSERT_EQ(::chdir(cwd), 0);
  (void)platform::RemoveAll(base);
}

}  // namespace
}  // namespace store
