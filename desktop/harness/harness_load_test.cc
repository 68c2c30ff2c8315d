// Load and faults through the harness program with the real turn runner: many
// turns at once, a gateway that dies in the middle of a stream, and a page
// that leaves while a turn waits for its approval. Every loop is bounded and
// runs on loopback only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/harness/harness_testing.h"
#include "internal/llm/fake_gateway.h"
#include "internal/store/store.h"
#include "platform/files.h"

namespace harness {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class HarnessLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("harness-load-");
    ASSERT_TRUE(dir.ok());
    store_ = *dir;
    workspace_ = store_ + "/ws";
    ASSERT_TRUE(platform::MakeDirs(workspace_, 0700).ok());
  }
  void TearDown() override { (void)platform::RemoveAll(store_ + "/"); }

  // Starts the harness with the real runner on `gateway_url`.
  int StartHarness(const std::string& gateway_url) {
    if (!child_.Start({"--listen", "127.0.0.1:0"}, store_,
                      {"GORVANE_BASE_URL=" + gateway_url, "GORVANE_MODEL=load-model"})) {
      return -1;
    }
    std::string line = child_.ReadLine(seconds(30));
    char* end = nullptr;
    long port = std::strtol(line.c_str(), &end, 10);
    if (line.empty() || *end != '\0' || port <= 0 || port > 65535) return -1;
    port_ = static_cast<int>(port);
    return port_;
  }

  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  std::string TurnHead() const {
    return "POST /api/turns HTTP/1.1\r\n" + Host() + "Content-Type: application/json\r\n";
  }

  std::string TurnBody(const std::string& session_id, const std::string& prompt,
                       const std::string& mode = "") const {
    nlohmann::json body = {
        {"prompt", prompt}, {"workspace", workspace_}, {"sessionId", session_id}};
    if (!mode.empty()) body["mode"] = mode;
    return body.dump();
  }

  // A whole turn over its own connection, decoded into frames.
  testing::AssertionResult RunTurn(const std::string& body, std::vector<Frame>* frames) {
    std::string answer = Exchange(port_, TurnHead(), body);
    std::string stream;
    if (!answer.starts_with("HTTP/1.1 200")) return testing::AssertionFailure() << answer;
    if (!DecodeChunked(answer, &stream)) return testing::AssertionFailure() << "chunks: " << answer;
    if (!ParseFrames(stream, frames)) return testing::AssertionFailure() << "frames: " << stream;
    return testing::AssertionSuccess();
  }

  std::string store_;
  std::string workspace_;
  Child child_;
  int port_ = -1;
};

// The text deltas of a turn joined, and its "done" frame's data.
struct Streamed {
  std::string deltas;
  nlohmann::json done;
  bool ordered = true;  // nothing after "done"; "started" first
};

Streamed Collect(const std::vector<Frame>& frames) {
  Streamed out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (i == 0 && f.event != "started") out.ordered = false;
    if (!out.done.is_null()) out.ordered = false;
    nlohmann::json data = nlohmann::json::parse(f.data, nullptr, false);
    if (data.is_discarded()) {
      out.ordered = false;
      continue;
    }
    if (f.event == "delta") out.deltas += data.value("text", "");
    if (f.event == "done") out.done = data;
  }
  return out;
}

// The number of the turn a gateway request belongs to: its prompt is
// "load <n>".
int TurnOf(const llm::RecordedRequest& request) {
  size_t at = request.body.find("load ");
  return at == std::string::npos ? -1 : std::atoi(request.body.c_str() + at + 5);
}

std::string Piece(int turn, int index) {
  return std::to_string(turn) + "." + std::to_string(index) + " ";
}

TEST_F(HarnessLoadTest, TwentyTurnsStreamAtOnceEachWholeAndInOrder) {
  constexpr int kTurns = 20;
  constexpr int kPieces = 40;
  llm::FakeGateway gateway;
  // Each answer holds its first delta until the test lets it go, which it
  // does only once all twenty requests are in: the turns are in flight
  // together, not one after another.
  gateway.SetHandler([](const llm::RecordedRequest& request) {
    int turn = TurnOf(request);
    llm::FakeReply reply = llm::FakeReply::Events({});
    reply.pieces.clear();
    for (int i = 0; i < kPieces; ++i) {
      llm::FakePiece piece;
      piece.data = llm::SseData(llm::ContentDelta(Piece(turn, i)));
      piece.wait_for_release = i == 0;
      if (i > 0 && i % 10 == 0) piece.delay = milliseconds(5);
      reply.pieces.push_back(std::move(piece));
    }
    llm::FakePiece finish;
    finish.data = llm::SseData(llm::FinishDelta("stop")) + std::string(llm::kSseDone);
    reply.pieces.push_back(std::move(finish));
    return reply;
  });
  ASSERT_GT(StartHarness(gateway.url()), 0);

  std::vector<std::vector<Frame>> frames(kTurns);
  std::vector<std::string> failures(kTurns);
  std::vector<std::thread> clients;
  for (int t = 0; t < kTurns; ++t) {
    clients.emplace_back([&, t] {
      testing::AssertionResult ran =
          RunTurn(TurnBody("load-" + std::to_string(t), "load " + std::to_string(t)), &frames[t]);
      if (!ran) failures[t] = ran.message();
    });
  }
  const bool together = gateway.WaitForRequests(kTurns, seconds(60));
  gateway.Release(kTurns);
  for (std::thread& c : clients) c.join();
  ASSERT_TRUE(together) << gateway.RequestCount() << " turns reached the gateway together";

  for (int t = 0; t < kTurns; ++t) {
    SCOPED_TRACE("turn " + std::to_string(t));
    EXPECT_EQ(failures[t], "");
    std::string expected;
    for (int i = 0; i < kPieces; ++i) expected += Piece(t, i);
    Streamed got = Collect(frames[t]);
    EXPECT_TRUE(got.ordered);
    EXPECT_EQ(got.deltas, expected);
    EXPECT_EQ(got.done.value("text", ""), expected);
    EXPECT_EQ(got.done.value("stopped", true), false);
  }
  for (int t = 0; t < kTurns; ++t) EXPECT_EQ(child_.ReadLine(seconds(30)), "runner returned: ok");
}

