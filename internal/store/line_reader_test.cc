/*
 * Feeds hand-made byte strings to LineReader through a real file and checks which lines come back
 * and how the reading ended. ReadAll writes the data, opens it read-only and drains Next until it
 * returns false; only then does it take the torn flag and the error, so that they describe the end
 * of the input. The padding test drives the reader itself, because it must touch memory behind
 * each line while that line's view is still current.
 */
#include "internal/store/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "internal/store/test_util.h"
#include "platform/files.h"

namespace store {
namespace {

class LineReaderTest : public TempRootTest {
 protected:
  struct Outcome {
    std::vector<std::string> lines;
    bool torn = false;
    std::string error;
  };
  Outcome ReadAll(const std::string& data, size_t max_line = kMaxLineBytes) {
    std::string path = root_ + "/lines";
    Write(path, data);
    ScopedFd fd(::open(path.c_str(), O_RDONLY));
    LineReader reader(fd.get(), max_line);
    Outcome out;
    // Each view is copied into an owned string before Next runs again, so the outcome does not
    // depend on how long the reader keeps a line in place.
    std::string_view line;
    while (reader.Next(&line)) out.lines.emplace_back(line);
    out.torn = reader.torn();
    out.error = reader.error().text();
    return out;
  }
};

TEST_F(LineReaderTest, CompleteLinesOnly) {
  // A final line feed does not start one more empty line, while "b\n\n" does hold an empty line
  // between its two line feeds.
  struct Case {
    std::string data;
    std::vector<std::string> lines;
    bool torn;
  } cases[] = {
      {"", {}, false},          {"a\n", {"a"}, false}, {"a\r\nb\n\n", {"a", "b", ""}, false},
      {"a\nhalf", {"a"}, true}, {"\n", {""}, false},
  };
  for (const Case& c : cases) {
    Outcome o = ReadAll(c.data);
    EXPECT_EQ(o.lines, c.lines) << c.data;
    EXPECT_EQ(o.torn, c.torn) << c.data;
    EXPECT_EQ(o.error, "");
  }
}

TEST_F(LineReaderTest, BufferGrowsToTheLimit) {
  // Lines across many buffer refills and growths.
  std::string a(100000, 'a'), b(3, 'b'), c(300000, 'c');
  Outcome o = ReadAll(a + "\n" + b + "\n" + c + "\n");
  EXPECT_EQ(o.lines, (std::vector<std::string>{a, b, c}));

  // With a 16-byte limit: 15 bytes and the line feed fit, 16 do not.
  o = ReadAll(std::string(15, 'x') + "\n" + "y\n", 16);
  EXPECT_EQ(o.lines, (std::vector<std::string>{std::string(15, 'x'), "y"}));
  // The failure also ends the reading: the "z" line behind the over-long one is not delivered.
  o = ReadAll("y\n" + std::string(16, 'x') + "\n" + "z\n", 16);
  EXPECT_EQ(o.lines, (std::vector<std::string>{"y"}));
  EXPECT_EQ(o.error, "line longer than 8388608 bytes");
  EXPECT_FALSE(o.torn);
  // An over-long last line that never ended is torn, not a failure.
  o = ReadAll("y\n" + std::string(100, 'x'), 16);
  EXPECT_EQ(o.lines, (std::vector<std::string>{"y"}));
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.torn);
}

TEST_F(LineReaderTest, PaddingIsReadableAfterEveryLine) {
  // Lines ending at and around every refill and growth of the buffer.
  std::string data;
  std::vector<std::string> want;
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, kInitialLineBuffer - 1, kInitialLineBuffer,
                   size_t{5}, 2 * kInitialLineBuffer + 7, size_t{64}, size_t{2}}) {
    // The letter follows the line's position, so neighbours differ: the empty line uses up 'a' and
    // the one-byte line is "b".
    want.push_back(std::string(n, static_cast<char>('a' + want.size())));
    data += want.back() + "\n";
  }
  std::string path = root_ + "/lines";
  Write(path, data);
  ScopedFd fd(::open(path.c_str(), O_RDONLY));
  constexpr size_t kPadding = 64;
  LineReader reader(fd.get(), kMaxLineBytes, kPadding);
  std::vector<std::string> got;
  std::string_view line;
  // Adding up the padding and testing the sum makes the reads matter; otherwise the compiler could
  // drop them and the sanitizer would have nothing to check.
  size_t sum = 0;
  while (reader.Next(&line)) {
    got.emplace_back(line);
    // AddressSanitizer stops the test if these bytes lie outside the buffer.
    for (size_t i = 0; i < kPadding; ++i) sum += static_cast<unsigned char>(line.end()[i]);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(reader.error().text(), "");
  EXPECT_FALSE(reader.torn());
  EXPECT_GT(sum, 0u);
}

}  // namespace
}  // namespace store
