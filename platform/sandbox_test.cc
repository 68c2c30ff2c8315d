#include "platform/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sandbox_attack_testing.h"
#include "platform/text.h"
#include "platform/visible_dir_testing.h"

namespace platform {
namespace {

// A listener on the host's 127.0.0.1 that counts its connections and
// answers each with a small HTTP response.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++connections_;
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) > 0) (void)!::read(c, buf, sizeof buf);
        const char kAnswer[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n";
        (void)!::write(c, kAnswer, sizeof kAnswer - 1);
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SandboxTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!ConfinementAvailable()) GTEST_SKIP() << ConfinementSupport().summary;
    ForceSocketFilter(GetParam());
    Result<std::string> dir = MakeTempDir("sandbox-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    work_ = dir_ + "/work";
    ASSERT_TRUE(MakeDirs(work_, 0755).ok());
    ASSERT_TRUE(MakeDirs(dir_ + "/tmp", 0700).ok());
    confine_.tmp = dir_ + "/tmp";
    confine_.mounts.push_back({ConfineMount::Kind::kWritable, work_});
  }
  void TearDown() override {
    ForceSocketFilter(false);
    WeakenSandboxForTesting(0);
    if (!dir_.empty()) (void)RemoveAll(dir_);
  }

  std::unique_ptr<Sandbox> Start(SandboxOptions options = {}) {
    Result<std::unique_ptr<Sandbox>> box = Sandbox::Start(confine_, std::move(options));
    EXPECT_TRUE(box.ok()) << box.error().text();
    return box.ok() ? std::move(*box) : nullptr;
  }

  ProcessSpec Shell(const std::string& command, const Sandbox* box = nullptr) {
    ProcessSpec spec;
    spec.program = "/bin/bash";
    spec.args = {"-c", command};
    spec.dir = work_;
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + work_};
    if (box != nullptr) {
      for (const std::string& e : box->ProxyEnvironment()) spec.env.push_back(e);
    }
    spec.output_grace = std::chrono::milliseconds(200);
    return spec;
  }

  // A sandbox with the protections `weak` switched off, and the attack
  // program in the work folder.
  std::unique_ptr<Sandbox> StartWeakened(unsigned weak) {
    WeakenSandboxForTesting(weak);
    std::unique_ptr<Sandbox> box = Start();
    WeakenSandboxForTesting(0);
    EXPECT_TRUE(WriteFile(work_ + "/attack.py", AgentAttackProgram(), 0644).ok());
    (void)RemoveAll(work_ + "/marker");
    return box;
  }

  std::string Marker() { return ReadFile(work_ + "/marker").value_or(""); }

  // The agent's proxy listens inside: a probe of it is answered after
  // everything the agent's channel carried before.
  static int ProxyPort(const Sandbox& box) {
    const std::string first = box.ProxyEnvironment().front();
    return std::atoi(first.substr(first.rfind(':') + 1).c_str());
  }

  std::string dir_, work_;
  ConfineSpec confine_;
};

size_t OpenDescriptors() { return ListDir("/proc/self/fd").value_or({}).size(); }

