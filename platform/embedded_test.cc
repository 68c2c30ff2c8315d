/*
 * Checks a small embedded folder for order and exact content, then looks names up in it.
 */
#include "platform/embedded.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace platform_testdata {
std::span<const platform::EmbeddedFile> EmbeddedTestData();
}

namespace platform {
namespace {

TEST(EmbeddedTest, FilesAreSortedWithExactBytes) {
  auto files = platform_testdata::EmbeddedTestData();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "a.txt");
  EXPECT_EQ(files[0].bytes, "hello\n");
  EXPECT_EQ(files[1].name, "empty");
  EXPECT_EQ(files[1].bytes.size(), 0u);
  EXPECT_EQ(files[2].name, "sub/bin.dat");
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(files[2].bytes, std::string("\x00\xff<>", 4));
}

TEST(EmbeddedTest, FindByName) {
  auto files = platform_testdata::EmbeddedTestData();
  ASSERT_NE(FindEmbedded(files, "sub/bin.dat"), nullptr);
  EXPECT_EQ(FindEmbedded(files, "sub/bin.dat")->bytes.size(), 4u);
  EXPECT_EQ(FindEmbedded(files, "missing"), nullptr);
  // A folder is not an entry, although "sub/bin.dat" begins with its name.
  EXPECT_EQ(FindEmbedded(files, "sub"), nullptr);
  // An empty span must give nullptr without reading an element.
  EXPECT_EQ(FindEmbedded({}, "a.txt"), nullptr);
}

}  // namespace
}  // namespace platform
