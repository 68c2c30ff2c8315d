#include "platform/byte_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace byte_relay {
namespace {

// Everything `fd` sends until its end (or 5 s without a byte).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return out + "[timeout]";
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return out;
    out.append(buf, static_cast<size_t>(got));
  }
}

// Two connections joined by a relay thread: `left` and `right` are the
// far ends the test speaks through.
struct Joined {
  int left = -1, right = -1;
  int near_left = -1, near_right = -1;
  int stop = -1;
  std::thread relay;
  explicit Joined(bool with_stop) {
    int l[2], r[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, l), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, r), 0);
    left = l[0];
    near_left = l[1];
    right = r[0];
    near_right = r[1];
    if (with_stop) stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    relay = std::thread([this] { RelayBytes(near_left, near_right, stop); });
  }
  ~Joined() {
    if (relay.joinable()) relay.join();
    for (int fd : {left, right, near_left, near_right, stop}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(ByteRelayTest, CarriesBothWaysAndEachSideEndsOnItsOwn) {
  struct Case {
    const char* name;
    bool left_ends_first;
    size_t size;
  } cases[] = {
      {"left ends first, small", true, 5},
      {"right ends first, small", false, 5},
      {"left ends first, 4 MiB each way", true, 4u << 20},
      {"right ends first, 4 MiB each way", false, 4u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Joined j(false);
    const std::string to_right(c.size, 'r');
    const std::string to_left(c.size, 'l');
    std::string got_right, got_left;
    // Each far end writes, then shuts its sending side, while reading.
    std::thread left_reader([&] { got_left = ReadToEnd(j.left); });
    std::thread right_reader([&] { got_right = ReadToEnd(j.right); });
    auto send_and_end = [](int fd, const std::string& data) {
      EXPECT_TRUE(SendAll(fd, data.data(), data.size()));
      ::shutdown(fd, SHUT_WR);
    };
    if (c.left_ends_first) {
      send_and_end(j.left, to_right);
      // The other way still goes after that side ended.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      send_and_end(j.right, to_left);
    } else {
      send_and_end(j.right, to_left);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      send_and_end(j.left, to_right);
    }
    left_reader.join();
    right_reader.join();
    j.relay.join();
    EXPECT_EQ(got_right.size(), to_right.size());
    EXPECT_EQ(got_right, to_right);
    EXPECT_EQ(got_left, to_left);
  }
}

TEST(ByteRelayTest, AStopEndsItWhileBothSidesAreOpen) {
  Joined j(true);
  ASSERT_TRUE(SendAll(j.left, "ab", 2));
  char buf[2];
  pollfd p{j.right, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::read(j.right, buf, 2), 2);
  uint64_t one = 1;
  ASSERT_EQ(::write(j.stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  j.relay.join();
}

TEST(ByteRelayTest, APeerThatWentAwayEndsItsDirection) {
  Joined j(false);
  ::close(j.right);
  j.right = -1;
  // What the left sends cannot go on: the relay gives that direction up and
  // ends the left's reading side.
  (void)SendAll(j.left, "x", 1);
  EXPECT_EQ(ReadToEnd(j.left), "");
  ::shutdown(j.left, SHUT_WR);
  j.relay.join();
}

}  // namespace
}  // namespace byte_relay
