/*
 * Drives whole team turns through the runner and checks the reply, the sink's lines, the session
 * log, the review record and the requests that reached the model. The model is a fake gateway that
 * answers from queued replies, so a test queues one reply for each model call it expects. Approved
 * execution is replaced by a function in runner_.approved_execution, which gets the turn's real
 * Runtime and calls its hooks as a wave would, without starting workers. What that function
 * returns decides the path: progress or an error becomes the reply, while a review or a waiting
 * direction brings in the coordinator.
 */
#include "desktop/internal/app/team_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "desktop/internal/app/runner.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/planner_guard.h"
#include "devuvovidu/review_prompts.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/store.h"
#include "internal/llm/service_error.h"
#include "platform/files.h"

namespace app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The usage chunk comes last, after the finish chunk, and is passed in ready made so that a test
// can set the cached share itself.
llm::FakeReply Streamed(const std::string& text, const std::string& usage) {
  return llm::FakeReply::Events({llm::ContentDelta(text), llm::FinishDelta("stop"), usage});
}

// For tests that do not look at the cache share; the small token counts are arbitrary.
llm::FakeReply Streamed(const std::string& text) {
  return Streamed(text, llm::UsagePayload(10, 2));
}

// A usage chunk with `cached` of the `prompt` tokens read from the cache.
std::string CachedUsage(int64_t prompt, int64_t cached) {
  // The cached tokens are a part of the prompt tokens, not an addition to them: CachedUsage(100,
  // 30) means 70 uncached input tokens and 30 read from the cache.
  return "{\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
         ",\"completion_tokens\":2,\"prompt_tokens_details\":{\"cached_tokens\":" +
         std::to_string(cached) + "}}}";
}

// A reply in which the model calls one tool. `args` is itself JSON text, as the model would write
// it. The turn goes on after the tool ran, so a second reply must be queued behind this one.
llm::FakeReply ToolCallAnswer(const std::string& id, const std::string& name,
                              const std::string& args) {
  return llm::FakeReply::Json(llm::ToolCallReply(id, name, args));
}

// The names keep the order of the request, which lets the tests check with ElementsAre both which
// tools are offered and that their order is kept.
std::vector<std::string> ToolNames(const platform::Json& body) {
  std::vector<std::string> names;
  for (const auto& tool : body["tools"]) names.push_back(tool["function"]["name"]);
  return names;
}

// Names the guidance sections in order, to show whether the team section is among them.
std::vector<std::string> SectionNames(const assemble::Config& config) {
  std::vector<std::string> names;
  for (const assemble::Section& section : config.guidance) names.push_back(section.name);
  return names;
}

// The text of the last message of a recorded request.
std::string LastMessage(const llm::RecordedRequest& request) {
  // The parsed body is held in a local because `content` refers into it. Content that is not a
  // plain string is returned as its JSON text, so a substring check works in both forms, but an
  // exact comparison needs the string form.
  platform::Json body = request.JsonBody();
  const platform::Json& content = body["messages"].back()["content"];
  return content.is_string() ? content.get<std::string>() : content.dump();
}

class TeamRunnerTest : public RunnerTest {
 protected:
  void SetUp() override {
    // The pack is loaded first, since a team turn's prompt and tool rest on it; on failure the
    // assertion leaves SetUp before the runner's fixture is built.
    ASSERT_TRUE(devuvovidu::Init().ok());
    RunnerTest::SetUp();
  }

  // With `execute` false the prompt goes straight to the coordinator; with true approved execution
  // runs first and the coordinator is called just for a hand-back.
  api::TurnRequest TeamRequest(const std::string& prompt, bool execute) const {
    api::TurnRequest request = Request(prompt);
    request.team_mode = true;
    request.team_execute = execute;
    return request;
  }

  // The team store of the workspace with the installation's key.
  std::shared_ptr<devuvovidu::Store> TeamStore() const {
    // Loads the key from the same store root as the runner, so what a test approves through this
    // store is valid for the turn as well.
    auto made = devuvovidu::NewStore(workspace_, devuvovidu::LoadApprovalKey(store_->root()));
    EXPECT_TRUE(made.ok());
    return *made;
  }

