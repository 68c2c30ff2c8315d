#include "platform/base_view.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/confine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace {

// /run shows nothing of the host's (here a planted file stands for the
// system bus and the container daemons' sockets), and names still resolve.
TEST(BaseViewTest, RunIsEmptyButForNameResolution) {
  if (!ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << ConfinementSupport().summary;
  }
  const std::string planted = "/run/varnoc-base-view-" + std::to_string(::getpid());
  if (!MakeDirs(planted, 0755).ok() || !WriteFile(planted + "/sock", "SECRET-RUN", 0644).ok()) {
    GTEST_SKIP() << "cannot make " << planted << " here";
  }
  Result<std::string> dir = MakeTempDir("base-view-");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(MakeDirs(*dir + "/tmp", 0700).ok());
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "cat " + planted +
                         "/sock 2>/dev/null; ls /run | grep -c varnoc-base-view; "
                         "cat /etc/resolv.conf >/dev/null && echo resolv; getent hosts localhost "
                         ">/dev/null && echo localhost; echo end"};
  spec.env = {"PATH=/usr/bin:/bin"};

  Result<ProcessOutcome> unconfined = RunProcess(Context::Background(), spec);
  Result<ProcessOutcome> confined = RunConfined(Context::Background(), spec, confine);
  (void)RemoveAll(planted);
  (void)RemoveAll(*dir);
  ASSERT_TRUE(unconfined.ok()) << unconfined.error().text();
  ASSERT_TRUE(confined.ok()) << confined.error().text();
  EXPECT_EQ(unconfined->output.rfind("SECRET-RUN", 0), 0u) << unconfined->output;
  EXPECT_EQ(confined->output, "0\nresolv\nlocalhost\nend\n");
  // Whatever of /run is shown again lies below it.
  for (const std::string& path : NameResolutionPaths()) {
    EXPECT_EQ(path.rfind("/run/", 0), 0u) << path;
  }
}

// A resolver's socket where the system would have one (nscd's, faked here
// when the machine has none: a listening unix socket at /run/nscd/socket)
// is reached unconfined and not from inside, and a name lookup inside the
// sandbox's own network fails at once instead of hanging.
TEST(BaseViewTest, NoResolverSocketIsReachableAndLookupsFailPlainly) {
  if (!ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << ConfinementSupport().summary;
  }
  const std::string folder = "/run/nscd";
  const std::string socket_path = folder + "/socket";
  if (FileExists(folder)) GTEST_SKIP() << folder << " exists here; nothing is faked over it";
  ASSERT_TRUE(MakeDirs(folder, 0755).ok()) << "cannot make " << folder;
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  // The fake is there for every process of the machine while the test runs
  // (the C library asks nscd first for users, groups and hosts): each
  // connection is closed at once, which the library takes for no nscd, so
  // that nothing else waits on it.
  std::thread closer([listener] {
    for (;;) {
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ::close(client);
    }
  });

  Result<std::string> dir = MakeTempDir("base-view-");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(MakeDirs(*dir + "/tmp", 0700).ok());
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  confine.own_network = true;
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect(\"" +
                         socket_path +
                         "\"); print(\"reached\")' 2>/dev/null || echo unreached; "
                         "getent hosts localhost >/dev/null && echo localhost; "
                         "getent hosts registry.example.com >/dev/null; echo lookup $?"};
  spec.env = {"PATH=/usr/bin:/bin"};
  // Unconfined, only the socket (the host's own lookups may wait on its
  // name server).
  ProcessSpec reach = spec;
  reach.args[1] = reach.args[1].substr(0, reach.args[1].find(" getent"));
  Result<ProcessOutcome> unconfined = RunProcess(Context::Background(), reach);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  Result<ProcessOutcome> confined = RunConfined(ctx, spec, confine);
  cancel();
  (void)RemoveAll(folder);
  ::shutdown(listener, SHUT_RDWR);
  closer.join();
  ::close(listener);
  (void)RemoveAll(*dir);
  ASSERT_TRUE(unconfined.ok()) << unconfined.error().text();
  ASSERT_TRUE(confined.ok()) << confined.error().text();
  EXPECT_EQ(unconfined->output.rfind("reached\n", 0), 0u) << unconfined->output;
  // "lookup 2": getent's "not found", well before the deadline.
  EXPECT_EQ(confined->output, "unreached\nlocalhost\nlookup 2\n");
  EXPECT_EQ(confined->exit_code, 0);
  for (const std::string& path : NameResolutionPaths()) {
    EXPECT_NE(path.rfind(folder, 0), 0u) << path;
  }
}

}  // namespace
}  // namespace platform