TEST_F(HarnessLoadTest, AGatewayKilledMidStreamEndsTheTurnAndTheNextOneWorks) {
  auto gateway = std::make_unique<llm::FakeGateway>();
  const int gateway_port = gateway->port();
  const std::string gateway_url = gateway->url();
  llm::FakeReply cut = llm::FakeReply::Events({});
  cut.pieces.clear();
  for (const char* text : {"partial ", "answer "}) {
    llm::FakePiece piece;
    piece.data = llm::SseData(llm::ContentDelta(text));
    cut.pieces.push_back(std::move(piece));
  }
  cut.hold_open = true;  // the gateway dies before it ends the answer
  gateway->Enqueue(std::move(cut));
  ASSERT_GT(StartHarness(gateway_url), 0);

  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  std::string body = TurnBody("dies", "load 1");
  ASSERT_TRUE(SendAll(fd, TurnHead() + "Content-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body));
  std::string read;
  ASSERT_TRUE(ReadInto(fd, &read, "answer ", seconds(30))) << read;
  gateway.reset();  // killed: the open stream is cut, new connections refused
  // The agent retries three times (0.5, 1 and 2 s apart) before it gives up.
  read += ReadUntil(fd, "", seconds(60));
  close(fd);
  std::string stream;
  ASSERT_TRUE(DecodeChunked(read, &stream)) << read;
  std::vector<Frame> frames;
  ASSERT_TRUE(ParseFrames(stream, &frames)) << stream;
  Streamed got = Collect(frames);
  EXPECT_TRUE(got.ordered) << stream;
  ASSERT_TRUE(got.done.is_object()) << stream;
  EXPECT_EQ(got.done.value("stopped", false), true) << stream;
  EXPECT_NE(got.done.value("error", ""), "") << stream;
  EXPECT_EQ(child_.ReadLine(seconds(30)), "runner returned: ok");

  // The session's file holds the user's message: nothing appended was lost.
  platform::Result<store::Store> opened = store::Store::Open(store_);
  ASSERT_TRUE(opened.ok());
  platform::Result<store::Project> project = opened->Project(workspace_);
  ASSERT_TRUE(project.ok());
  platform::Result<std::string> events = platform::ReadFile(project->SessionPath("dies"));
  ASSERT_TRUE(events.ok()) << events.error().text();
  EXPECT_NE(events->find("load 1"), std::string::npos) << *events;
  EXPECT_EQ(events->back(), '\n');

  // A gateway back at the same address: the next turn of the same
  // conversation works.
  llm::FakeGateway again(gateway_port);
  again.Enqueue(llm::FakeReply::Events({llm::ContentDelta("back"), llm::FinishDelta("stop")}));
  std::vector<Frame> next;
  ASSERT_TRUE(RunTurn(TurnBody("dies", "load 2"), &next));
  Streamed second = Collect(next);
  EXPECT_EQ(second.deltas, "back");
  EXPECT_EQ(second.done.value("stopped", true), false);
  EXPECT_EQ(child_.ReadLine(seconds(30)), "runner returned: ok");
  EXPECT_EQ(child_.Terminate(), 0);
}

TEST_F(HarnessLoadTest, APageLeavingWhileATurnWaitsForApprovalEndsTheTurn) {
  llm::FakeGateway gateway;
  gateway.Enqueue(llm::FakeReply::Events(
      {llm::ToolCallDelta(0, "call-1", "bash", "{\"command\":\"touch made-by-turn\"}"),
       llm::FinishDelta("tool_calls")}));
  ASSERT_GT(StartHarness(gateway.url()), 0);

  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  std::string body = TurnBody("asks", "load 1");
  ASSERT_TRUE(SendAll(
      fd, TurnHead() + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string read;
  ASSERT_TRUE(ReadInto(fd, &read, "event: approval\n", seconds(30))) << read;
  close(fd);  // the page leaves without answering
  EXPECT_EQ(child_.ReadLine(seconds(30)), "runner returned: ok");
  EXPECT_FALSE(platform::FileExists(workspace_ + "/made-by-turn"));

  // Nothing of the turn is left: the conversation takes a new turn at once.
  gateway.Enqueue(llm::FakeReply::Events({llm::ContentDelta("fine"), llm::FinishDelta("stop")}));
  std::vector<Frame> next;
  ASSERT_TRUE(RunTurn(TurnBody("asks", "load 2"), &next));
  EXPECT_EQ(Collect(next).deltas, "fine");
  EXPECT_EQ(child_.ReadLine(seconds(30)), "runner returned: ok");
  EXPECT_EQ(child_.Terminate(), 0);
}

}  // namespace
}  // namespace harness