  // Stores runs with the given statuses and the execution mode.
  void StoreRuns(const std::vector<std::string>& statuses, const std::string& mode = "flexible") {
    // Writes the state directly, without running anything. Statuses {"passed", "failed"} give
    // task-0 with run id 1000 and task-1 with run id 1001. Runs already stored under other task
    // names stay, so a test that stores several sets clears the team folder in between.
    std::shared_ptr<devuvovidu::Store> team = TeamStore();
    platform::Status s = team->Locked([&](devuvovidu::State& state) {
      state.execution_mode = mode;
      for (size_t i = 0; i < statuses.size(); ++i) {
        devuvovidu::Run run;
        run.id = std::to_string(1000 + i);
        run.status = statuses[i];
        run.attempts = 1;
        state.runs["task-" + std::to_string(i)] = run;
      }
      // Persisting happens inside the locked callback, so the changed state reaches the disk
      // before the lock is given up.
      return team->Persist(state);
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // Approved execution that reports one dispatch and its usage, then
  // answers `run`.
  void ExecuteAnswers(ApprovedRun run, llm::Usage usage = {}) {
    // `run` and `usage` are captured by value because the function is called later, during
    // RunTurn, when the arguments of ExecuteAnswers are gone.
    runner_.approved_execution = [this, run, usage](const platform::Context&,
                                                    devuvovidu::Runtime& runtime) {
      ++executions_;
      // The report passes through the hooks that the turn installed on the Runtime, and from there
      // to the sink and the review record. It does not set the turn's tool call count, which comes
      // from the dispatched number in `run`.
      runtime.reportTool(session::ToolCall("dispatch-1", "team", R"({"action":"run","ids":["a"]})"),
                         tools::Text("wave done"));
      runtime.reportUsage(usage);
      return run;
    };
  }

  // Counts the calls of the scripted execution, so a test can prove that it ran once or not at
  // all.
  int executions_ = 0;
};

TEST_F(TeamRunnerTest, CoordinatorSeesOnlyPlanningTools) {
  gateway_.Enqueue(Streamed("planned"));
  assemble::Config team_settings;
  platform::Result<api::TurnResult> result = RunTurn(TeamRequest("plan an app", false));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->text, "planned");

  std::vector<llm::RecordedRequest> requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  platform::Json body = requests[0].JsonBody();
  // The turn's write, edit, bash and task are gone and the rest keeps its order; the coordinator
  // plans and reaches workers through the team tool alone.
  EXPECT_THAT(ToolNames(body), ElementsAre("read", "glob", "grep", "webfetch", "team"));
  std::string system = body["messages"][0]["content"].dump();
  // The system text was dumped as JSON, so the expected instructions are escaped in the same way
  // before the search. substr(1, 60) skips the opening quote and compares the next 60 characters,
  // enough to show that the section is there.
  EXPECT_THAT(
      system,
      HasSubstr(platform::WriteJson(platform::Json(devuvovidu::Instructions())).substr(1, 60)));
  EXPECT_THAT(system, Not(HasSubstr("Vidoririre RIV Ezov is disabled")));
  EXPECT_THAT(system, HasSubstr("Work in the workspace you are given."));
}

TEST_F(TeamRunnerTest, TeamAgentsGetTheTurnsSettingsWithoutTheTeamSection) {
  assemble::Config seen;
  std::string worker_model;
  int64_t max_steps = 0;
  runner_.max_steps = 7;
  // Copies the Runtime's settings while the execution runs, because the Runtime lives no longer
  // than the turn.
  runner_.approved_execution = [&](const platform::Context&, devuvovidu::Runtime& runtime) {
    seen = runtime.assembly;
    worker_model = runtime.worker_model;
    max_steps = runtime.max_steps;
    return ApprovedRun{"nothing ready", 0, {}};
  };
  api::TurnRequest request = TeamRequest("go", true);
  request.worker_model = "worker-x";
  ASSERT_TRUE(RunTurn(request).ok());
  // The Runtime takes its settings before the team section is appended and the tools are cut. If
  // that order were swapped, workers would get the coordinator's instructions and lose write, edit
  // and bash.
  EXPECT_THAT(SectionNames(seen), ElementsAre("gorvane:guidance"));
  std::vector<std::string> tools;
  for (const wire::ToolSchema& tool : seen.tools) tools.push_back(tool.name);
  EXPECT_THAT(tools, ElementsAre("read", "write", "edit", "glob", "grep", "bash", "webfetch",
                                 "task", "team"));
  EXPECT_EQ(worker_model, "worker-x");
  EXPECT_EQ(max_steps, 7);
}

TEST_F(TeamRunnerTest, ToolResultsAreCutInTeamModeOnly) {
  std::string big;
  // Forty lines of 900 letters and a newline make 36040 bytes, well over the 16000 byte limit of a
  // team turn.
  for (int i = 0; i < 40; ++i) big += std::string(900, 'a' + i % 26) + "\n";
  ASSERT_TRUE(platform::WriteFile(Path("big.txt"), big, 0600).ok());

  // Each pass uses a session of its own, "s1" and "o", so the second turn does not carry the first
  // one's history.
  for (bool team : {true, false}) {
    SCOPED_TRACE(team ? "team" : "ordinary");
    gateway_.Enqueue(ToolCallAnswer("r1", "read", R"({"path":"big.txt"})"));
    gateway_.Enqueue(Streamed("read it"));
    api::TurnRequest request = team ? TeamRequest("read", false) : Request("read", "o");
    ASSERT_TRUE(RunTurn(request).ok());
    std::vector<llm::RecordedRequest> requests = gateway_.Requests();
    ASSERT_GE(requests.size(), 2u);
    // The last request is the one that carries the tool's result back to the model. The gateway
    // keeps the requests of both passes, hence the lower bound above and back() here.
    std::string sent = LastMessage(requests.back());
    if (team) {
      // The 300 bytes beyond the limit leave room for the truncation note.
      EXPECT_LT(sent.size(), 16000u + 300u);
      EXPECT_THAT(sent, HasSubstr("[truncated"));
    } else {
      EXPECT_GT(sent.size(), 30000u);
    }
    // The review record keeps the whole output either way.
    std::vector<store::Review> reviews = ReviewLines(team ? "s1" : "o");
    ASSERT_FALSE(reviews.empty());
    ASSERT_EQ(reviews.back().tools.size(), 1u);
    EXPECT_GT(reviews.back().tools[0].output.size(), 30000u);
  }
}

TEST_F(TeamRunnerTest, ExecutionWithoutHandBackRepliesWithItsProgress) {
  ExecuteAnswers({"Wave 1: a passed\nAll approved tasks passed", 3, {}});
  platform::Result<api::TurnResult> result = RunTurn(TeamRequest("run approved work", true));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(executions_, 1);
  EXPECT_EQ(result->text, "Wave 1: a passed\nAll approved tasks passed");
  // No model step was taken. The 3 tool calls are the dispatched count of the scripted run,
  // although just one tool call was reported.
  EXPECT_EQ(result->steps, 0);
  EXPECT_EQ(result->tool_calls, 3);
  EXPECT_FALSE(result->stopped);
  EXPECT_EQ(result->error, "");
  EXPECT_EQ(gateway_.RequestCount(), 0u);

  std::vector<std::string> lines = sink_->lines();
  // Exactly one delta: the progress text is sent when the execution ends and must not be sent
  // again with the result.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "delta Wave 1: a passed\nAll approved tasks passed"),
      1);
  EXPECT_THAT(lines, Contains(R"(tool team {"action":"run","ids":["a"]})"));
  // The summary cuts each text to 20 characters, so "Wave 1: a passed", the newline and "All" are
  // what is left of the reply.
  EXPECT_THAT(EventSummary("s1"), ElementsAre("system/message system You are a coding age",
                                              "user/message user run approved work",
                                              "assistant/message assistant Wave 1: a passed\nAll"));

  std::vector<store::Review> reviews = ReviewLines("s1");
  // One turn leaves two lines in the review file; the last one holds the outcome.
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[1].status, "completed");
  EXPECT_EQ(reviews[1].summary.steps, 0);
  EXPECT_EQ(reviews[1].summary.tool_calls, 3);
  // Events count from 0: system message, user prompt, then the assistant's message at 2. The reply
  // was recorded like a model's answer, so the review can point to it.
  EXPECT_EQ(reviews[1].assistant_seq, 2);
  ASSERT_EQ(reviews[1].tools.size(), 1u);
  EXPECT_EQ(reviews[1].tools[0].name, "team");
  EXPECT_EQ(reviews[1].tools[0].output, "wave done");
}

