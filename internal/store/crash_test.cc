// Crash safety of the logs: a writer killed at any moment, and a log cut at
// every byte length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "internal/session/encoding.h"
#include "internal/store/crash_events.h"
#include "internal/store/project.h"
#include "internal/store/test_util.h"
#include "platform/files.h"

namespace store {
namespace {

using session::Event;
using session::Log;

// The child's work: resumes the session like the turn runner does (Load,
// or an empty log) and appends CrashEventText events for ever, one Append
// per event, writing each event's number and a line feed to `ack` after its
// Append returned. Never returns.
[[noreturn]] void AppendForever(const Project& project, const std::string& id, int ack) {
  platform::Result<Log> loaded = project.Load(id);
  Log log = loaded.ok() ? std::move(*loaded) : Log();
  for (;;) {
    int64_t i = log.Len();
    platform::Result<Event> event = log.Append(
        session::kUserMessage, session::Message{"user", {session::Text(CrashEventText(i))}, "user"},
        session::AppendOp());
    if (!event.ok() || !project.Append(id, *event).ok()) ::_exit(5);
    std::string line = std::to_string(i) + "\n";
    if (::write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(6);
  }
}

// The length of the complete lines at the start of `data`.
size_t CompleteLength(const std::string& data) {
  size_t nl = data.rfind('\n');
  return nl == std::string::npos ? 0 : nl + 1;
}

class CrashTest : public TempRootTest {
 protected:
  struct Child {
    pid_t pid = -1;
    int out = -1;  // the read end of the child's standard output
  };

  // Forks a child that runs AppendForever on the session.
  Child Start(const std::string& id) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
      ::close(fds[0]);
      AppendForever(project_, id, fds[1]);
    }
    ::close(fds[1]);
    child.out = fds[0];
    return child;
  }

