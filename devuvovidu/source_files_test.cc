/*
 * Checks the source listing on real temporary folders: which files are kept, in what order, and
 * where the limits lie. The limit tests build a folder that just passes, then add one file and
 * expect the refusal. Other tests cover a special file, an unreadable folder and the permission
 * bits from sourceMode.
 */
#include "devuvovidu/source_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/paths_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::string_view kTooLarge =
    "source snapshot exceeds 5000 files or 64 MiB; narrow the project folder";

std::vector<std::string> Keys(const SourceMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Makes a file of `size` bytes without writing them; ftruncate extends it with zeros. A failed
// ASSERT here ends only this helper, not the calling test.
void Sparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Each skipped group goes by another rule: ignored names, refused paths and links. ".env.example"
// is kept although ".env" and ".env.local" are refused.
TEST(SourceFiles, HashesRegularFilesAndSkipsTheRest) {
  TempProject p;
  p.Write("src/app.js", "app");
  p.Write("README.md", "readme");
  p.Write(".env.example", "KEY=");
  p.Write("a-b", "dash");  // sorts before "a/..." by bytes
  p.Write("a/c", "slash");
  // Skipped by name, wherever they occur, with everything below them.
  for (const char* skipped :
       {".git/config", "node_modules/x/index.js", "src/vendor/lib.php", ".venv/bin/py",
        "__pycache__/m.pyc", ".next/b", ".cache/c", ".DS_Store", ".ssh/id_rsa", ".npmrc",
        "auth.json", ".quarnel/team/s", "deep/.aws/credentials"}) {
    p.Write(skipped, "secret");
  }
  // Skipped because their paths are not safe task paths.
  for (const char* unsafe : {".env", ".env.local", "conf/.ENV.prod", "odd.", "sp /x", "co:lon",
                             "star*", "q?", "pipe|x"}) {
    p.Write(unsafe, "x");
  }
  // Links are skipped, to files and to folders.
  p.Link("link-to-readme", "README.md");
  p.Link("linked-dir", "src");
  p.Link("outside", "/etc");

  auto files = sourceFiles(p.root());
  ASSERT_TRUE(files.ok()) << files.error().text();
  // The exact list also shows that nothing was reached through "linked-dir", which would have
  // added a second app.js.
  EXPECT_THAT(Keys(*files), ElementsAre(".env.example", "README.md", "a-b", "a/c", "src/app.js"));
  EXPECT_EQ(files->at("src/app.js"), hash("app"));
}

// Below the project root "vendor" would be skipped by name, but the rule applies to entries and
// not to the starting folder.
TEST(SourceFiles, TheFolderItselfIsWalkedWhateverItsName) {
  TempProject p;
  p.Write("vendor/lib.php", "<?php");
  auto files = sourceFiles(p.Path("vendor"));
  ASSERT_TRUE(files.ok()) << files.error().text();
  EXPECT_THAT(*files, ElementsAre(Pair("lib.php", hash("<?php"))));
}

TEST(SourceFiles, AFifoIsRefused) {
  TempProject p;
  p.Write("src/a.txt", "a");
  ASSERT_EQ(::mkfifo(p.Path("src/pipe").c_str(), 0644), 0);
  auto files = sourceFiles(p.root());
  ASSERT_FALSE(files.ok());
  // The text names the path relative to the folder, not the full one.
  EXPECT_EQ(files.error().text(), "unsupported source file src/pipe");
}

// 50 folders of 100 files make exactly 5000, so the count must add up over the whole tree and not
// per folder.
TEST(SourceFiles, FiveThousandFilesPassAndOneMoreFails) {
  TempProject p;
  for (int d = 0; d < 50; ++d) {
    p.Mkdir("d" + std::to_string(d));
    for (int f = 0; f < 100; ++f) {
      std::string path = p.Path("d" + std::to_string(d) + "/f" + std::to_string(f));
      ASSERT_TRUE(platform::WriteFile(path, std::to_string(f), 0644).ok());
    }
  }
  auto ok = sourceFiles(p.root());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->size(), 5000u);
  p.Write("one-more", "x");
  auto over = sourceFiles(p.root());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), kTooLarge);
}

TEST(SourceFiles, SixtyFourMiBPassAndOneByteMoreFails) {
  TempProject p;
  // One byte below the limit of 67108864; the one-byte file "one" then fills it exactly, and "two"
  // goes over.
  Sparse(p.Path("big.bin"), static_cast<off_t>(kSnapshotMaxBytes) - 1);
  p.Write("one", "1");
  auto ok = sourceFiles(p.root());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The hole in the sparse file reads as zeros, so the hash is that of a string of zero bytes.
  EXPECT_EQ(ok->at("big.bin"), hash(std::string(kSnapshotMaxBytes - 1, '\0')));
  p.Write("two", "2");
  auto over = sourceFiles(p.root());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), kTooLarge);
}

TEST(SourceFiles, UnreadableFolderIsTheAnswer) {
  // Permission bits do not stop root from reading, so the failure could not be produced.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempProject p;
  p.Write("locked/a.txt", "a");
  Chmod(p.Path("locked"), 0);
  auto files = sourceFiles(p.root());
  // Restored before the assertions, since a failed ASSERT leaves the test at once and the folder
  // would stay locked.
  Chmod(p.Path("locked"), 0755);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().text(), "open " + p.Path("locked") + ": permission denied");
}

TEST(SourceMode, PermissionBitsOr0644) {
  TempProject p;
  p.Write("run.sh", "#!/bin/sh\n");
  Chmod(p.Path("run.sh"), 0750);
  EXPECT_EQ(sourceMode(p.root(), "run.sh"), 0750u);
  EXPECT_EQ(sourceMode(p.root(), "missing"), 0644u);
}

}  // namespace
}  // namespace devuvovidu