TEST_F(TeamRunnerTest, ExecutionFailureIsTheReplyAndTheError) {
  ExecuteAnswers({"partial progress", 1, platform::Error::New("team lease was lost")});
  platform::Result<api::TurnResult> result = RunTurn(TeamRequest("run", true));
  // A failed execution is still an answered turn: RunTurn succeeds and the failure is in
  // result->error.
  ASSERT_TRUE(result.ok()) << result.error().text();
  // The error's text takes the place of the progress text, so "partial progress" does not become
  // the reply.
  EXPECT_EQ(result->text, "team lease was lost");
  EXPECT_EQ(result->error, "team lease was lost");
  EXPECT_TRUE(result->stopped);
  EXPECT_EQ(result->tool_calls, 1);
  EXPECT_THAT(sink_->lines(), Contains("delta team lease was lost"));
  EXPECT_THAT(EventSummary("s1"), Contains("assistant/message assistant team lease was lost"));
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[1].status, "failed");
  EXPECT_EQ(reviews[1].error, "team lease was lost");
  EXPECT_FALSE(result->pause.has_value());
}

TEST_F(TeamRunnerTest, DirectionDuringAWaveGoesToTheCoordinatorInTheSameTurn) {
  auto queue = std::make_shared<agent::SteeringQueue>();
  // Calls before_dispatch by hand, as the Runtime does before each wave, which makes the moment
  // when the user's directions arrive exact.
  runner_.approved_execution = [&](const platform::Context&, devuvovidu::Runtime& runtime) {
    // The first wave finds nothing waiting; the user writes while it runs.
    platform::Error none = runtime.before_dispatch();
    EXPECT_FALSE(none);
    EXPECT_TRUE(queue->Add("run the two tasks in parallel"));
    EXPECT_TRUE(queue->Add("and skip the docs"));
    // Drains both directions at once. They come back as one DirectionReview, joined by a newline,
    // and returning it as the run's error hands the turn to the coordinator.
    platform::Error review = runtime.before_dispatch();
    return ApprovedRun{"Wave 1: a passed", 1, review};
  };
  gateway_.Enqueue(Streamed("Continuing with the approved waves."));
  api::TurnRequest request = TeamRequest("run approved work", true);
  request.steering = queue;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->text, "Continuing with the approved waves.");
  // The one step is the coordinator's own; the execution before it adds none.
  EXPECT_EQ(result->steps, 1);
  EXPECT_FALSE(result->stopped);

  std::vector<llm::RecordedRequest> requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(LastMessage(requests[0]),
            devuvovidu::DirectionReviewPrompt("run the two tasks in parallel\nand skip the docs"));
  EXPECT_THAT(ToolNames(requests[0].JsonBody()),
              ElementsAre("read", "glob", "grep", "webfetch", "team"));
  // Each direction is logged as a user message of its own, ahead of the coordinator's prompt that
  // sums them up. The progress text "Wave 1: a passed" is not logged, since a review does not
  // become a reply.
  EXPECT_THAT(
      EventSummary("s1"),
      ElementsAre("system/message system You are a coding age",
                  "user/message user run approved work", "user/message user run the two tasks in",
                  "user/message user and skip the docs", "user/message user Process the new user",
                  "assistant/message assistant Continuing with the "));
  std::vector<platform::Json> events = JsonLines(SessionFile("s1"));
  ASSERT_GE(events.size(), 3u);
  // Index 2 is the first direction, after the system message and the prompt; its source marks it
  // as written by the user.
  EXPECT_EQ(events[2]["payload"].value("source", ""), "user");
  EXPECT_THAT(sink_->lines(), Contains("steered run the two tasks in parallel"));
  EXPECT_EQ(ReviewLines("s1").back().status, "completed");
}

