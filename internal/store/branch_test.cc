#include "internal/store/branch.h"

#include <gtest/gtest.h>

#include "internal/store/project.h"
#include "internal/store/test_util.h"
#include "platform/files.h"
#include "platform/time.h"
#include "re2/re2.h"

namespace store {
namespace {

using session::Event;
using session::Log;
using session::Message;

class BranchTest : public TempRootTest {
 protected:
  std::string ProjectDir() { return root_ + "/root/projects/" + project_.id(); }

  // system 0, user 1, assistant 2 calling two tools, results 3 and 4,
  // assistant 5.
  void WriteConversation(const std::string& id) {
    Log log = FixedLog();
    std::vector<Event> events;
    events.push_back(
        MustAppend(log, session::kSystemMessage, Message{"system", {session::Text("sys")}, ""}));
    events.push_back(MustAppend(log, session::kUserMessage, UserText("do it")));
    events.push_back(
        MustAppend(log, session::kAssistantMessage,
                   Message{"assistant",
                           {session::Text("calling"), session::ToolCall("c1", "read", "{}"),
                            session::ToolCall("c2", "read", "{}")},
                           ""}));
    events.push_back(
        MustAppend(log, session::kToolResult,
                   Message{"tool", {session::ToolResult("c1", "one", false)}, "tool:read"}));
    events.push_back(
        MustAppend(log, session::kToolResult,
                   Message{"tool", {session::ToolResult("c2", "two", false)}, "tool:read"}));
    events.push_back(MustAppend(log, session::kAssistantMessage,
                                Message{"assistant", {session::Text("done")}, ""}));
    ASSERT_TRUE(project_.Append(id, events).ok());
  }

  std::vector<std::string> Types(const std::string& id) {
    platform::Result<Log> log = project_.Load(id);
    EXPECT_TRUE(log.ok()) << log.error().text();
    std::vector<std::string> out;
    if (log.ok()) {
      for (const Event& e : log->Events()) out.push_back(e.type);
    }
    return out;
  }
};

TEST_F(BranchTest, EndsAtACompleteBoundary) {
  WriteConversation("src");
  const std::vector<std::string> all = {"system/message", "user/message", "assistant/message",
                                        "tool/result",    "tool/result",  "assistant/message"};
  struct Case {
    int64_t at;
    int64_t boundary;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 4}, {5, 5}};
  for (const Case& c : cases) {
    platform::Result<std::string> id = project_.Branch("src", c.at);
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_TRUE(RE2::FullMatch(*id, "branch-[0-9a-f]{16}")) << *id;
    EXPECT_EQ(Types(*id), std::vector<std::string>(all.begin(), all.begin() + c.boundary + 1))
        << "at " << c.at;
    std::optional<Origin> origin = project_.BranchOrigin(*id);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->session_id, "src");
    EXPECT_EQ(origin->at_seq, c.boundary) << "at " << c.at;
  }
}

TEST(LastCompleteBoundaryTest, Walk) {
  Log log = FixedLog();
  Message calls{"assistant", {session::ToolCall("c", "t", "{}")}, ""};
  Message result{"tool", {session::ToolResult("c", "r", false)}, "tool:t"};
  MustAppend(log, session::kAssistantMessage, calls);               // 0: calls, result next
  MustAppend(log, session::kToolResult, result);                    // 1
  MustAppend(log, "note", platform::Json::object(), std::nullopt);  // 2: not a message
  MustAppend(log, session::kAssistantMessage, calls);               // 3: calls, note next
  MustAppend(log, "note", platform::Json::object(), std::nullopt);  // 4
  MustAppend(log, session::kAssistantMessage, calls);               // 5: calls, result next
  MustAppend(log, session::kToolResult, result);                    // 6
  MustAppend(log, session::kAssistantMessage, calls);               // 7: last event
  const std::vector<Event>& ev = log.Events();
  EXPECT_EQ(LastCompleteBoundary(ev, 0), 0);  // no boundary before it: the given number
  EXPECT_EQ(LastCompleteBoundary(ev, 1), 1);
  EXPECT_EQ(LastCompleteBoundary(ev, 2), 2);
  EXPECT_EQ(LastCompleteBoundary(ev, 3), 3);
  EXPECT_EQ(LastCompleteBoundary(ev, 5), 4);
  EXPECT_EQ(LastCompleteBoundary(ev, 7), 7);
}