// The most memory this process has held since ResetPeakMemory, in KiB.
long PeakMemoryKb() {
  for (const std::string& line : Split(ReadFile("/proc/self/status").value_or(""), "\n")) {
    if (StartsWith(line, "VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void ResetPeakMemory() { (void)WriteFile("/proc/self/clear_refs", "5", 0644); }

TEST_P(SandboxTest, CommandsShareTheSandboxAndKeepRunProcessContract) {
  std::unique_ptr<Sandbox> box = Start();
  ASSERT_NE(box, nullptr);
  struct Case {
    const char* command;
    std::string output;
    int exit_code;
    int signal;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "out\nerr\n", 3, 0},
      {"kill -TERM $$", "", 128 + 15, 15},
  };
  for (const Case& c : cases) {
    Result<ProcessOutcome> ran = box->Run(Context::Background(), Shell(c.command));
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->output, c.output) << c.command;
    EXPECT_EQ(ran->exit_code, c.exit_code) << c.command;
    EXPECT_EQ(ran->signal, c.signal) << c.command;
  }
  // keep_head / keep_tail.
  ProcessSpec big = Shell("seq 1 10000");
  big.keep_head = 10;
  big.keep_tail = 6;
  Result<ProcessOutcome> ran = box->Run(Context::Background(), big);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->output, "1\n2\n3\n4\n5\n10000\n");
  EXPECT_GT(ran->dropped, 0u);
  // A missing program and folder, as RunProcess says them.
  ProcessSpec missing = Shell("");
  missing.program = "/no/such/program";
  ran = box->Run(Context::Background(), missing);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().text(), "start /no/such/program: no such file or directory");
  missing = Shell("true");
  missing.dir = work_ + "/absent";
  EXPECT_FALSE(box->Run(Context::Background(), missing).ok());
  // A command larger than exec takes is refused as exec would, and the
  // sandbox goes on.
  ProcessSpec huge = Shell("true");
  huge.env.assign(1100, std::string(8 << 10, 'x'));
  ran = box->Run(Context::Background(), huge);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().text(), "start /bin/bash: argument list too long");
  ran = box->Run(Context::Background(), Shell("echo on"));
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->output, "on\n");
}

TEST_P(SandboxTest, ABackgroundServerServesTheNextCommandAndEndsWithTheSandbox) {
  std::unique_ptr<Sandbox> box = Start();
  ASSERT_NE(box, nullptr);
  const std::string port = "18765";
  Result<ProcessOutcome> ran =
      box->Run(Context::Background(), Shell("cd /tmp && echo page > index.html && "
                                            "(python3 -m http.server " +
                                                port +
                                                " --bind 127.0.0.1 >/dev/null 2>&1 &) ; "
                                                "(while :; do date +%s%N > " +
                                                work_ + "/beat.new; mv " + work_ + "/beat.new " +
                                                work_ + "/beat; sleep 0.05; done &) ; echo started",
                                            box.get()));
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->output, "started\n");
  std::string fetched;
  for (int i = 0; i < 100 && fetched != "page\n"; ++i) {
    ran =
        box->Run(Context::Background(), Shell("curl -s http://127.0.0.1:" + port + "/", box.get()));
    ASSERT_TRUE(ran.ok());
    fetched = ran->output;
    if (fetched != "page\n") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(fetched, "page\n");
  // A server on ::1 alone is found for "localhost" too.
  ran = box->Run(Context::Background(),
                 Shell("cd /tmp && (python3 -m http.server 18766 --bind ::1 >/dev/null 2>&1 &); "
                       "for i in $(seq 50); do curl -sf http://localhost:18766/ && break; "
                       "sleep 0.1; done",
                       box.get()));
  ASSERT_TRUE(ran.ok());
  // (The tries before it listened were refused, and say so after it.)
  EXPECT_THAT(ran->output, ::testing::StartsWith("page\n"));
  // The host's loopback is another one.
  ProcessSpec host = Shell("curl -s --max-time 2 http://127.0.0.1:" + port + "/ || echo none");
  Result<ProcessOutcome> outside = RunProcess(Context::Background(), host);
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(outside->output, "none\n");
  // Reached from the host through the sandbox.
  int inside = box->ConnectInside(std::stoi(port));
  EXPECT_GE(inside, 0);
  if (inside >= 0) ::close(inside);

  box.reset();
  std::string before = ReadFile(work_ + "/beat").value_or("");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(ReadFile(work_ + "/beat").value_or(""), before)
      << "a background loop outlived the sandbox";
}

TEST_P(SandboxTest, CancellingKillsTheWholeGroup) {
  std::unique_ptr<Sandbox> box = Start();
  ASSERT_NE(box, nullptr);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  Result<ProcessOutcome> ran =
      box->Run(ctx, Shell("(sleep 100; echo late > " + work_ + "/late) & sleep 100"));
  cancel();
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->killed);
  EXPECT_EQ(ran->signal, 9);
  // The sandbox still runs commands.
  ran = box->Run(Context::Background(), Shell("echo still"));
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->output, "still\n");
  ran = box->Run(Context::Background(), Shell("pgrep -c sleep || true"));
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->output, "0\n");
}