TEST_F(TeamRunnerTest, ALateDirectionIsRefusedOnceTheExecutionEnded) {
  auto queue = std::make_shared<agent::SteeringQueue>();
  // The run ends without an error and nothing waits in the queue, so the turn closes the queue and
  // ends without a model call.
  ExecuteAnswers({"Wave 1: a passed\nAll approved tasks passed", 1, {}});
  api::TurnRequest request = TeamRequest("run approved work", true);
  request.steering = queue;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->text, "Wave 1: a passed\nAll approved tasks passed");
  EXPECT_EQ(gateway_.RequestCount(), 0u);
  // The queue is closed: the local API answers such a direction with 409.
  EXPECT_FALSE(queue->Add("one more thing"));
}

TEST_F(TeamRunnerTest, DirectionsAfterTheLastWaveGoToTheCoordinator) {
  auto queue = std::make_shared<agent::SteeringQueue>();
  runner_.approved_execution = [&](const platform::Context&, devuvovidu::Runtime& runtime) {
    EXPECT_FALSE(runtime.before_dispatch());
    // The last wave runs; the user writes before the execution returns.
    EXPECT_TRUE(queue->Add("also update the changelog"));
    // No error is returned here, so the waiting direction is found only when the turn tries to
    // close the queue, which closes just when it is empty.
    return ApprovedRun{"Wave 1: a passed\nAll approved tasks passed", 1, {}};
  };
  gateway_.Enqueue(Streamed("I will add a changelog task."));
  api::TurnRequest request = TeamRequest("run approved work", true);
  request.steering = queue;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  // The coordinator's answer replaces the progress text as the turn's reply.
  EXPECT_EQ(result->text, "I will add a changelog task.");
  EXPECT_FALSE(result->stopped);

  std::vector<llm::RecordedRequest> requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(LastMessage(requests[0]),
            devuvovidu::DirectionReviewPrompt("also update the changelog"));
  // Unlike a direction found before a wave, this one arrives after the progress text was recorded
  // as the assistant's message, so that message stays in the log before the direction.
  EXPECT_THAT(EventSummary("s1"),
              ElementsAre("system/message system You are a coding age",
                          "user/message user run approved work",
                          "assistant/message assistant Wave 1: a passed\nAll",
                          "user/message user also update the chan",
                          "user/message user Process the new user",
                          "assistant/message assistant I will add a changel"));
  EXPECT_THAT(sink_->lines(), Contains("steered also update the changelog"));
  EXPECT_EQ(ReviewLines("s1").back().status, "completed");
  // The coordinator's run ends with the queue closed too, so a direction cannot be accepted and
  // then left unanswered.
  EXPECT_FALSE(queue->Add("and another"));
}