TEST_F(BranchTest, OriginFileByteForByte) {
  WriteConversation("src");
  platform::SysTime before = platform::Now();
  platform::Result<std::string> id = project_.BranchAs("src", 2, "branch-0011223344556677");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, "branch-0011223344556677");
  std::string path = ProjectDir() + "/branch-0011223344556677.branch.json";
  std::string text = Read(path);
  std::optional<Origin> origin = project_.BranchOrigin(*id);
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(text, "{\n  \"session_id\": \"src\",\n  \"at_seq\": 1,\n  \"at\": \"" + origin->at +
                      "\"\n}\n");
  EXPECT_TRUE(RE2::FullMatch(origin->at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << origin->at;
  platform::Result<platform::SysTime> at = platform::ParseRFC3339(origin->at);
  ASSERT_TRUE(at.ok());
  EXPECT_GE(*at, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_EQ(Mode(path), 0600u);

  // A branch of a branch names the first branch as its source.
  platform::Result<std::string> second = project_.Branch(*id, 1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(project_.BranchOrigin(*second)->session_id, "branch-0011223344556677");
}

TEST_F(BranchTest, CopiesTheLatestReviewsOfCopiedTurns) {
  WriteConversation("src");
  auto review = [](std::string turn, int64_t seq, std::string status) {
    Review r;
    r.turn_id = std::move(turn);
    r.assistant_seq = seq;
    r.status = std::move(status);
    return r;
  };
  for (const Review& r :
       {review("t1", -1, "running"), review("t1", 2, "paused"), review("t1", 2, "completed"),
        review("t2", 5, "completed"), review("t3", -1, "running")}) {
    ASSERT_TRUE(project_.AppendReview("src", r).ok());
  }
  platform::Result<std::string> id = project_.Branch("src", 4);
  ASSERT_TRUE(id.ok());
  std::string expected = EncodeReview(review("t1", 2, "completed")) + "\n";
  EXPECT_EQ(Read(ProjectDir() + "/sessions/" + *id + ".review.jsonl"), expected);

  // The copied events carry the source's load time and no sources.
  std::string log = Read(ProjectDir() + "/sessions/" + *id + ".jsonl");
  EXPECT_EQ(log.find("\"sources\""), std::string::npos);
  EXPECT_EQ(log.find("1700000000123"), std::string::npos);
}

TEST_F(BranchTest, Errors) {
  platform::Result<std::string> missing = project_.Branch("nothing", 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().text().rfind("store: opening ", 0), 0u);

  Write(ProjectDir() + "/sessions/empty.jsonl", "");
  platform::Result<std::string> empty = project_.Branch("empty", 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "store: session empty has no events to branch from");

  WriteConversation("src");
  for (int64_t at : {int64_t{6}, int64_t{-1}}) {
    platform::Result<std::string> bad = project_.Branch("src", at);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "store: no event " + std::to_string(at) + " in session src");
  }
  EXPECT_EQ(platform::ListDir(ProjectDir() + "/sessions")->size(), 2u);  // nothing was made
}

TEST(NewBranchIDTest, FromTheRandomSourceOrTheClock) {
  EXPECT_EQ(NewBranchID([](size_t n) { return std::string(n, '\xab'); }),
            "branch-abababababababab");
  EXPECT_TRUE(RE2::FullMatch(NewBranchID(), "branch-[0-9a-f]{16}"));

  const RandomSource failing = [](size_t) { return std::nullopt; };
  const RandomSource short_read = [](size_t n) { return std::string(n - 1, 'x'); };
  for (const RandomSource& source : {failing, short_read, RandomSource()}) {
    const int64_t before = platform::NowUnixNanos();
    const std::string id = NewBranchID(source);
    const int64_t after = platform::NowUnixNanos();
    int64_t nanos = 0;
    ASSERT_TRUE(RE2::FullMatch(id, "branch-([0-9]+)", &nanos)) << id;
    EXPECT_GE(nanos, before);
    EXPECT_LE(nanos, after);
  }
}

TEST_F(BranchTest, ClockIdWhenTheRandomSourceFails) {
  WriteConversation("src");
  project_.SetRandomSource([](size_t) { return std::nullopt; });
  platform::Result<std::string> id = project_.Branch("src", 5);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_TRUE(RE2::FullMatch(*id, "branch-[0-9]+")) << *id;
  EXPECT_EQ(Types(*id).size(), 6u);
  ASSERT_TRUE(project_.BranchOrigin(*id).has_value());
  EXPECT_EQ(project_.BranchOrigin(*id)->session_id, "src");
}

TEST_F(BranchTest, IdDrawnOnlyAfterTheChecks) {
  int draws = 0;
  project_.SetRandomSource([&draws](size_t n) {
    ++draws;
    return std::string(n, '\x01');
  });
  WriteConversation("src");
  Write(ProjectDir() + "/sessions/empty.jsonl", "");
  EXPECT_FALSE(project_.Branch("nothing", 0).ok());
  EXPECT_FALSE(project_.Branch("empty", 0).ok());
  EXPECT_FALSE(project_.Branch("src", 6).ok());
  EXPECT_FALSE(project_.Branch("src", -1).ok());
  EXPECT_EQ(draws, 0);
  platform::Result<std::string> id = project_.Branch("src", 1);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, "branch-0101010101010101");
  EXPECT_EQ(draws, 1);
}

TEST_F(BranchTest, OriginWriteFailureDoesNotFailTheBranch) {
  WriteConversation("src");
  // A folder stands where the origin file should go.
  ASSERT_TRUE(platform::MakeDirs(ProjectDir() + "/branch-x.branch.json/inside", 0700).ok());
  platform::Result<std::string> id = project_.BranchAs("src", 5, "branch-x");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(Types(*id).size(), 6u);
  EXPECT_FALSE(project_.BranchOrigin(*id).has_value());
}

TEST_F(BranchTest, BranchOriginStaysInTheProjectFolder) {
  // An id that tries to climb out of the project folder is mapped like a
  // session id, so it names a file inside it.
  Write(root_ + "/root/projects/evil.branch.json",
        "{\"session_id\":\"x\",\"at_seq\":1,\"at\":\"2025-01-01T00:00:00Z\"}\n");
  EXPECT_FALSE(project_.BranchOrigin("../evil").has_value());
  Write(ProjectDir() + "/---evil.branch.json",
        "{\"session_id\":\"y\",\"at_seq\":2,\"at\":\"2025-01-01T00:00:00Z\"}\n");
  std::optional<Origin> mapped = project_.BranchOrigin("../evil");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(*mapped, (Origin{"y", 2, "2025-01-01T00:00:00Z"}));

  Write(ProjectDir() + "/broken.branch.json", "{\"at_seq\":\"1\"}");
  EXPECT_FALSE(project_.BranchOrigin("broken").has_value());
  EXPECT_FALSE(project_.BranchOrigin("absent").has_value());
}

}  // namespace
}  // namespace store
