/*
 * Checks which entries of an opened folder may be read, which folders may be entered, and how
 * matching lines are reported. The first two tests put links, a FIFO and plain files on disk
 * through TestTree, then call the open functions relative to a folder descriptor that the test
 * opens and closes itself. The last test searches one large file twice with different hit limits.
 */
#include "internal/tools/file_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "internal/tools/test_tree.h"

namespace tools {
namespace {

// Reads from the descriptor's current position until read returns 0 or fails. The descriptor stays
// open, so the caller closes it.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// An entry listed as one thing and replaced by another before it is opened
// is read only when what stands there now is a file inside the root.
TEST(OpenListedEntryTest, EntriesSwappedAfterTheListing) {
  struct Case {
    std::string name;
    EntryKind listed_as;
    std::string link_to;  // what the entry is now: a link to this, or "" for the file
    std::string want;     // the text read, or "<none>"
  };
  // Link targets are relative to root/dir, so "../other.txt" is root/other.txt. That same target
  // is refused when the entry was listed as a file and read when it was listed as a link.
  const Case cases[] = {
      {"plain.txt", EntryKind::kFile, "", "inside\n"},
      {"to-outside", EntryKind::kFile, "../../outside/secret.txt", "<none>"},
      {"to-inside", EntryKind::kFile, "../other.txt", "<none>"},
      {"link-in", EntryKind::kLink, "../other.txt", "other\n"},
      {"link-out", EntryKind::kLink, "../../outside/secret.txt", "<none>"},
      {"link-folder", EntryKind::kLink, "..", "<none>"},
      {"fifo", EntryKind::kOther, "", "<none>"},
  };
  TestTree tree;
  tree.Write("outside/secret.txt", "secret\n");
  tree.Write("root/other.txt", "other\n");
  tree.Dir("root/dir");
  auto ws = NewWorkspace(tree.At("root"));
  ASSERT_TRUE(ws.ok());
  for (const Case& c : cases) {
    std::string rel = "root/dir/" + c.name;
    if (!c.link_to.empty()) {
      tree.Link(rel, c.link_to);
    } else if (c.listed_as == EntryKind::kOther) {
      // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
      // the test.
      ASSERT_EQ(::mkfifo(tree.At(rel).c_str(), 0644), 0);
    } else {
      tree.Write(rel, "inside\n");
    }
  }
  std::string dir = tree.At("root/dir");
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (const Case& c : cases) {
    // The swap is simulated: the entry carries the kind from the table, while the disk already
    // holds something else.
    int fd = OpenListedEntry(dir_fd, dir, FolderEntry{c.name, c.listed_as}, *ws);
    std::string got = fd < 0 ? "<none>" : ReadAll(fd);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(got, c.want) << c.name;
  }
  ::close(dir_fd);
}

TEST(OpenListedEntryTest, FoldersSwappedForLinksAreNotEntered) {
  TestTree tree;
  tree.Write("outside/secret.txt", "secret\n");
  tree.Write("root/real/a.txt", "a\n");
  tree.Link("root/swapped", "../outside");
  int root_fd = ::open(tree.At("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  int real = OpenFolderAt(root_fd, "real");
  EXPECT_GE(real, 0);
  std::vector<FolderEntry> entries;
  EXPECT_TRUE(ListOpenFolder(real, &entries));
  // Stops the test here on a wrong count, because entries[0] is read next.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.txt");
  if (real >= 0) ::close(real);
  EXPECT_LT(OpenFolderAt(root_fd, "swapped"), 0);
  ::close(root_fd);
}

TEST(FileSearcherTest, LinesLongerThanTheBufferAndTheHitLimit) {
  TestTree tree;
  std::string text = "short hit\n" + std::string(3 << 20, 'x') + " hit\nlast hit";
  for (int i = 0; i < 10; ++i) text += "\nhit";
  tree.Write("f.txt", text);
  auto m = LineMatcher::New("hit");
  ASSERT_TRUE(m.ok());
  FileSearcher searcher(**m);
  // One searcher serves both rounds, so nothing kept from the first may leak into the second. The
  // file is opened anew to start at its beginning.
  for (size_t limit : {2u, 200u}) {
    int fd = ::open(tree.At("f.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::string> hits;
    searcher.Search(fd, "f.txt", limit, &hits);
    ::close(fd);
    ASSERT_EQ(hits.size(), limit == 2 ? 2u : 13u);
    EXPECT_EQ(hits[0], "f.txt:1:short hit");
    // 8 bytes of prefix, 3145728 of x and 4 of " hit": the long line comes back whole.
    EXPECT_EQ(hits[1].size(), std::string("f.txt:2:").size() + (3 << 20) + 4);
    if (limit == 200) {
      EXPECT_EQ(hits.back(), "f.txt:13:hit");
    }
  }
}

}  // namespace
}  // namespace tools