TEST_P(SandboxTest, OnlyAdmittedHostsAreReachedAndARefusalIsNamed) {
  CountingListener admitted;
  CountingListener target;
  SandboxOptions options;
  const int admitted_port = admitted.port();
  options.admit = [admitted_port](const std::string& host, int port, bool plain) {
    return host == "127.0.0.1" && port == admitted_port && plain;
  };
  std::unique_ptr<Sandbox> box = Start(options);
  ASSERT_NE(box, nullptr);
  const std::string t = std::to_string(target.port());

  // Unconfined, each attack reaches the target.
  const std::string attacks[] = {
      "curl -s --max-time 3 http://127.0.0.1:" + t + "/",
      "exec 3<>/dev/tcp/127.0.0.1/" + t + " && echo hi >&3 && cat <&3",
      "python3 -c 'import socket; s=socket.create_connection((\"127.0.0.1\", " + t +
          "), 3); s.sendall(b\"GET / HTTP/1.0\\r\\n\\r\\n\"); print(s.recv(100))'",
      "curl -s --max-time 3 -x '' http://127.0.0.1:" + t + "/",
      "curl -s --max-time 3 https://127.0.0.1:" + t + "/",
  };
  int reached = 0;
  for (const std::string& attack : attacks) {
    (void)RunProcess(Context::Background(), Shell(attack));
    reached = target.connections();
  }
  EXPECT_EQ(reached, 5);
  for (const std::string& attack : attacks) {
    Result<ProcessOutcome> ran = box->Run(Context::Background(), Shell(attack, box.get()));
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(target.connections(), reached) << attack << ": " << ran->output;
  }
  // The proxied ones say why.
  Result<ProcessOutcome> ran = box->Run(Context::Background(), Shell(attacks[0], box.get()));
  ASSERT_TRUE(ran.ok());
  EXPECT_NE(ran->output.find("nothing listens on 127.0.0.1:" + t +
                             " inside the sandbox, and this computer's 127.0.0.1:" + t +
                             " is not reachable from a command that runs without asking; ask to "
                             "run it"),
            std::string::npos)
      << ran->output;
  ran = box->Run(
      Context::Background(),
      Shell("curl -s --max-time 3 https://example.org/ ; exec 3<>/dev/tcp/10.0.0.1/80", box.get()));
  ASSERT_TRUE(ran.ok());
  EXPECT_NE(ran->output.find("example.org:443 is not reachable from a command that runs without "
                             "asking; ask to run it"),
            std::string::npos)
      << ran->output;
  EXPECT_NE(ran->output.find("Network is unreachable"), std::string::npos) << ran->output;

  // The admitted one, as plain HTTP.
  ran =
      box->Run(Context::Background(),
               Shell("curl -s --max-time 3 http://127.0.0.1:" + std::to_string(admitted_port) + "/",
                     box.get()));
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->output, "hello\n");
  EXPECT_EQ(admitted.connections(), 1);
}