TEST_F(TeamRunnerTest, ExecutionReviewGoesToTheCoordinator) {
  // An ExecutionReview travels in the error field but is not a failure: its text goes into the
  // coordinator's fixed prompt and the turn ends with the coordinator's answer.
  ExecuteAnswers({"Wave 1: qa failed", 2, devuvovidu::NewExecutionReview("qa found 2 failures")});
  gateway_.Enqueue(Streamed("I will repair the failing task."));
  platform::Result<api::TurnResult> result = RunTurn(TeamRequest("run", true));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->text, "I will repair the failing task.");
  std::vector<llm::RecordedRequest> requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(LastMessage(requests[0]), devuvovidu::ExecutionReviewPrompt("qa found 2 failures"));
}

TEST_F(TeamRunnerTest, QuotaPauseKeepsTheTeamFlags) {
  llm::ServiceError limit = llm::NewServiceError("request_limit");
  limit.window = "h5";
  limit.resets_at = "2030-01-02T08:00:00Z";
  // The service error passes through the run as a plain platform::Error, and the runner must still
  // recognize it as a limit to build the pause.
  ExecuteAnswers({"Wave 1: paused", 1, limit.ToError()});
  platform::Result<api::TurnResult> result = RunTurn(TeamRequest("run", true));
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_TRUE(result->pause.has_value());
  EXPECT_EQ(result->pause->reason, "request_limit");
  EXPECT_EQ(result->pause->window, "h5");
  // The pause keeps both flags, so that the turn can be taken up again as a team execution and not
  // as an ordinary prompt.
  EXPECT_TRUE(result->pause->team_mode);
  EXPECT_TRUE(result->pause->team_execute);
  EXPECT_EQ(result->error, limit.Text());
  std::vector<store::Review> reviews = ReviewLines("s1");
  EXPECT_EQ(reviews.back().status, "paused");
  EXPECT_TRUE(reviews.back().recoverable);
  ASSERT_TRUE(reviews.back().pause.has_value());
  EXPECT_TRUE(reviews.back().pause->team_execute);
}

