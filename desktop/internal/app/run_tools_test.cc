// The turn's tools as the runner wires them: what a result too long for the
// session file becomes, and what a path holding a NUL byte reaches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "desktop/internal/app/runner.h"
#include "internal/agent/agent_testing.h"
#include "internal/agent/text.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace app {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

llm::FakeReply ToolCalls(const std::vector<agent::fakes::FakeCall>& calls) {
  return llm::FakeReply::Json(agent::fakes::ReplyBody("", calls));
}
llm::FakeReply FinalReply(const std::string& text) {
  return llm::FakeReply::Json(llm::ChatReply(text, 10, 2));
}

std::string ObjectOf(std::initializer_list<std::pair<std::string, std::string>> fields) {
  platform::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : fields) w.Key(key).String(value);
  w.EndObject();
  return w.Take();
}

// The texts of the "tool/result" events of a stored conversation.
std::vector<std::string> StoredResults(const session::Log& log) {
  std::vector<std::string> out;
  for (const session::Event& event : log.Events()) {
    const session::Message* m = event.payload.message();
    if (m == nullptr) continue;
    for (const session::Block& b : m->content) {
      if (b.type == session::kBlockToolResult) out.push_back(b.text);
    }
  }
  return out;
}

// A grep over a minified bundle gives a result far longer than the store's
// longest line once escaped; the turn goes on, and the conversation keeps
// the first 1 MiB of it with the marker and reads back whole.
TEST_F(RunnerTest, APlainTurnCutsAToolResultTooLongForItsSessionFile) {
  GrantAll();
  // Control characters take six bytes each in JSON: 3 MB of them would be
  // 18 MB in the session file.
  const std::string line = "needle" + std::string(3'000'000, '\x01');
  ASSERT_TRUE(platform::WriteFile(Path("bundle.min.js"), line + "\n", 0644).ok());
  gateway_.Enqueue(ToolCalls({{"g1", "grep", ObjectOf({{"pattern", "needle"}})}}));
  gateway_.Enqueue(FinalReply("Found it in the bundle."));

  platform::Result<api::TurnResult> result = RunTurn(Request("find the needle"));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->error, "");
  EXPECT_FALSE(result->stopped);
  EXPECT_EQ(result->text, "Found it in the bundle.");
  EXPECT_EQ(gateway_.RequestCount(), 2u);

  const std::string whole = "bundle.min.js:1:" + line;
  const std::string want = whole.substr(0, 1048576) + "\n" + agent::kTruncatedMarker;
  // Reopened through the store's own reader.
  platform::Result<session::Log> stored = ProjectOf().Load("s1");
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  std::vector<std::string> results = StoredResults(*stored);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].size(), want.size());
  EXPECT_TRUE(results[0] == want);
  // The model saw the same cut result, and the turn finished.
  std::string sent = gateway_.Requests()[1].JsonBody()["messages"].dump();
  EXPECT_THAT(sent, HasSubstr(agent::kTruncatedMarker));
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[1].status, "completed");

  // The next turn reads the conversation back and goes on from it.
  gateway_.Enqueue(FinalReply("Still there."));
  platform::Result<api::TurnResult> next = RunTurn(Request("and now?"));
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->error, "");
  EXPECT_EQ(next->text, "Still there.");
  EXPECT_THAT(gateway_.LastRequest().JsonBody()["messages"].dump(),
              HasSubstr(agent::kTruncatedMarker));
}

class NulPathTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    sibling_ = dir_ + "/sibling";
    ASSERT_TRUE(platform::MakeDirs(sibling_, 0700).ok());
    ASSERT_TRUE(platform::WriteFile(sibling_ + "/.env", "API_TOKEN=sibling-secret\n", 0600).ok());
    ASSERT_TRUE(platform::WriteFile(Path("notes.txt"), "token notes\n", 0644).ok());
  }

  // Nothing of the sibling project reached the conversation or the review,
  // and nothing of it changed.
  void ExpectSiblingUntouched(const std::string& session) {
    EXPECT_THAT(*platform::ReadFile(SessionFile(session)), Not(HasSubstr("sibling-secret")));
    EXPECT_THAT(*platform::ReadFile(ReviewFile(session)), Not(HasSubstr("sibling-secret")));
    for (const llm::RecordedRequest& r : gateway_.Requests()) {
      EXPECT_THAT(r.body, Not(HasSubstr("sibling-secret")));
    }
    EXPECT_EQ(platform::ReadFile(sibling_ + "/.env").value_or(""), "API_TOKEN=sibling-secret\n");
    EXPECT_EQ(platform::ListDir(sibling_).value_or({}), std::vector<std::string>{".env"});
    EXPECT_FALSE(platform::FileExists(dir_ + "/new.txt"));
  }

  std::string sibling_;
};

