/*
 * Checks Store::FileHash against a real temporary project. Expected folder hashes are rebuilt by
 * hand from the listing format, so a change of separator, order or marker shows up here. Refusals
 * are compared by their full text, and both size limits are tried at the last accepted value and
 * just past it.
 */
#include "devuvovidu/file_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/store.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

// Appends a real NUL byte, which ends every field of a folder listing.
std::string Nul(std::string_view s) {
  std::string out(s);
  out.push_back('\0');
  return out;
}

class FileHashTest : public ::testing::Test {
 protected:
  TempProject p_;
  // Declared after p_ because members are initialised in order and the store needs the project's
  // root.
  std::shared_ptr<Store> store_ = OpenTestStore(p_.root());
};

TEST_F(FileHashTest, MissingFileAndFolder) {
  EXPECT_EQ(*store_->FileHash("nothing/here.txt"), "missing");
  p_.Write("src/a.txt", "a");
  EXPECT_EQ(*store_->FileHash("src/a.txt"), hash("a"));
  p_.Mkdir("empty");
  // An empty folder hashes the header alone, which still differs from "missing".
  EXPECT_EQ(*store_->FileHash("empty"), hash(Nul("directory-v1")));

  p_.Write("lib/b.txt", "b");
  p_.Write("lib/inner/c.txt", "c");
  std::string text = Nul("directory-v1");
  // The pairs stand in byte order: "inner/" sorts before "inner/c.txt" because it is a prefix of
  // it.
  for (auto [name, value] : std::initializer_list<std::pair<std::string, std::string>>{
           {"b.txt", hash("b")}, {"inner/", "directory"}, {"inner/c.txt", hash("c")}}) {
    text += Nul(name) + Nul(value);
  }
  EXPECT_EQ(*store_->FileHash("lib"), hash(text));
  EXPECT_EQ(*store_->FileHash("./lib/"), hash(text));  // the listing, not the spelling
}

TEST_F(FileHashTest, Refusals) {
  p_.Write("withlink/a.txt", "a");
  p_.Link("withlink/l", "a.txt");
  p_.Write("withgit/.git/config", "x");
  p_.Write("withenv/.env", "SECRET=1");
  p_.Mkdir("withfifo");
  // No process writes to these pipes, so a blocking open would hang the test; FileHash refuses
  // them from lstat, before opening anything.
  ASSERT_EQ(::mkfifo(p_.Path("withfifo/p").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(p_.Path("pipe").c_str(), 0644), 0);
  p_.Write(".quarnel/team/state.json", "{}");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"../outside", "path escapes workspace"},
      {".env", "worker path targets protected files"},
      {".quarnel/team/state.json", "worker path targets protected files"},
      {"withlink",
       "directory read withlink contains symlink l; declare its safe target explicitly"},
      {"withgit", "directory read withgit contains protected path .git"},
      {"withenv", "directory read withenv contains protected path .env"},
      {"withfifo", "directory read withfifo contains a non-regular file"},
      {"pipe", "input pipe is not a regular file"},
  };
  for (const Case& c : cases) {
    auto got = store_->FileHash(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text(), c.error) << c.path;
  }
}

TEST_F(FileHashTest, TwoThousandEntriesAndThirtyTwoMiB) {
  // 1999 files and one folder make exactly 2000 entries, which pass. The file added below in the
  // subfolder is the 2001st, which shows that nested entries share the count.
  for (int i = 0; i < 1999; ++i) p_.Write("many/f" + std::to_string(i), "");
  p_.Mkdir("many/sub");  // folders count as entries
  EXPECT_TRUE(store_->FileHash("many").ok());
  p_.Write("many/sub/one-more", "");
  EXPECT_EQ(store_->FileHash("many").error().text(),
            "directory read many exceeds 2000 entries; declare narrower read paths");

  p_.Mkdir("big");
  int fd = ::open(p_.Path("big/blob").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate sets the length to exactly 32 MiB without writing the data. That total passes, and
  // the single byte of "extra" then exceeds it, whichever file is visited first.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFolderHashMaxBytes)), 0);
  ::close(fd);
  EXPECT_TRUE(store_->FileHash("big").ok());
  p_.Write("big/extra", "x");
  EXPECT_EQ(store_->FileHash("big").error().text(),
            "directory read big exceeds 32 MiB; declare narrower read paths");
}

}  // namespace
}  // namespace devuvovidu
