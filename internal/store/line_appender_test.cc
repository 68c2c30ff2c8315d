/*
 * Runs the append steps against real files and compares the resulting bytes. The cases cover the
 * repair of a torn tail, two writers competing for the lock, and a write that fails half way. The
 * lock test relies on each LineAppender having its own open file, which makes two of them conflict
 * even inside one process.
 */
#include "internal/store/line_appender.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "internal/store/line_reader.h"
#include "internal/store/test_util.h"
#include "platform/files.h"

namespace store {
namespace {

class LineAppenderTest : public TempRootTest {
 protected:
  // One complete append in the required order; the lock is dropped when `f` goes out of scope, so
  // consecutive calls do not block each other.
  void AppendLine(const std::string& path, const std::string& line) {
    platform::Result<LineAppender> f = LineAppender::Open(path);
    ASSERT_TRUE(f.ok()) << f.error().text();
    ASSERT_TRUE(f->Lock().ok());
    ASSERT_TRUE(f->RepairTail().ok());
    ASSERT_TRUE(f->Write(line).ok());
    ASSERT_TRUE(f->Sync().ok());
  }
};

TEST_F(LineAppenderTest, RepairCutsOnlyTheTornTail) {
  std::string path = root_ + "/log";
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", "N\n"},
      {"a\n", "a\nN\n"},
      {"a\nb", "a\nN\n"},
      {"torn", "N\n"},
      {"a\nb\n" + std::string(200000, 'x'), "a\nb\nN\n"},  // tail longer than one read chunk
      {std::string(100000, 'y') + "\n" + std::string(70000, 'z'),
       std::string(100000, 'y') + "\nN\n"},
  };
  for (const Case& c : cases) {
    Write(path, c.before);
    AppendLine(path, "N\n");
    EXPECT_EQ(Read(path), c.after) << c.before.substr(0, 20);
  }
  EXPECT_EQ(Mode(path), 0600u);
  (void)::unlink(path.c_str());
  // With the file gone, Open has to create it, so this time the mode comes from Open itself.
  AppendLine(path, "new\n");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(LineAppenderTest, LineStillBeingWrittenIsNotCut) {
  // One writer holds the lock while its line is half written; a second
  // writer must wait for it instead of cutting that line as torn.
  std::string path = root_ + "/log";
  Write(path, "first\n");
  platform::Result<LineAppender> holder = LineAppender::Open(path);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Lock().ok());
  ASSERT_TRUE(holder->RepairTail().ok());
  // Write does not check for a line feed, which lets the test stop in the middle of a line.
  ASSERT_TRUE(holder->Write("second, half").ok());

  std::atomic<bool> done{false};
  std::thread second([&] {
    platform::Result<LineAppender> f = LineAppender::Open(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->Lock().ok());
    ASSERT_TRUE(f->RepairTail().ok());
    ASSERT_TRUE(f->Write("third\n").ok());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The second writer had time to finish if nothing held it back, so an unset flag means that it
  // is waiting in Lock.
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(holder->Write(" and the rest\n").ok());
  { LineAppender release = std::move(*holder); }  // closing releases the lock
  // Joining first ensures that the third line is written before the file is compared.
  second.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(Read(path), "first\nsecond, half and the rest\nthird\n");
}

TEST_F(LineAppenderTest, FailedWriteTakesItsBytesBack) {
  // A write that fails part way (here: the file size limit) leaves the log
  // ending in its last complete line.
  std::string path = root_ + "/log";
  Write(path, "kept\n");
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // The log holds 5 bytes, so 59 of the 101 bytes fit below the limit of 64. The write of the
  // remainder then fails, and the file has to shrink back to 5 bytes.
  small.rlim_cur = 64;
  // By default SIGXFSZ ends the process; ignored, it lets write return EFBIG instead.
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  platform::Result<LineAppender> f = LineAppender::Open(path);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->Lock().ok());
  ASSERT_TRUE(f->RepairTail().ok());
  platform::Status s = f->Write(std::string(100, 'x') + "\n");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "write " + path + ": file too large");
  EXPECT_EQ(Read(path), "kept\n");
}

}  // namespace
}  // namespace store