  // Reads from the child until `stop` says so or the pipe ends; false after
  // ten seconds without an answer.
  static bool ReadUntil(int fd, std::string* got, bool (*stop)(const std::string&)) {
    while (!stop(*got)) {
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      got->append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The highest event number the child acknowledged, or -1.
  static int64_t LastAck(const std::string& out) {
    size_t end = out.rfind('\n');
    if (end == std::string::npos) return -1;
    size_t start = out.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return std::stoll(out.substr(start, end - start));
  }

  // Loads the session and checks that it holds events 0..n-1 as written.
  int64_t LoadAndCheck(const std::string& id) {
    platform::Result<Log> log = project_.Load(id);
    EXPECT_TRUE(log.ok()) << log.error().text();
    if (!log.ok()) return -1;
    for (const Event& e : log->Events()) {
      std::optional<session::Message> m = e.Message();
      EXPECT_TRUE(m.has_value() && m->content.size() == 1 &&
                  m->content[0].text == CrashEventText(e.seq))
          << "event " << e.seq << " damaged";
    }
    return log->Len();
  }
};

TEST_F(CrashTest, KilledAppenderLosesNothingThatWasAcknowledged) {
  // A child process appends until it is killed at a random moment, many
  // times over; four kills per session keep each child's loading short.
  constexpr int kRounds = 24;
  constexpr int kRoundsPerSession = 4;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 4000);

  int64_t acknowledged = 0;  // events known to be on disk
  int torn_after_kill = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "crash-" + std::to_string(round / kRoundsPerSession);
    const std::string path = project_.SessionPath(id);
    if (round % kRoundsPerSession == 0) acknowledged = 0;
    Child child = Start(id);
    ASSERT_GT(child.pid, 0);
    std::string out;
    ASSERT_TRUE(ReadUntil(child.out, &out, [](const std::string& s) {
      return s.find('\n') != std::string::npos;
    })) << "the child did not start appending";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_TRUE(ReadUntil(child.out, &out, [](const std::string&) { return false; }));
    ::close(child.out);
    acknowledged = std::max(acknowledged, LastAck(out) + 1);

    std::string data = Read(path);
    if (!data.empty() && data.back() != '\n') ++torn_after_kill;
    int64_t loaded = LoadAndCheck(id);
    ASSERT_GE(loaded, acknowledged) << "round " << round;

    // A new append works and lands right after the loaded events.
    Log log = FixedLog();
    Event next;
    next.seq = loaded;
    next.type = std::string(session::kUserMessage);
    next.payload = session::Message{"user", {session::Text(CrashEventText(loaded))}, "user"};
    next.surface = session::AppendOp();
    ASSERT_TRUE(project_.Append(id, next).ok());
    ASSERT_EQ(LoadAndCheck(id), loaded + 1);
    acknowledged = loaded + 1;

    // Every third round also leaves the start of a record behind, as a kill
    // inside a write would.
    if (round % 3 == 2) {
      ASSERT_TRUE(platform::AppendSync(path, "{\"seq\":99,\"type\":\"user/mess", 0600).ok());
    }
  }
  RecordProperty("torn_after_kill", torn_after_kill);
}

TEST_F(CrashTest, LogCutAtEveryByteLength) {
  Log log = FixedLog();
  std::vector<Event> events;
  events.push_back(MustAppend(log, session::kUserMessage, UserText("h\xC3\xA9llo")));
  events.push_back(
      MustAppend(log, session::kAssistantMessage,
                 session::Message{
                     "assistant", {session::ToolCall("c1", "bash", "{\"command\":\"ls\"}")}, ""}));
  events.push_back(
      MustAppend(log, session::kToolResult,
                 session::Message{"tool", {session::ToolResult("c1", "a\nb", true)}, "tool:bash"}));
  ASSERT_TRUE(project_.Append("full", events).ok());
  const std::string full = Read(project_.SessionPath("full"));
  ASSERT_TRUE(project_.Delete("full").ok());  // the listing below holds only the cut log
  Log extra_log = FixedLog();
  Event extra = MustAppend(extra_log, session::kUserMessage, UserText("after the cut"));
  const std::string extra_line = session::EncodeEvent(extra) + "\n";

  const std::string path = project_.SessionPath("cut");
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    std::string prefix = full.substr(0, cut);
    int64_t complete = std::count(prefix.begin(), prefix.end(), '\n');
    Write(path, prefix);
    platform::Result<Log> loaded = project_.Load("cut");
    ASSERT_TRUE(loaded.ok()) << "cut " << cut << ": " << loaded.error().text();
    ASSERT_EQ(loaded->Len(), complete) << "cut " << cut;
    for (int64_t i = 0; i < complete; ++i) {
      ASSERT_EQ(loaded->Events()[i].payload, events[i].payload) << "cut " << cut;
    }
    platform::Result<std::vector<Info>> list = project_.Sessions();
    ASSERT_TRUE(list.ok());
    for (const Info& info : *list) {
      if (info.id == "cut") {
        ASSERT_EQ(info.events, complete) << "cut " << cut;
      }
    }

    // An append after the cut keeps every complete line as it was.
    ASSERT_TRUE(project_.Append("cut", extra).ok());
    ASSERT_EQ(Read(path), full.substr(0, CompleteLength(prefix)) + extra_line) << "cut " << cut;
  }
}

TEST_F(CrashTest, ReviewLogCutAtEveryByteLength) {
  std::vector<std::string> lines;
  std::string full;
  for (int i = 0; i < 2; ++i) {
    Review r;
    r.turn_id = "turn-" + std::to_string(i);
    r.assistant_seq = i;
    r.status = "completed";
    r.warnings = {"w\n"};
    full += EncodeReview(r) + "\n";
  }
  Review extra;
  extra.turn_id = "extra";
  const std::string path = project_.ReviewPath("cut");
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    std::string prefix = full.substr(0, cut);
    size_t complete = std::count(prefix.begin(), prefix.end(), '\n');
    Write(path, prefix);
    platform::Result<std::vector<Review>> reviews = project_.Reviews("cut");
    ASSERT_TRUE(reviews.ok()) << reviews.error().text();
    ASSERT_EQ(reviews->size(), complete) << "cut " << cut;
    ASSERT_TRUE(project_.AppendReview("cut", extra).ok());
    ASSERT_EQ(Read(path), full.substr(0, CompleteLength(prefix)) + EncodeReview(extra) + "\n");
  }
}

}  // namespace
}  // namespace store