TEST_F(TeamRunnerTest, FlexibleVerificationFollowsTheRuns) {
  struct Case {
    std::string name;
    std::vector<std::string> runs;
    std::string mode;
    bool execute;
    bool fails;
    std::string want;
  };
  // "passed" needs everything at once: a flexible state, an executing request, a turn without
  // error, and at least one run with none that did not pass. Each "not_run" case breaks one of
  // these conditions.
  const std::vector<Case> cases = {
      {"all passed", {"passed", "passed"}, "flexible", true, false, "passed"},
      {"one failed", {"passed", "failed"}, "flexible", true, false, "not_run"},
      {"one stale", {"passed", "stale"}, "flexible", true, false, "not_run"},
      {"no runs", {}, "flexible", true, false, "not_run"},
      {"not executing", {"passed"}, "flexible", false, false, "not_run"},
      {"failed turn", {"passed"}, "flexible", true, true, "not_run"},
      // A scoped state gets the ordinary verification: nothing was written
      // and no command is configured.
      {"scoped", {"passed"}, "scoped", true, false, "not_configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the team state of the case before. Without it "no runs" would still find task-0 and
    // task-1 of "one stale", because StoreRuns does not remove runs.
    ASSERT_TRUE(platform::RemoveAll(workspace_ + "/.quarnel").ok());
    StoreRuns(c.runs, c.mode);
    platform::Error error = c.fails ? platform::Error::New("broken") : platform::Error();
    ExecuteAnswers({"done", 0, error});
    // Only a planning turn calls the model here; a reply queued for an executing case would stay
    // behind and answer a later one.
    if (!c.execute) gateway_.Enqueue(Streamed("status read"));
    platform::Result<api::TurnResult> result = RunTurn(TeamRequest("go", c.execute));
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(ReviewLines("s1").back().verification.status, c.want);
  }
}

TEST_F(TeamRunnerTest, FlexibleTurnNeverRunsTheConfiguredCommand) {
  // The command would leave a file in the workspace, so the missing file proves that it did not
  // run even though the verification says "passed".
  runner_.verify = "touch verified";
  StoreRuns({"passed"});
  ExecuteAnswers({"done", 1, {}});
  ASSERT_TRUE(RunTurn(TeamRequest("go", true)).ok());
  EXPECT_EQ(ReviewLines("s1").back().verification.status, "passed");
  EXPECT_FALSE(platform::FileExists(Path("verified")));
}

TEST_F(TeamRunnerTest, CacheHitCoversEveryAgent) {
  // The coordinator reads 30 of 100 input tokens from the cache, a team
  // agent 50 of 100: 80 of 200.
  llm::Usage team_usage;
  team_usage.uncached_input_tokens = 50;
  team_usage.cache_read_tokens = 50;
  // The review forces a coordinator run, so the turn has usage from two sources: the team's 50
  // uncached and 50 cached tokens, and the coordinator's 70 and 30.
  ExecuteAnswers({"Wave 1", 1, devuvovidu::NewExecutionReview("check")}, team_usage);
  gateway_.Enqueue(Streamed("reviewed", CachedUsage(100, 30)));
  platform::Result<api::TurnResult> result = RunTurn(TeamRequest("run", true));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_DOUBLE_EQ(result->cache_hit, 0.4);

  llm::Usage none;
  // Without input tokens the share is 0 and not a division by zero.
  EXPECT_EQ(cacheHitOf(none), 0);
}

TEST_F(TeamRunnerTest, PlanModeRunsNoApprovedWork) {
  ExecuteAnswers({"should not run", 5, {}});
  api::TurnRequest request = TeamRequest("run", true);
  request.plan_mode = true;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  // Plan mode is checked before the execution is called, so neither its progress text nor its 5
  // dispatches show up in the result.
  EXPECT_EQ(executions_, 0);
  EXPECT_EQ(result->text, kPlanModeNoExecution);
  EXPECT_EQ(result->error, kPlanModeNoExecution);
  EXPECT_EQ(result->tool_calls, 0);
  EXPECT_THAT(sink_->lines(), Contains(std::string("delta ") + kPlanModeNoExecution));
  EXPECT_EQ(ReviewLines("s1").back().status, "failed");
  EXPECT_EQ(gateway_.RequestCount(), 0u);
}

// The team tool stays on offer in plan mode; the planner guard refuses the saving action. The
// refusal goes back to the model as the tool's output, which is why a second reply is queued.
TEST_F(TeamRunnerTest, PlanModeReachesThePlannerGuard) {
  gateway_.Enqueue(
      ToolCallAnswer("t1", "team", R"({"action":"save","kind":"brief","id":"app","content":{}})"));
  gateway_.Enqueue(Streamed("cannot save in plan mode"));
  api::TurnRequest request = TeamRequest("save a brief", false);
  request.plan_mode = true;
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.back().tools.size(), 1u);
  EXPECT_THAT(reviews.back().tools[0].output, HasSubstr(devuvovidu::kPlanModeReadOnly));
  // The refusal comes before anything is written, so no state file exists.
  EXPECT_FALSE(platform::FileExists(workspace_ + "/.quarnel/team/state.json"));
}

