/*
 * Runs whole turns through the runner against a gateway that answers from a queue of prepared
 * replies, then checks what each turn leaves behind: the returned result, the session's events,
 * the review records, the lines the sink recorded and the files in the workspace. Replies are
 * queued before the turn that uses them, in the order they are to be given, since a tool call
 * makes the runner send a further request that takes the next one. Gateway, sink, store and runner
 * belong to the fixture, so request counts and review lines add up over the turns of one test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/app/review_records.h"
#include "desktop/internal/app/run_testing.h"
#include "desktop/internal/app/runner.h"
#include "internal/boundary/confinement.h"
#include "platform/files.h"

namespace app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A streamed final reply.
llm::FakeReply Streamed(const std::vector<std::string>& texts) {
  // Each text becomes a delta of its own, followed by the finish and the usage payload. {"Wrote ",
  // "the notes."} thus gives four payloads, which the sink shows as two delta lines and the result
  // joins into one text.
  std::vector<std::string> payloads;
  for (const std::string& text : texts) payloads.push_back(llm::ContentDelta(text));
  payloads.push_back(llm::FinishDelta("stop"));
  payloads.push_back(llm::UsagePayload(10, 2));
  return llm::FakeReply::Events(payloads);
}

// A reply that asks for one tool and is not streamed. The args are the tool's arguments as JSON
// text, and the id comes back as the call_id in the review. The tool's result goes to the model in
// another request, so a turn that carries on needs a further reply queued behind this one.
llm::FakeReply Call(const std::string& id, const std::string& name, const std::string& args) {
  return llm::FakeReply::Json(llm::ToolCallReply(id, name, args));
}

TEST_F(RunnerTest, OrdinaryTurnEndToEnd) {
  GrantAll();
  gateway_.Enqueue(Call("w1", "write", WriteArgs("notes.txt", "alpha\nbeta\n")));
  gateway_.Enqueue(Streamed({"Wrote ", "the notes."}));

  platform::Result<api::TurnResult> result = RunTurn(Request("write notes"));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->text, "Wrote the notes.");
  // Steps count the requests to the model: one answered by the tool call, one by the final text.
  EXPECT_EQ(result->steps, 2);
  EXPECT_EQ(result->tool_calls, 1);
  EXPECT_FALSE(result->stopped);
  EXPECT_EQ(result->error, "");
  EXPECT_FALSE(result->pause.has_value());
  platform::Result<std::string> written = platform::ReadFile(Path("notes.txt"));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, "alpha\nbeta\n");

  // The position in this list is the event's sequence number, counted from 0: the prompt is 1 and
  // the final reply 4, the values first_seq and assistant_seq hold below. The summary cuts long
  // texts, so the system prompt shows only its first 20 characters.
  EXPECT_THAT(
      EventSummary("s1"),
      ElementsAre("system/message system You are a coding age", "user/message user write notes",
                  "assistant/message assistant call write", "tool/result tool result",
                  "assistant/message assistant Wrote the notes."));
  // The order is part of the check: approval is asked before the tool is shown, the diff follows
  // the tool, and a step is announced before its deltas.
  EXPECT_THAT(sink_->lines(), ElementsAre("step 0 100", "step 1 0", "approval write",
                                          "tool write " + WriteArgs("notes.txt", "alpha\nbeta\n"),
                                          "diff notes.txt +2 -0 2 lines", "step 2 0",
                                          "delta Wrote ", "delta the notes."));

  // The request carried the turn's settings.
  std::vector<llm::RecordedRequest> requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  platform::Json body = requests[0].JsonBody();
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["max_tokens"], 32768);
  std::vector<std::string> tools;
  for (const auto& tool : body["tools"]) tools.push_back(tool["function"]["name"]);
  EXPECT_THAT(tools,
              ElementsAre("read", "write", "edit", "glob", "grep", "bash", "webfetch", "task"));
  // Dumping the content to JSON text lets the substring checks work whether it is a plain string
  // or a list of parts.
  std::string system = body["messages"][0]["content"].dump();
  EXPECT_THAT(system, HasSubstr("Vidoririre RIV Ezov is disabled for this turn."));
  EXPECT_THAT(system, HasSubstr("Work in the workspace you are given."));

  std::vector<store::Review> reviews = ReviewLines("s1");
  // A turn stores two records under one turn_id: a running one at its start and a final one at its
  // end.
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0].status, "running");
  // No reply exists yet when the running record is written, which -1 stands for.
  EXPECT_EQ(reviews[0].assistant_seq, -1);
  // Both records name the turn's first event: its prompt, after the system
  // message.
  EXPECT_EQ(reviews[0].first_seq, 1);
  EXPECT_EQ(reviews[1].first_seq, 1);
  EXPECT_EQ(reviews[0].verification.status, "not_run");
  EXPECT_THAT(reviews[0].turn_id, HasSubstr("review-"));
  const store::Review& done = reviews[1];
  EXPECT_EQ(done.turn_id, reviews[0].turn_id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_FALSE(done.stopped);
  EXPECT_EQ(done.assistant_seq, 4);
  // The numbers fit the turn: two steps, one tool call, one changed file, two lines added and none
  // removed.
  EXPECT_EQ(done.summary, (store::ReviewSummary{2, 1, 1, 2, 0}));
  ASSERT_EQ(done.tools.size(), 1u);
  EXPECT_EQ(done.tools[0].call_id, "w1");
  EXPECT_EQ(done.tools[0].name, "write");
  EXPECT_FALSE(done.tools[0].is_error);
  ASSERT_EQ(done.diffs.size(), 1u);
  EXPECT_EQ(done.diffs[0].target, "notes.txt");
  EXPECT_EQ(done.diffs[0].lines,
            (std::vector<store::ReviewDiffLine>{{"add", "alpha"}, {"add", "beta"}}));
  EXPECT_EQ(done.verification.status, "not_configured");
}

// The system message is stored once, and each later turn adds only its prompt and its reply. The
// second request therefore carries four messages: system, "first", "one" and "second".
TEST_F(RunnerTest, SessionContinuesAndEmptySessionIsUnsessioned) {
  gateway_.Enqueue(Streamed({"one"}));
  gateway_.Enqueue(Streamed({"two"}));
  ASSERT_TRUE(RunTurn(Request("first")).ok());
  ASSERT_TRUE(RunTurn(Request("second")).ok());
  EXPECT_THAT(EventSummary("s1"),
              ElementsAre("system/message system You are a coding age", "user/message user first",
                          "assistant/message assistant one", "user/message user second",
                          "assistant/message assistant two"));
  // The second request carried the whole conversation.
  EXPECT_EQ(gateway_.LastRequest().JsonBody()["messages"].size(), 4u);

  gateway_.Enqueue(Streamed({"three"}));
  ASSERT_TRUE(RunTurn(Request("third", "")).ok());
  // An empty session id is stored under kUnsessioned and does not continue "s1": three events, a
  // system message, a prompt and a reply, show a conversation begun afresh.
  EXPECT_EQ(EventSummary(kUnsessioned).size(), 3u);
  EXPECT_EQ(ReviewLines(kUnsessioned).size(), 2u);
}

TEST_F(RunnerTest, Verification) {
  // Two things decide the status: whether the command is blank and whether the turn wrote a file.
  // A blank command, spaces included, gives not_configured even when nothing was written. A real
  // command runs only after a write, and otherwise the status is not_run.
  struct Case {
    std::string name;
    bool writes;
    std::string command;
    std::string status;
    std::string output;
    std::string warning;
  };
  std::vector<Case> cases = {
      {"passed", true, "echo fine", "passed", "fine", ""},
      {"failed", true, "echo broken; exit 1", "failed", "broken",
       std::string(kVerifyWarningPrefix) + "broken"},
      {"not configured after writing", true, "  ", "not_configured", "", ""},
      {"not run without writing", false, "echo fine", "not_run", "", ""},
      {"not configured without writing", false, "", "not_configured", "", ""},
  };
  GrantAll();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.verify = c.command;
    // The number changes the content from case to case, so a later write to f.txt never repeats
    // what the file already holds.
    if (c.writes) gateway_.Enqueue(Call("w", "write", WriteArgs("f.txt", std::to_string(n))));
    gateway_.Enqueue(Streamed({"ok"}));
    // A session per case keeps ReviewLines down to the two records of that case.
    std::string session = "v" + std::to_string(n++);
    platform::Result<api::TurnResult> result = RunTurn(Request("go", session));
    ASSERT_TRUE(result.ok()) << result.error().text();
    std::vector<store::Review> reviews = ReviewLines(session);
    ASSERT_EQ(reviews.size(), 2u);
    // A failing check does not fail the turn. It shows only in the verification and in a warning,
    // which result and record both carry.
    EXPECT_EQ(reviews[1].status, "completed");
    EXPECT_EQ(reviews[1].verification.status, c.status);
    EXPECT_EQ(reviews[1].verification.output, c.output);
    std::vector<std::string> warnings;
    if (!c.warning.empty()) warnings.push_back(c.warning);
    EXPECT_EQ(result->warnings, warnings);
    EXPECT_EQ(reviews[1].warnings, warnings);
  }
}

TEST_F(RunnerTest, QuotaPauseThenResumedByTheNextTurn) {
  gateway_.Enqueue(llm::FakeReply::Json(
      R"({"error":{"code":"insufficient_quota","window":"h5","resets_at":"2030-01-02T08:00:00Z"}})",
      429));
  platform::Result<api::TurnResult> paused = RunTurn(Request("big job"));
  ASSERT_TRUE(paused.ok()) << paused.error().text();
  // A request limit is not retried.
  EXPECT_EQ(gateway_.RequestCount(), 1u);
  EXPECT_TRUE(paused->stopped);
  EXPECT_THAT(paused->error, HasSubstr("insufficient_quota"));
  ASSERT_TRUE(paused->pause.has_value());
  // The window and the reset time are the ones from the error body of the 429 reply.
  EXPECT_EQ(*paused->pause,
            (store::QuotaPause{"request_limit", "h5", "2030-01-02T08:00:00Z", false, false}));
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.size(), 2u);
  store::Review pause_record = reviews[1];
  EXPECT_EQ(pause_record.status, "paused");
  EXPECT_TRUE(pause_record.recoverable);
  EXPECT_TRUE(pause_record.stopped);
  EXPECT_EQ(pause_record.error, paused->error);
  EXPECT_EQ(pause_record.pause, paused->pause);

  gateway_.Enqueue(Streamed({"resumed"}));
  platform::Result<api::TurnResult> next = RunTurn(Request("go on"));
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->pause.has_value());
  reviews = ReviewLines("s1");
  // Five records: running and paused from the first turn, then resumed, running and completed. The
  // pause is marked resumed before the new turn's own running record is written.
  ASSERT_EQ(reviews.size(), 5u);
  store::Review resumed = pause_record;
  resumed.status = "resumed";
  resumed.recoverable = false;
  // The resumed record repeats the paused one with only status and recoverable changed, so its
  // turn_id, error and pause must still be those of the first turn.
  EXPECT_EQ(reviews[2], resumed);
  EXPECT_EQ(reviews[3].status, "running");
  EXPECT_EQ(reviews[4].status, "completed");

  // A third turn finds no pause left to resume.
  gateway_.Enqueue(Streamed({"again"}));
  ASSERT_TRUE(RunTurn(Request("again")).ok());
  EXPECT_EQ(ReviewLines("s1").size(), 7u);
}

TEST_F(RunnerTest, InterruptedTurn) {
  // The stream sends one delta, has no finish payload and is held open, so the reply cannot
  // complete by itself and the turn is still running when it is cancelled.
  llm::FakeReply held =
      llm::FakeReply::Events({llm::ContentDelta("thinking")}, std::chrono::milliseconds(0), false);
  held.hold_open = true;
  gateway_.Enqueue(held);
  runner_.verify = "echo fine";
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  api::TurnRequest request = Request("long job");
  // The turn needs its own thread, as this one has to cancel it midway. The context is copied by
  // an explicit capture because ctx is a structured binding, which a default capture cannot take
  // before C++20.
  auto running =
      std::async(std::launch::async, [&, ctx = ctx] { return runner_.Run(ctx, request, sink_); });
  ASSERT_TRUE(gateway_.WaitForRequests(1, std::chrono::seconds(20)));
  // Stopped once the reply has begun to show.
  auto shown = [&] {
    std::vector<std::string> lines = sink_->lines();
    return std::find(lines.begin(), lines.end(), "delta thinking") != lines.end();
  };
  // Polls for at most 2000 times 10 ms, about 20 seconds. Cancelling before the delta is shown
  // could leave partial_reply empty.
  for (int i = 0; i < 2000 && !shown(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(shown());
  cancel();
  // Waits until Run has returned, so the final record is stored before it is read. A cancelled
  // turn is a successful result marked stopped, with no error text.
  platform::Result<api::TurnResult> result = running.get();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(result->stopped);
  EXPECT_EQ(result->error, "");
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[1].status, "interrupted");
  EXPECT_TRUE(reviews[1].stopped);
  EXPECT_EQ(reviews[1].error, "");
  EXPECT_EQ(reviews[1].verification.status, "not_run");
  // The cut reply is kept with the record, never as a message of the log.
  EXPECT_EQ(reviews[1].partial_reply, "thinking");
  EXPECT_EQ(reviews[0].partial_reply, "");
}

TEST_F(RunnerTest, AnEditOfAnElevenMegabyteFileKeepsAFinishedBoundedReview) {
  GrantAll();
  std::string big;
  for (int i = 0; i < 220000; ++i) {
    big += "line " + std::to_string(1000000 + i) + " of a large generated file, kept as is\n";
  }
  ASSERT_GT(big.size(), 11u * 1000 * 1000);
  ASSERT_TRUE(platform::WriteFile(Path("big.txt"), big, 0644).ok());
  platform::JsonWriter args;
  args.BeginObject()
      .Key("path")
      .String("big.txt")
      .Key("old")
      .String("line 1100000 of")
      .Key("new")
      .String("line 1100000, edited, of")
      .EndObject();
  gateway_.Enqueue(Call("e1", "edit", args.str()));
  gateway_.Enqueue(Streamed({"Edited one line."}));

  platform::Result<api::TurnResult> result = RunTurn(Request("edit the big file"));
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_EQ(result->error, "");

  // Reopened through the store's own reader: the finished record, with the
  // change and a few lines around it.
  platform::Result<store::Project> project = store_->Project(workspace_);
  ASSERT_TRUE(project.ok()) << project.error().text();
  // Reviews folds the records of a turn into its latest, while ReviewLines returns the running and
  // the final one separately.
  platform::Result<std::vector<store::Review>> reviews = project->Reviews("s1");
  ASSERT_TRUE(reviews.ok()) << reviews.error().text();
  ASSERT_EQ(reviews->size(), 1u);  // the latest record of the one turn
  const store::Review& done = reviews->back();
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.summary.lines_added, 1);
  EXPECT_EQ(done.summary.lines_removed, 1);
  ASSERT_EQ(done.diffs.size(), 1u);
  const std::vector<store::ReviewDiffLine>& lines = done.diffs[0].lines;
  EXPECT_LE(lines.size(), 10u);
  EXPECT_THAT(lines, Contains(store::ReviewDiffLine{
                         "add", "line 1100000, edited, of a large generated file, kept as is"}));
  EXPECT_THAT(lines, Contains(store::ReviewDiffLine{
                         "del", "line 1100000 of a large generated file, kept as is"}));
  // The 100000 lines before the change are not stored line by line. A gap entry opens the diff in
  // their place, which keeps the record below 64 KiB for a file of over 11 MB.
  EXPECT_EQ(lines.front().kind, "gap");
  EXPECT_LT(store::EncodeReview(done).size(), 64u * 1024);
}

TEST_F(RunnerTest, PlanModeRefusesWrites) {
  GrantAll();
  // A failing check would add a warning if it ran: a plan-mode turn wrote
  // nothing, whatever its model tried, so nothing is verified.
  runner_.verify = "echo broken; exit 1";
  gateway_.Enqueue(Call("w1", "write", WriteArgs("plan.txt", "x")));
  // The refusal goes back to the model as a failed tool result and the turn carries on, so a
  // second reply is needed.
  gateway_.Enqueue(Streamed({"Here is the plan."}));
  api::TurnRequest request = Request("plan it");
  request.plan_mode = true;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_FALSE(platform::FileExists(Path("plan.txt")));
  // Every question would be granted here, so the missing approval line shows that plan mode
  // refuses the write before anything is asked.
  EXPECT_THAT(sink_->lines(), Not(Contains(HasSubstr("approval"))));
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.size(), 2u);
  ASSERT_EQ(reviews[1].tools.size(), 1u);
  EXPECT_TRUE(reviews[1].tools[0].is_error);
  EXPECT_THAT(reviews[1].tools[0].output, HasSubstr("Permission denied: write was not run"));
  EXPECT_TRUE(reviews[1].diffs.empty());
  EXPECT_EQ(reviews[1].verification.status, "not_run");
  EXPECT_TRUE(reviews[1].warnings.empty());
}

TEST_F(RunnerTest, AutoModeRunsProjectCommandsWithoutAsking) {
  // The folder must exist for "ls -la src" to succeed. Otherwise the tool would report an error
  // without any question having been refused.
  ASSERT_TRUE(platform::MakeDirs(Path("src"), 0755).ok());
  struct Case {
    std::string name;
    bool auto_mode;
    std::string command;
    bool asked;
  };
  std::vector<Case> cases = {
      {"auto, project command", true, "ls -la src", false},
      {"auto, outside the project", true, "ls /usr/lib", true},
      {"not auto", false, "ls -la src", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case also keeps an earlier case's approval line out of the search below.
    sink_ = std::make_shared<api::RecordingSink>();  // refuses every question
    gateway_.Enqueue(Call("b", "bash", BashArgs(c.command)));
    gateway_.Enqueue(Streamed({"done"}));
    api::TurnRequest request = Request("look", "a" + std::to_string(n++));
    request.auto_mode = c.auto_mode;
    platform::Result<api::TurnResult> result = RunTurn(request);
    ASSERT_TRUE(result.ok()) << result.error().text();
    std::vector<std::string> lines = sink_->lines();
    // Without a boundary every command is asked.
    const bool asked = c.asked || !boundary::CommandsConfinable();
    EXPECT_EQ(asked, std::find(lines.begin(), lines.end(), "approval bash") != lines.end());
    std::vector<store::Review> reviews = ReviewLines(request.session_id);
    ASSERT_EQ(reviews.size(), 2u);
    ASSERT_EQ(reviews[1].tools.size(), 1u);
    // The sink refuses what it is asked, so a command fails exactly when it was asked about.
    EXPECT_EQ(reviews[1].tools[0].is_error, asked);
  }
}

TEST_F(RunnerTest, HalfReadableSessionIsRefusedAndLeftUnchanged) {
  gateway_.Enqueue(Streamed({"one"}));
  ASSERT_TRUE(RunTurn(Request("first")).ok());
  std::string path = SessionFile("s1");
  platform::Result<std::string> stored = platform::ReadFile(path);
  ASSERT_TRUE(stored.ok());
  // The bad line goes in right after the first event, leaving readable events on both sides of it.
  // The runner must neither skip it nor continue from the part before it.
  size_t first_end = stored->find('\n');
  std::string broken =
      stored->substr(0, first_end + 1) + "not an event\n" + stored->substr(first_end + 1);
  ASSERT_TRUE(platform::WriteFile(path, broken, 0600).ok());
  // Kept for comparison, since a refused turn must not add even a running record.
  std::string reviews_before = *platform::ReadFile(ReviewFile("s1"));

  platform::Result<api::TurnResult> refused = RunTurn(Request("second"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kSessionUnreadable);
  EXPECT_EQ(*platform::ReadFile(path), broken);
  EXPECT_EQ(*platform::ReadFile(ReviewFile("s1")), reviews_before);
  EXPECT_EQ(gateway_.RequestCount(), 1u);

  // A file that cannot be read at all is refused the same way.
  ASSERT_TRUE(platform::MakeDirs(SessionFile("dir"), 0700).ok());
  refused = RunTurn(Request("third", "dir"));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), HasSubstr(kSessionUnreadable));
  EXPECT_FALSE(platform::FileExists(ReviewFile("dir")));
}

TEST_F(RunnerTest, FailedSessionWriteEndsTheTurn) {
  GrantAll();
  // The tool replaces the session file by a folder, so the next event
  // cannot be written.
  std::string session_file = SessionFile("s1");
  // Removing the file and creating a folder of that name happens while the tool runs, after the
  // turn's first events were stored. Storing the events that follow then fails on opening the
  // path.
  gateway_.Enqueue(
      Call("b", "bash", BashArgs("rm -f '" + session_file + "' && mkdir '" + session_file + "'")));
  gateway_.Enqueue(Streamed({"never"}));
  platform::Result<api::TurnResult> result = RunTurn(Request("break it"));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(result->stopped);
  EXPECT_THAT(result->error, HasSubstr("store: opening"));
  // The store's prefix may appear only once, even though the error passes through several layers.
  EXPECT_THAT(result->error, Not(HasSubstr("store: store:")));
  EXPECT_EQ(gateway_.RequestCount(), 1u);
  // Reviews live in a file of their own, so the failure can still be recorded when the session
  // file cannot be written.
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[1].status, "failed");
  EXPECT_EQ(reviews[1].error, result->error);
}

// A failure before the start comes back as an error and not as a result with its error field set.
// It leaves no session, review, sink line or request behind.
TEST_F(RunnerTest, FailuresBeforeTheTurnStartsWriteNothing) {
  api::TurnRequest blank = Request("x");
  // A root of only spaces counts as missing.
  blank.workspace = " ";
  platform::Result<api::TurnResult> result = RunTurn(blank);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "opening the workspace: tools: workspace root is required");

  runner_.provider = nullptr;
  result = RunTurn(Request("x"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "subagent: a provider is required");

  EXPECT_TRUE(sink_->lines().empty());
  EXPECT_FALSE(platform::FileExists(SessionFile("s1")));
  EXPECT_FALSE(platform::FileExists(ReviewFile("s1")));
  EXPECT_EQ(gateway_.RequestCount(), 0u);
}

TEST_F(RunnerTest, SteeredDirectionsReachTheSink) {
  auto queue = std::make_shared<agent::SteeringQueue>();
  ASSERT_TRUE(queue->Add("  also say hi  "));
  // The direction is already waiting when this reply ends, so the turn goes on with another
  // request and its text becomes "hi" instead of "first".
  gateway_.Enqueue(Streamed({"first"}));
  gateway_.Enqueue(Streamed({"hi"}));
  api::TurnRequest request = Request("start");
  request.steering = queue;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->text, "hi");
  EXPECT_THAT(sink_->lines(), Contains("steered also say hi"));
  // The queue takes nothing more once its turn is over, and the false tells the caller that the
  // direction was not accepted.
  EXPECT_FALSE(queue->Add("too late"));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST_F(RunnerTest, ScheduledRunWritesItsFolderWithoutAsking) {
  // The sink refuses every question, as a scheduled run has nobody to ask.
  gateway_.Enqueue(
      llm::FakeReply::Json(llm::ToolCallReply("w1", "write", WriteArgs("report.txt", "done\n"))));
  gateway_.Enqueue(llm::FakeReply::Json(llm::ChatReply("Saved.")));
  api::TurnRequest request = Request("write the report");
  // This flag alone lets the write through, as GrantAll is not called here.
  request.scheduled_file_writes = true;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->text, "Saved.");
  EXPECT_EQ(*platform::ReadFile(Path("report.txt")), "done\n");
  std::vector<std::string> lines = sink_->lines();
  // The file on disk shows that the write ran, and the missing approval line that it ran without a
  // question.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "approval write"), lines.end());
}

}  // namespace
}  // namespace app