// A plan-mode turn lets a read-only tool run without asking; a grep whose
// path is "..\0" is refused by the tool as outside the workspace instead of
// searching the folder above it.
TEST_F(NulPathTest, APlanModeGrepIsRefusedWithoutAQuestion) {
  const std::string up(std::string("..") + '\0');
  gateway_.Enqueue(ToolCalls({{"g1", "grep", ObjectOf({{"pattern", "TOKEN"}, {"path", up}})}}));
  gateway_.Enqueue(FinalReply("Nothing found."));
  api::TurnRequest request = Request("look for tokens");
  request.plan_mode = true;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->error, "");
  EXPECT_THAT(sink_->lines(), Not(Contains(HasSubstr("approval"))));
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.size(), 2u);
  ASSERT_EQ(reviews[1].tools.size(), 1u);
  EXPECT_TRUE(reviews[1].tools[0].is_error);
  EXPECT_EQ(reviews[1].tools[0].output, "grep: tools: \"..\\x00\" is outside the workspace");
  ExpectSiblingUntouched("s1");
}

// Every tool of a turn's registry, each given a NUL byte where a path or a
// command goes, with every question answered yes: nothing outside the
// workspace is read or written. The task tool's child calls through the
// same registry.
TEST_F(NulPathTest, NoToolOfTheTurnReachesOutside) {
  GrantAll();
  const std::string nul(1, '\0');
  const std::string up = ".." + nul;
  auto outside = [](const std::string& tool, const std::string& path) {
    return tool + ": tools: " + platform::Quote(path) + " is outside the workspace";
  };
  struct Row {
    std::string tool;
    std::string args;
    std::string want;  // the result's text
    bool error;
  };
  const std::vector<Row> rows = {
      {"bash", ObjectOf({{"command", "grep -r TOKEN " + up + "; echo x > ../new.txt"}}),
       "bash: could not run the command: start /bin/bash: invalid argument", true},
      {"edit", ObjectOf({{"path", up + "/sibling/.env"}, {"old", "sibling"}, {"new", "x"}}),
       outside("edit", up + "/sibling/.env"), true},
      {"glob", ObjectOf({{"pattern", up + "/sibling/*"}}),
       "No files match " + platform::Quote(up + "/sibling/*") + ".", false},
      {"grep", ObjectOf({{"pattern", "TOKEN"}, {"path", up}}), outside("grep", up), true},
      {"read", ObjectOf({{"path", up + "/sibling/.env"}}), outside("read", up + "/sibling/.env"),
       true},
      {"task", ObjectOf({{"description", "find tokens"}, {"prompt", "grep " + up}}),
       "child found nothing\n\n[subagent: 2 step(s), 1 tool call(s), cache hit 0%]", false},
      {"webfetch", ObjectOf({{"url", "http://127.0.0.1" + nul + ".example/"}}),
       "webfetch: invalid url: parse \"http://127.0.0.1\\x00.example/\": net/url: invalid "
       "control character in URL",
       true},
      {"write", ObjectOf({{"path", up + "/new.txt"}, {"content", "x"}}),
       outside("write", up + "/new.txt"), true},
  };
  std::vector<agent::fakes::FakeCall> calls;
  for (const Row& row : rows) calls.push_back({"call-" + row.tool, row.tool, row.args});
  gateway_.Enqueue(ToolCalls(calls));
  // The task tool's child: one grep of its own, then its answer.
  gateway_.Enqueue(
      ToolCalls({{"child-grep", "grep", ObjectOf({{"pattern", "TOKEN"}, {"path", up}})}}));
  gateway_.Enqueue(FinalReply("child found nothing"));
  gateway_.Enqueue(FinalReply("Done looking."));

  platform::Result<api::TurnResult> result = RunTurn(Request("look around"));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->error, "");
  EXPECT_EQ(result->text, "Done looking.");

  // A row for every tool the turn offers.
  std::vector<std::string> offered, covered;
  const platform::Json first = gateway_.Requests()[0].JsonBody();
  for (const auto& tool : first["tools"]) {
    offered.push_back(tool["function"]["name"]);
  }
  for (const Row& row : rows) covered.push_back(row.tool);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, covered);

  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.size(), 2u);
  ASSERT_EQ(reviews[1].tools.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const store::ReviewTool& got = reviews[1].tools[i];
    SCOPED_TRACE(row.tool);
    EXPECT_EQ(got.name, row.tool);
    EXPECT_EQ(got.output, row.want);
    EXPECT_EQ(got.is_error, row.error);
  }
  // The child's own grep was refused the same way.
  std::string child_request = gateway_.Requests()[2].body;
  EXPECT_THAT(child_request, HasSubstr("is outside the workspace"));
  ExpectSiblingUntouched("s1");
}

}  // namespace
}  // namespace app