TEST_F(TeamRunnerTest, TeamStoreUsesTheInstallationKey) {
  // An approval sealed under the store root's key counts for the runner's
  // team store: the team tool's status shows it.
  std::shared_ptr<devuvovidu::Store> team = TeamStore();
  platform::Json brief = {
      {"summary", "a todo app"}, {"scope", {"lists"}}, {"open_questions", platform::Json::array()}};
  // The brief is saved ahead of the design, and the hash that saving the design returns for its
  // gate is what Approve is given.
  ASSERT_TRUE(team->Save("brief", "app", brief).ok());
  platform::Json design = {{"summary", "home"}, {"prototype_html", "<h1>Todo</h1>"}};
  platform::Result<devuvovidu::Status> saved = team->Save("design", "home", design);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  const std::string hash = saved->gates["design"];
  platform::Result<devuvovidu::Status> approved = team->Approve("design", hash);
  ASSERT_TRUE(approved.ok()) << approved.error().text();

  gateway_.Enqueue(ToolCallAnswer("t1", "team", R"({"action":"status"})"));
  gateway_.Enqueue(Streamed("ok"));
  ASSERT_TRUE(RunTurn(TeamRequest("status", false)).ok());
  std::vector<store::Review> reviews = ReviewLines("s1");
  ASSERT_EQ(reviews.back().tools.size(), 1u);
  EXPECT_FALSE(reviews.back().tools[0].is_error) << reviews.back().tools[0].output;
  EXPECT_THAT(reviews.back().tools[0].output, HasSubstr("specification"));
  // The status has moved on to the specification, so the runner's store accepted an approval that
  // was made through another Store object.
  EXPECT_THAT(reviews.back().tools[0].output, Not(HasSubstr("awaiting_design_approval")));
  EXPECT_THAT(reviews.back().tools[0].output, Not(HasSubstr("seals")));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST_F(TeamRunnerTest, ATeamTurnWithoutAReadableKeyIsRefusedBeforeAnythingIsSaved) {
  // A key file of the wrong length cannot be read as a key.
  ASSERT_TRUE(platform::WriteFile(store_->root() + "/" + std::string(devuvovidu::kApprovalKeyFile),
                                  "short", 0600)
                  .ok());
  for (bool execute : {false, true}) {
    SCOPED_TRACE(execute ? "team execute" : "team planning");
    platform::Result<api::TurnResult> result = RunTurn(TeamRequest("build it", execute));
    // Here RunTurn itself fails, unlike a failed execution, because the team parts could not be
    // set up and there is no turn to record.
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text(), ::testing::StartsWith("team approval key unavailable: "));
  }
  // Neither the model nor the disk was touched: no session log, no review record and no team
  // folder, for planning and execution alike.
  EXPECT_TRUE(gateway_.Requests().empty());
  EXPECT_FALSE(platform::FileExists(SessionFile("s1")));
  EXPECT_FALSE(platform::FileExists(ReviewFile("s1")));
  EXPECT_FALSE(platform::FileExists(workspace_ + "/.quarnel"));
  // An ordinary turn does not need the key.
  gateway_.Enqueue(Streamed("hello"));
  // The unreadable key file is still in place, so this shows that an ordinary turn does not depend
  // on it.
  EXPECT_TRUE(RunTurn(Request("hi")).ok());
}

}  // namespace
}  // namespace app