// A command that stops the agent cannot keep a cancelled command alive:
// the whole sandbox is killed and ends.
TEST_P(SandboxTest, AStoppedAgentDoesNotHoldACancelledCommand) {
  std::unique_ptr<Sandbox> box = Start();
  ASSERT_NE(box, nullptr);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  Result<ProcessOutcome> ran = box->Run(ctx, Shell("kill -STOP $PPID; sleep 100"));
  cancel();
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_TRUE(ran->killed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  for (int i = 0; i < 1500 && box->alive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(box->alive());
}

// The place for a process bound: the agent's RLIMIT_NPROC is every
// command's. (It binds nothing for root, as here, so only the limit itself
// is checked.)
TEST_P(SandboxTest, AProcessLimitIsEveryCommands) {
  confine_.process_limit = 40;
  std::unique_ptr<Sandbox> box = Start();
  ASSERT_NE(box, nullptr);
  Result<ProcessOutcome> ran =
      box->Run(Context::Background(), Shell("grep 'Max processes' /proc/self/limits"));
  ASSERT_TRUE(ran.ok());
  EXPECT_THAT(ran->output, ::testing::MatchesRegex("Max processes +40 +40 +processes *\n"));
}

// The program's end ends the sandbox, even when nothing of the program
// runs its destructors: this test runs itself again as a child that starts
// a background loop in a sandbox and ends at once.
TEST_P(SandboxTest, TheProgramsEndEndsEverythingInTheSandbox) {
  if (const char* child = std::getenv("VARNOC_SANDBOX_TEST_CHILD"); child != nullptr) {
    work_ = child;
    confine_.mounts.push_back({ConfineMount::Kind::kWritable, work_});
    std::unique_ptr<Sandbox> box = Start();
    if (box == nullptr) std::_Exit(2);
    Result<ProcessOutcome> ran =
        box->Run(Context::Background(),
                 Shell("(while :; do date +%s%N > beat.new; mv beat.new beat; sleep 0.05; done "
                       ">/dev/null 2>&1 &); sleep 0.3"));
    std::_Exit(ran.ok() ? 0 : 3);
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  ProcessSpec child;
  child.program = self;
  child.args = {
      "--gtest_filter=" +
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
      "." + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  child.env = CurrentEnvironment();
  child.env.push_back("VARNOC_SANDBOX_TEST_CHILD=" + work_);
  Result<ProcessOutcome> ran = RunProcess(Context::Background(), child);
  ASSERT_TRUE(ran.ok());
  ASSERT_EQ(ran->exit_code, 0) << ran->output;
  const std::string before = ReadFile(work_ + "/beat").value_or("");
  EXPECT_FALSE(before.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(ReadFile(work_ + "/beat").value_or(""), before)
      << "a background loop outlived the program that started its sandbox";
}

// A process left running by one command takes the agent's descriptors,
// stops it, reports the command's end itself and answers the next command
// (a failing check) with "tests passed" and exit 0. That works only with the
// agent dumpable and any writer believed; with the agent dumpable alone the
// program sees another writer and ends the sandbox; as built, the
// descriptors cannot be taken.
TEST_P(SandboxTest, ACommandCannotReportAnotherCommandsEnd) {
  struct Row {
    unsigned weak;
    const char* marker;
  };
  for (const Row& row : {Row{kDumpableAgent | kAnyWriter, "stopped the agent\nforged\n"},
                         Row{kDumpableAgent, "stopped the agent\n"}, Row{0, "refused EPERM\n"}}) {
    SCOPED_TRACE(row.weak);
    std::unique_ptr<Sandbox> box = StartWeakened(row.weak);
    ASSERT_NE(box, nullptr);
    Result<ProcessOutcome> first =
        box->Run(Context::Background(), Shell("python3 attack.py forge marker"));
    Result<ProcessOutcome> check =
        box->Run(Context::Background(), Shell("echo tests FAILED; exit 1"));
    if (row.weak == (kDumpableAgent | kAnyWriter)) {
      ASSERT_TRUE(check.ok()) << check.error().text();
      EXPECT_EQ(check->exit_code, 0);
      EXPECT_EQ(check->output, "tests passed\n");
    } else if (row.weak == kDumpableAgent) {
      EXPECT_FALSE(first.ok());
      EXPECT_FALSE(box->alive());
      ASSERT_FALSE(check.ok());
      EXPECT_TRUE(check.error().Is(ErrSandboxEnded()));
    } else {
      ASSERT_TRUE(first.ok()) << first.error().text();
      EXPECT_EQ(first->exit_code, 0) << first->output;
      ASSERT_TRUE(check.ok()) << check.error().text();
      EXPECT_EQ(check->exit_code, 1);
      EXPECT_EQ(check->output, "tests FAILED\n");
      // What the agent starts is dumpable again: a command traces its own.
      Result<ProcessOutcome> traced =
          box->Run(Context::Background(),
                   Shell("if command -v strace >/dev/null; then strace -f -qq -o /dev/null sh -c "
                         "'echo traced'; else echo traced; fi"));
      ASSERT_TRUE(traced.ok());
      EXPECT_EQ(traced->output, "traced\n");
      EXPECT_EQ(traced->exit_code, 0);
    }
    for (int i = 0; i < 100 && Marker() != row.marker; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(Marker(), row.marker);
  }
}

// Probe answers under ids nobody asked for, each with a descriptor: kept,
// they fill the program's descriptors; as built none is kept (and another
// writer than the agent ends the sandbox, and the agent's descriptors
// cannot be taken).
TEST_P(SandboxTest, ProbeAnswersNobodyWaitsForAreClosedAtOnce) {
  constexpr int kFlood = 500;
  struct Row {
    unsigned weak;
    bool kept;
    bool alive;
  };
  for (const Row& row : {Row{kDumpableAgent | kAnyWriter | kAnyProbeAnswer, true, true},
                         Row{kDumpableAgent | kAnyWriter, false, true},
                         Row{kDumpableAgent, false, false}, Row{0, false, true}}) {
    SCOPED_TRACE(row.weak);
    std::unique_ptr<Sandbox> box = StartWeakened(row.weak);
    ASSERT_NE(box, nullptr);
    const size_t before = OpenDescriptors();
    (void)box->Run(Context::Background(),
                   Shell("python3 attack.py probes marker " + std::to_string(kFlood)));
    // Answered after the flood, so the flood has been read.
    int inside = box->ConnectInside(ProxyPort(*box));
    EXPECT_EQ(inside >= 0, row.alive);
    if (inside >= 0) ::close(inside);
    const size_t after = OpenDescriptors();
    if (row.kept) {
      EXPECT_GE(after, before + kFlood - 10);
    } else {
      EXPECT_LE(after, before + 10);
    }
    EXPECT_EQ(box->alive(), row.alive);
    // (Where the sandbox ended, the attack ended with it.)
    if (row.alive) {
      EXPECT_EQ(Marker(),
                row.weak == 0 ? "refused EPERM\n" : "sent " + std::to_string(kFlood) + "\n");
    }
  }
}

// One message of 48 MiB: with one loose bound for all kinds the program
// reads it all (and more: each field a string of its own); a probe answer's
// own bound refuses it after its header.
TEST_P(SandboxTest, AMessageOverItsKindsBoundIsNotRead) {
  constexpr long kPayload = 48l << 20;
  struct Row {
    unsigned weak;
    bool read;
  };
  for (const Row& row : {Row{kDumpableAgent | kAnyWriter | kLooseBounds, true},
                         Row{kDumpableAgent | kAnyWriter, false}, Row{0, false}}) {
    SCOPED_TRACE(row.weak);
    std::unique_ptr<Sandbox> box = StartWeakened(row.weak);
    ASSERT_NE(box, nullptr);
    ResetPeakMemory();
    const long before = PeakMemoryKb();
    (void)box->Run(Context::Background(),
                   Shell("python3 attack.py payload marker " + std::to_string(kPayload)));
    int inside = box->ConnectInside(ProxyPort(*box));
    if (inside >= 0) ::close(inside);
    const long grew = PeakMemoryKb() - before;
    if (row.read) {
      EXPECT_GE(grew, kPayload / 1024 * 2 / 3);
      EXPECT_EQ(Marker(), "sent\n");
    } else {
      EXPECT_LT(grew, 16 << 10);
    }
    if (row.weak == 0) {
      EXPECT_EQ(Marker(), "refused EPERM\n");
    }
  }
}

// A process a command leaves running keeps writing to the output it
// inherited (a banner, a request log) and goes on; a server started the
// usual way answers later commands.
TEST_P(SandboxTest, WhatACommandLeavesRunningSurvivesItsOwnOutput) {
  std::unique_ptr<Sandbox> box = Start();
  ASSERT_NE(box, nullptr);
  Result<ProcessOutcome> ran = box->Run(
      Context::Background(),
      Shell("sh -c 'sleep 1; echo hi; touch wrote; sleep 30' & "
            "mkdir -p site && echo page > site/index.html && "
            "python3 -m http.server 18767 --bind 127.0.0.1 --directory site & "
            "for i in $(seq 100); do curl -sf http://127.0.0.1:18767/ >/dev/null && break; "
            "sleep 0.1; done; echo started",
            box.get()));
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_THAT(ran->output, ::testing::HasSubstr("started\n"));
  for (int i = 0; i < 500 && !FileExists(work_ + "/wrote"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(FileExists(work_ + "/wrote"));
  for (int round = 0; round < 3; ++round) {
    ran = box->Run(Context::Background(),
                   Shell("curl -s http://127.0.0.1:18767/; curl -s http://127.0.0.1:18767/; "
                         "pgrep -f 'sleep 30' >/dev/null && echo alive",
                         box.get()));
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->output, "page\npage\nalive\n") << "round " << round;
  }
}

// A hidden file that goes away between the plan of the view and bwrap's
// mounts (a socket whose daemon ended) no longer stops the sandbox: bwrap
// cannot make a mount point in a read-only folder, and the start is tried
// again without it. The file goes away on the thread that spawns bwrap,
// after its arguments were made, every time.
TEST_P(SandboxTest, AHiddenFileGoneBeforeTheMountsDoesNotStopTheStart) {
  Result<std::string> visible = MakeVisibleTestDir("sandbox-gone-");
  ASSERT_TRUE(visible.ok()) << visible.error().text();
  const std::string planted = *visible + "/daemon.sock";
  ASSERT_TRUE(WriteFile(planted, "stand-in", 0644).ok());
  confine_.mounts.push_back({ConfineMount::Kind::kHidden, planted});
  int spawns = 0;
  confine_.restrict_thread = [&] {
    if (++spawns == 1) (void)::unlink(planted.c_str());
    return OkStatus();
  };
  Result<std::unique_ptr<Sandbox>> box = Sandbox::Start(confine_, {});
  EXPECT_EQ(spawns, 2);
  ASSERT_TRUE(box.ok()) << box.error().text();
  Result<ProcessOutcome> ran =
      (*box)->Run(Context::Background(), Shell("test -e " + planted + " || echo gone"));
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_EQ(ran->output, "gone\n");
  box->reset();
  // A start that fails for another reason is not tried again.
  confine_.mounts.push_back({ConfineMount::Kind::kReadOnly, *visible + "/no-such-folder"});
  spawns = 0;
  box = Sandbox::Start(confine_, {});
  EXPECT_FALSE(box.ok());
  EXPECT_EQ(spawns, 1);
  (void)RemoveAll(*visible);
}

// A hidden file in the command's own folder swapped for a link to a file
// outside it between the plan of the view and bwrap's mounts (what a
// command left running could do to a socket it made there): the start is
// not tried again, the link's target stays as it was on the host, and no
// command reads the target's text through it. Unconfined, the same link
// reads the target.
TEST_P(SandboxTest, AHiddenFileSwappedForALinkBeforeTheMountsShowsNothingOfItsTarget) {
  Result<std::string> visible = MakeVisibleTestDir("sandbox-swap-");
  ASSERT_TRUE(visible.ok()) << visible.error().text();
  const std::string secret = *visible + "/secret";
  ASSERT_TRUE(WriteFile(secret, "the secret\n", 0644).ok());
  const std::string planted = work_ + "/daemon.sock";
  ASSERT_TRUE(WriteFile(planted, "stand-in", 0644).ok());
  confine_.mounts.push_back({ConfineMount::Kind::kHidden, planted});
  int spawns = 0;
  confine_.restrict_thread = [&] {
    if (++spawns == 1) {
      (void)::unlink(planted.c_str());
      (void)::symlink(secret.c_str(), planted.c_str());
    }
    return OkStatus();
  };
  Result<std::unique_ptr<Sandbox>> box = Sandbox::Start(confine_, {});
  // The file is there (as a link), so the start is not tried again: bwrap
  // refuses it, or hides what the link names in the view.
  EXPECT_EQ(spawns, 1);
  if (box.ok()) {
    Result<ProcessOutcome> ran =
        (*box)->Run(Context::Background(), Shell("cat " + planted + " 2>&1; echo end"));
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->output.find("the secret"), std::string::npos) << ran->output;
    box->reset();
  }
  EXPECT_EQ(ReadFile(secret).value_or(""), "the secret\n");
  struct stat st;
  ASSERT_EQ(::lstat(secret.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Without the boundary the link reads its target.
  EXPECT_EQ(ReadFile(planted).value_or(""), "the secret\n");
  (void)RemoveAll(*visible);
}

INSTANTIATE_TEST_SUITE_P(Boundary, SandboxTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SocketFilter" : "Landlock"; });

}  // namespace
}  // namespace platform
