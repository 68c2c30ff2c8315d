/*
 * Drives the worker job end to end against a scripted model gateway and Git work trees, and checks
 * the pass rule by itself in a table. A test queues the model's replies in order, runs the job,
 * and then reads the returned run, the requests the gateway recorded and the last commit of the
 * tree. A script therefore has to match the model calls the job makes, including the formatting
 * pass that follows a report which is not JSON. The QA tests reuse the same setup and replace the
 * job's id, task and packet afterwards.
 */
#include "devuvovidu/worker_job.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/git.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/role_guards.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/worker_job_testing.h"
#include "internal/agent/agent_testing.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/llm/service_error.h"
#include "internal/webfetch/webfetch_testing.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

using agent::fakes::FakeCall;
using agent::fakes::FakeUsage;
using agent::fakes::ReplyBody;
using agent::fakes::ScriptedGuard;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Attached to each reply that Calls and Say build, so a run's totals are these figures times its
// model calls.
constexpr FakeUsage kUsage{.prompt_tokens = 10, .completion_tokens = 4, .cached_tokens = 3};
// The job returns an accepted report unchanged as the run's output, so the tests compare with this
// exact text.
constexpr std::string_view kWorkerCompleted =
    R"({"outcome":"completed","summary":"done","blockers":[]})";
constexpr std::string_view kWorkerBlocked =
    R"({"outcome":"blocked","summary":"tests fail","blockers":["login"]})";

// All calls in the vector belong to one model step, which is why a run can report more tool calls
// than steps.
llm::FakeReply Calls(std::vector<FakeCall> calls) {
  return llm::FakeReply::Json(ReplyBody("", calls, kUsage));
}
// A reply without tool calls ends the worker's loop, and its text is taken as the report.
llm::FakeReply Say(std::string_view text) {
  return llm::FakeReply::Json(ReplyBody(text, {}, kUsage));
}
FakeCall Call(std::string name, std::string arguments) {
  // The counter is shared by all tests of the process, so ids differ within a reply and between
  // replies, but no test can rely on a particular number.
  static int n = 0;
  return FakeCall{fmt::format("call-{}", ++n), std::move(name), std::move(arguments)};
}
FakeCall Verify(std::string_view command, bool final = false) {
  // The writer escapes the command, so quotes or backslashes in it still give valid JSON
  // arguments.
  platform::JsonWriter w;
  w.BeginObject().Key("command").String(command);
  // The key is left out when false, so the tests also cover a verify call that does not mention
  // it; such a check is expected to be recorded as not final.
  if (final) w.Key("final").Bool(true);
  w.EndObject();
  return Call("verify", w.Take());
}

class WorkerJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Init().ok());
    tree_ = trees_.AddWorkerTree("api", "1712");
    // Taken before the job runs: a later HEAD equal to it shows that the job committed nothing.
    base_head_ = Head();
    provider_ = std::make_unique<llm::HTTPProvider>(llm::HTTPProviderOptions{
        .base_url = gateway_.url(), .api_key = "key", .model = "turn-model"});
    // The keys are what a scripted team_context call asks for, as in "run/api".
    sources_ = std::make_shared<ContextSources>(
        ContextSources{{"run/api", R"({"status":"failed"})"}, {"artifact/task/api", "{}"}});

    services_.store = trees_.store();
    services_.provider = provider_.get();
    services_.assembly.model = "turn-model";
    services_.assembly.identity = "You are a team worker.";
    // Below 1, so the pack's own limit applies, which the tests expect to be 100.
    services_.max_steps = 0;
    // The job makes these reports while holding progress_mu_, so the counter and the list below
    // need no lock of their own.
    services_.on_usage = [this](const llm::Usage&) { ++usage_reports_; };
    services_.on_tool = [this](const session::Block& call, const tools::Result&) {
      tool_reports_.push_back(call.name);
    };
    services_.progress_mu = &progress_mu_;
    services_.base_guard = &base_;
    // Keeps the retries in the rate limit test short; zero would select the agent's default delay
    // instead.
    services_.retry_delay = std::chrono::milliseconds(1);

    job_.id = "api";
    job_.root = tree_;
    job_.branch = "task-api-1712";
    job_.base_commit = trees_.execution().base_commit;
    job_.task = platform::Json{
        {"summary", "Build the API"}, {"role", "implementation"}, {"acceptance", {"responds"}}};
    job_.packet = platform::Json{{"task", job_.task}, {"workspace", tree_}};
    job_.context_sources = sources_;

    // The id and the attempt number become part of the check log names, as in "api-1712-1-1.log".
    run_.id = "1712";
    run_.status = "running";
    run_.attempts = 1;
    run_.branch = "task-api-1712";
  }

  void Script(std::vector<llm::FakeReply> replies) {
    for (llm::FakeReply& r : replies) gateway_.Enqueue(std::move(r));
  }

  // The run is passed by value, so run_ keeps its initial state and results have to be read from
  // the returned outcome.
  jobOutcome Execute(const platform::Context& ctx = platform::Context()) {
    return executeFlexibleJob(ctx, services_, job_, run_);
  }

  std::string Head() { return PlainGit(tree_, {"rev-parse", "HEAD"}); }

  // The request bodies the gateway received.
  std::vector<platform::Json> Bodies() {
    std::vector<platform::Json> out;
    for (const llm::RecordedRequest& r : gateway_.Requests()) out.push_back(r.JsonBody());
    return out;
  }

  // Order matters here: the services hold raw pointers to the provider, the guard and the mutex,
  // and being declared after them they are destroyed first.
  WorkerTrees trees_;
  std::string tree_;
  std::string base_head_;
  llm::FakeGateway gateway_;
  std::unique_ptr<llm::HTTPProvider> provider_;
  std::shared_ptr<ContextSources> sources_;
  // Answers with an empty text, not with a refusal such as the "not now" used further down. Tests
  // look at asked() to prove that no question was put at all.
  ScriptedGuard base_{[](const ScriptedGuard::Asked&) { return std::string(); }};
  std::mutex progress_mu_;
  int usage_reports_ = 0;
  std::vector<std::string> tool_reports_;
  workerServices services_;
  flexibleJob job_;
  devuvovidu::Run run_;
};

// Each list is in recording order, oldest first. In the case of the failed final check no final
// pass exists, so the start stays at 0: walking back, "npm test" counts as passed by its latest
// check, and the lint failure at index 0 then rejects the run.
TEST(WorkerPassedTest, PassRule) {
  auto check = [](const char* command, bool passed, bool final = false) {
    return Check{.final = final, .command = command, .passed = passed};
  };
  struct Case {
    const char* name;
    const char* outcome;
    std::vector<Check> checks;
    bool passed;
  } cases[] = {
      {"a failure of a command repaired by a later pass of it",
       "completed",
       {check("npm test", false), check("npm test", true)},
       true},
      {"a final pass followed by a failure of another command",
       "completed",
       {check("npm test", true, true), check("npm run lint", false)},
       false},
      {"a failure before the last final pass of another command",
       "completed",
       {check("npm run lint", false), check("npm test", true, true)},
       true},
      {"no check", "completed", {}, false},
      {"a failed final check does not hide earlier failures",
       "completed",
       {check("npm run lint", false), check("npm test", false, true), check("npm test", true)},
       false},
      {"the last final pass counts",
       "completed",
       {check("a", true, true), check("b", false), check("b", true, true)},
       true},
      {"blocked", "blocked", {check("npm test", true, true)}, false},
      {"no outcome", "", {check("npm test", true, true)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(workerPassed(c.outcome, c.checks), c.passed) << c.name;
}

TEST_F(WorkerJobTest, APassingJob) {
  // Differs from the model of both the provider and the assembly, so the request body shows which
  // setting won.
  services_.worker_model = "worker-model";
  Script({
      Calls({Call("write", R"({"path":"src/feature.js","content":"export const feature = 1;\n"})"),
             Call("bash", R"({"command":"cat src/feature.js"})")}),
      Calls({Verify("grep -q feature src/feature.js")}),
      Calls({Call("read", R"({"path":"src/feature.js"})"),
             Call("team_context", R"({"key":"run/api"})"),
             Verify("grep -q feature src/feature.js && test -f src/app.js", true)}),
      Say(kWorkerCompleted),
  });
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  const devuvovidu::Run& run = out.run;
  EXPECT_EQ(run.status, "passed") << run.output;
  EXPECT_EQ(run.stop_reason, "");
  EXPECT_EQ(run.output, kWorkerCompleted);
  // No limit was configured, so this is the pack's. Steps count model calls: four here, although
  // six tools ran.
  EXPECT_EQ(run.step_limit, 100);
  EXPECT_EQ(run.steps_used, 4);
  EXPECT_GE(run.duration_ms, 0);

  // Checks and their logs: <task>-<run>-<attempt>-<n>.log.
  ASSERT_EQ(run.checks.size(), 2u);
  // The name joins task id and run id "api-1712", attempt 1 and the check's number, which starts
  // at 1.
  EXPECT_EQ(run.checks[0].log, ".quarnel/team/checks/api-1712-1-1.log");
  EXPECT_EQ(run.checks[1].log, ".quarnel/team/checks/api-1712-1-2.log");
  EXPECT_FALSE(run.checks[0].final);
  EXPECT_TRUE(run.checks[1].final);
  EXPECT_TRUE(run.checks[1].passed);
  EXPECT_TRUE(platform::FileExists(trees_.project().Path(run.checks[1].log)));

  // The last four actions, the tree's path shown as ".".
  ASSERT_EQ(run.recent_actions.size(), 4u);
  // Six tools ran and four actions are kept, so the write and bash calls have dropped off the
  // front and the first verify is now at index 0.
  EXPECT_EQ(run.recent_actions[0].tool, "verify");
  EXPECT_EQ(run.recent_actions[1].tool, "read");
  EXPECT_EQ(run.recent_actions[1].target, "src/feature.js");
  EXPECT_EQ(run.recent_actions[2].tool, "team_context");
  EXPECT_EQ(run.recent_actions[3].tool, "verify");
  EXPECT_FALSE(run.recent_actions[3].failed);

  // Usage: four calls of 10 input tokens (3 of them cached) and 4 output.
  EXPECT_EQ(run.usage.calls, 4);
  EXPECT_EQ(run.usage.input_tokens, 40);
  EXPECT_EQ(run.usage.cached_input_tokens, 12);
  EXPECT_EQ(run.usage.output_tokens, 16);
  EXPECT_EQ(usage_reports_, 4);
  EXPECT_THAT(tool_reports_,
              ElementsAre("write", "bash", "verify", "read", "team_context", "verify"));
  EXPECT_TRUE(base_.asked().empty());  // every command was a project command

  // The commit on the task branch.
  EXPECT_EQ(run.commit, Head());
  // Without this, a job that made no commit and reported the old HEAD would satisfy the line
  // above.
  EXPECT_NE(run.commit, base_head_);
  // Author and committer are both compared, so the commit must not take either name from the Git
  // settings of the machine.
  EXPECT_EQ(PlainGit(tree_, {"log", "-1", "--format=%an|%cn|%s"}),
            "Varnoc AI Team|Varnoc AI Team|Team task api: passed");
  // The file was written with a trailing newline; PlainGit's answer comes without it.
  EXPECT_EQ(PlainGit(tree_, {"show", "HEAD:src/feature.js"}), "export const feature = 1;");
  // An empty status shows that the commit took in everything the worker left in the tree.
  EXPECT_EQ(PlainGit(tree_, {"status", "--porcelain"}), "");

  // The requests: the worker's model and tools, the prompt.
  std::vector<platform::Json> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0]["model"], "worker-model");
  std::vector<std::string> tools;
  for (const auto& t : bodies[0]["tools"]) tools.push_back(t["function"]["name"]);
  // ElementsAre also checks the order, so a new worker tool has to be added at its alphabetical
  // place.
  EXPECT_THAT(tools, ElementsAre("bash", "edit", "glob", "grep", "read", "team_context", "verify",
                                 "webfetch", "write"));
  // The whole body is searched, so the test does not depend on which message carries the prompt.
  std::string prompt = bodies[0].dump();
  EXPECT_THAT(prompt,
              HasSubstr("Deliver the supplied outcomes in this isolated Git working branch."));
  EXPECT_THAT(prompt, HasSubstr(" Your budget is 100 model steps;"));
  EXPECT_THAT(prompt, Not(HasSubstr("Independently verify the supplied outcomes.")));
}

// The command "false" exits with an error and is recorded as a failed check. The report claims
// completion all the same, so the verdict has to come from the recorded checks. The failed work is
// still committed.
TEST_F(WorkerJobTest, CompletedWithoutAPassingCheckIsNotAccepted) {
  Script({Calls({Verify("false")}), Say(kWorkerCompleted)});
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.status, "failed");
  EXPECT_EQ(out.run.stop_reason, "verification_failed");
  EXPECT_EQ(out.run.output, std::string(kCompletionNotAccepted) + std::string(kWorkerCompleted));
  ASSERT_EQ(out.run.checks.size(), 1u);
  EXPECT_FALSE(out.run.checks[0].passed);
  EXPECT_EQ(PlainGit(tree_, {"log", "-1", "--format=%s"}), "Team task api: failed");
}

// The script makes 97 glob steps, one verify step and the report: 99 requests under a limit of
// 100. Three calls remain just before step 98, namely 98, 99 and 100.
TEST_F(WorkerJobTest, TheBudgetNoticeComesBeforeStepNinetyEight) {
  std::vector<llm::FakeReply> replies;
  for (int i = 0; i < 97; ++i) replies.push_back(Calls({Call("glob", R"({"pattern":"*.md"})")}));
  replies.push_back(Calls({Verify("true", true)}));
  replies.push_back(Say(kWorkerCompleted));
  Script(std::move(replies));
  services_.max_steps = 250;  // above the pack's limit: the pack's 100
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.step_limit, 100);
  EXPECT_EQ(out.run.status, "passed") << out.run.output;
  std::vector<platform::Json> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 99u);
  for (size_t i = 0; i < bodies.size(); ++i) {
    const platform::Json& messages = bodies[i]["messages"];
    size_t notices = 0;
    for (const auto& m : messages) {
      // Searching the serialized message works because the notice contains no quote, backslash or
      // line break that JSON would escape.
      if (m.dump().find(kBudgetNotice) != std::string::npos) {
        ++notices;
        EXPECT_EQ(m["role"], "user");
      }
    }
    // Index i is the request of step i + 1, so index 97 is the first to carry the notice. The next
    // request carries it as history, and the count of one shows that it was not added again.
    EXPECT_EQ(notices, i + 1 >= 98 ? 1u : 0u) << "request of step " << i + 1;
  }
}

// With a limit of three, three calls remain before any work is done, and the job is expected to
// leave the notice out.
TEST_F(WorkerJobTest, NoBudgetNoticeAtThreeSteps) {
  services_.max_steps = 3;
  Script({Calls({Call("glob", R"({"pattern":"*"})")}), Calls({Verify("true", true)}),
          Say(kWorkerCompleted)});
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.step_limit, 3);
  EXPECT_EQ(out.run.status, "passed") << out.run.output;
  for (const llm::RecordedRequest& r : gateway_.Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("Runner budget notice")));
  }
}

// None of the four replies is a report, so the loop ends at the limit with the worker still
// calling tools.
TEST_F(WorkerJobTest, AStepLimitStopHandsOff) {
  services_.max_steps = 4;
  Script({Calls({Verify("false")}), Calls({Call("read", R"({"path":"README.md"})")}),
          Calls({Call("glob", R"({"pattern":"*"})")}),
          Calls({Call("glob", R"({"pattern":"*"})")})});
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.status, "failed");
  EXPECT_EQ(out.run.stop_reason, "step_limit");
  EXPECT_EQ(out.run.steps_used, 4);
  // The failure named is from step one; the successful read and glob calls after it do not replace
  // it.
  EXPECT_THAT(out.run.output,
              StartsWith("Worker reached its 4-step budget. Work is checkpointed on task-api-1712 "
                         "for coordinator diagnosis.\nLatest failure: verify false\n"));
  // Building the handoff again from the finished run must give the same text, so the run's final
  // fields have to be enough to reproduce it.
  EXPECT_EQ(out.run.output, budgetHandoff(out.run));
  EXPECT_EQ(gateway_.RequestCount(), 4u);  // no formatting pass after an error
  EXPECT_EQ(PlainGit(tree_, {"log", "-1", "--format=%s"}), "Team task api: failed");
}

TEST_F(WorkerJobTest, ARateLimitPausesTheRun) {
  // A handler answers each request alike, so the retries meet the same error; a queue would need
  // one reply per attempt.
  gateway_.SetHandler([](const llm::RecordedRequest&) {
    // An error object in a whole answer: the code's own message, no display
    // text of the gateway.
    return llm::FakeReply::Json(R"({"choices":[],"error":{"code":"rate_limit"}})");
  });
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.status, "paused");
  EXPECT_EQ(out.run.stop_reason, "quota");
  EXPECT_EQ(out.run.output, "Varnoc AI: " + llm::NewServiceError("temporary_rate_limit").message);
  EXPECT_EQ(gateway_.RequestCount(), 3u);  // the call and its two retries
  // A paused run is committed too, so its work is on the branch when it resumes.
  EXPECT_EQ(PlainGit(tree_, {"log", "-1", "--format=%s"}), "Team task api: paused");
}

TEST_F(WorkerJobTest, ACancelledJobIsInterruptedWithoutACommit) {
  // The reply sends the start of a JSON object and then keeps the connection open, which holds the
  // job inside its second model call until the context is cancelled.
  llm::FakeReply hanging = llm::FakeReply::Body(200, "application/json", "");
  hanging.pieces.push_back(llm::FakePiece{.data = "{\"choices\":"});
  hanging.hold_open = true;
  Script({Calls({Call("write", R"({"path":"src/half.js","content":"x"})")}), hanging});
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context());
  // The init capture gives the thread its own copy of the cancel function instead of a reference
  // to the structured binding.
  std::thread canceller([&, cancel = cancel] {
    // The second request is sent only after the write call has run, so the half-done file exists
    // by the time of the cancel.
    gateway_.WaitForRequests(2, std::chrono::seconds(30));
    cancel();
  });
  jobOutcome out = Execute(ctx);
  // Joined before the first ASSERT, because a failed one returns at once and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.status, "interrupted");
  EXPECT_EQ(out.run.output, ctx.Err().text());
  EXPECT_EQ(out.run.commit, "");
  EXPECT_EQ(Head(), base_head_);
  EXPECT_TRUE(platform::FileExists(tree_ + "/src/half.js"));  // kept for the next wave
}

TEST_F(WorkerJobTest, AStopDuringTheFinalCommitLetsTheCommitFinish) {
  // A git in front of the real one that, on "commit", says so and takes a
  // while: the turn is stopped meanwhile.
  const std::string real_git = FindOnPath("git", platform::CurrentEnvironment());
  // The real Git has to be found before PATH changes: the wrapper execs this path, and a later
  // search by name would find the wrapper itself.
  ASSERT_FALSE(real_git.empty());
  auto bin = platform::MakeTempDir("slow-git-");
  ASSERT_TRUE(bin.ok());
  // The wrapper creates this file when one of its arguments is exactly "commit" and then sleeps
  // for a second, which leaves the other thread time to cancel before the real commit starts.
  const std::string mark = *bin + "/committing";
  ASSERT_TRUE(platform::WriteFile(*bin + "/git",
                                  "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = commit ]; then "
                                  ": > '" +
                                      mark + "'; sleep 1; fi\ndone\nexec '" + real_git +
                                      "' \"$@\"\n",
                                  0755)
                  .ok());
  const char* old_path = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned; an unset PATH is
  // treated as empty.
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (*bin + ":" + saved).c_str(), 1);

  Script({Calls({Call("write", R"({"path":"src/done.js","content":"done"})"),
                 Verify("test -f src/done.js", true)}),
          Say(kWorkerCompleted)});
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context());
  bool saw_commit = false;
  std::thread canceller([&, cancel = cancel] {
    // Waits at most 3000 times 10 ms, about 30 seconds, and then cancels anyway, so a job that
    // never commits fails the test on saw_commit instead of looping on.
    for (int i = 0; i < 3000 && !platform::FileExists(mark); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    saw_commit = platform::FileExists(mark);
    cancel();
  });
  jobOutcome out = Execute(ctx);
  // After the join saw_commit can be read without a lock. PATH is also restored before any
  // assertion on the outcome, so a failure here does not leave the slow Git in place for later
  // tests.
  canceller.join();
  ::setenv("PATH", saved.c_str(), 1);
  (void)platform::RemoveAll(*bin);

  EXPECT_TRUE(saw_commit);
  ASSERT_FALSE(out.error) << out.error.text();
  // Proves that the stop did arrive, so the passed status below is not just the result of a late
  // cancel.
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(out.run.status, "passed") << out.run.output;
  EXPECT_EQ(out.run.output, kWorkerCompleted);
  EXPECT_EQ(out.run.commit, Head());
  EXPECT_NE(out.run.commit, base_head_);
  EXPECT_EQ(PlainGit(tree_, {"log", "-1", "--format=%s"}), "Team task api: passed");
}

// The third reply answers the extra request that turns the prose into JSON. Its text, not the
// prose, becomes the run's output.
TEST_F(WorkerJobTest, AProseReportGetsOneFormattingPass) {
  Script({Calls({Verify("true", true)}), Say("I could not finish the login page."),
          Say(kWorkerBlocked)});
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.status, "failed");
  // The check passed and the worker itself reported being blocked, so this is a plain failure and
  // not "verification_failed".
  EXPECT_EQ(out.run.stop_reason, "");
  EXPECT_EQ(out.run.output, kWorkerBlocked);
  std::vector<platform::Json> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const platform::Json& format = bodies[2];
  EXPECT_EQ(format["max_tokens"], 2048);
  // Accepts both a missing tools key and an empty list; either way the model cannot call a tool in
  // this pass.
  EXPECT_FALSE(format.contains("tools") && !format["tools"].empty());
  std::string text = format["messages"].dump();
  EXPECT_THAT(text, HasSubstr("Format this report as ONLY JSON with outcome (completed or "
                              "blocked), summary, blockers."));
  EXPECT_THAT(text, HasSubstr("I could not finish the login page."));
  // The formatting pass is reported and added to the run's usage like any other model call.
  EXPECT_EQ(usage_reports_, 3);
  EXPECT_EQ(out.run.usage.calls, 3);
}

// A blank report also gets the formatting pass, hence two requests. Only when that answer is blank
// as well does the fixed text take its place.
TEST_F(WorkerJobTest, ABlankReportGetsTheFallbackOutput) {
  Script({Say(" \n "), Say("  ")});
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.status, "failed");
  EXPECT_EQ(out.run.output, kBlankWorkerOutput);
  EXPECT_EQ(gateway_.RequestCount(), 2u);
}

TEST_F(WorkerJobTest, ATooLargePacketDoesNotStart) {
  // The notes value alone has 96000 characters, so its quotes and the other fields are enough to
  // push the JSON over the limit.
  job_.packet["notes"] = std::string(kWorkerPacketBytes, 'n');
  jobOutcome out = Execute();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.text(), kPacketTooLarge);
  EXPECT_EQ(gateway_.RequestCount(), 0u);
  // The run comes back with its id even though the job never started, so the caller can still
  // record it.
  EXPECT_EQ(out.run.id, "1712");
  EXPECT_EQ(Head(), base_head_);
}

TEST_F(WorkerJobTest, ACommandOutsideTheProjectRulesIsAskedThroughTheRuntime) {
  // The Runtime form: its reports under its progress lock, its worker guard
  // asked through the runtime guard, never the turn's guard (which judges by
  // the project folder's rules).
  ScriptedGuard turn_guard([](const ScriptedGuard::Asked&) { return std::string(); });
  // The returned text is the refusal, and it reaches the worker as the output of the failed tool
  // call.
  ScriptedGuard worker_guard([](const ScriptedGuard::Asked&) { return std::string("not now"); });
  Runtime runtime;
  runtime.store = trees_.store();
  runtime.provider = provider_.get();
  runtime.guard = &turn_guard;
  runtime.worker_guard = &worker_guard;
  runtime.assembly.model = "turn-model";
  std::vector<std::string> reported;
  int usage = 0;
  runtime.on_tool = [&](const session::Block& call, const tools::Result&) {
    reported.push_back(call.name);
  };
  runtime.on_usage = [&](const llm::Usage&) { ++usage; };
  Script({Calls({Call("bash", R"({"command":"git push origin main"})")}),
          Calls({Verify("true", true)}), Say(kWorkerCompleted)});
  // This overload builds its services from the runtime, so the fixture's services_ and counters
  // play no part and the local ones are checked instead.
  jobOutcome out = executeFlexibleJob(platform::Context(), runtime, job_, run_);
  ASSERT_FALSE(out.error) << out.error.text();
  // The refused bash call is not a verify call and adds no check, so it does not stop the run from
  // passing.
  EXPECT_EQ(out.run.status, "passed") << out.run.output;
  EXPECT_EQ(turn_guard.asked().size(), 0u);
  ASSERT_EQ(worker_guard.asked().size(), 1u);
  EXPECT_EQ(worker_guard.asked()[0].arguments, R"({"command":"git push origin main"})");
  EXPECT_THAT(reported, ElementsAre("bash", "verify"));
  EXPECT_EQ(out.run.recent_actions[0].output, "not now");
  EXPECT_TRUE(out.run.recent_actions[0].failed);
  EXPECT_EQ(usage, 3);
}

TEST_F(WorkerJobTest, FetchesGoThroughTheFetcherUpToTheBudget) {
  webfetch::TestSite site;
  site.server().Get("/docs", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><title>Docs</title><body>install with npm</body></html>", "text/html");
  });
  services_.fetcher = [&site](const platform::Context& ctx, std::string_view url) {
    return webfetch::Fetch(ctx, url, site.MakeOptions());
  };
  std::vector<FakeCall> fetches;
  // Seven fetches in one reply are one more than the six the job is expected to allow.
  for (int i = 0; i < 7; ++i) {
    fetches.push_back(Call("webfetch", R"({"url":"http://docs.example.com/docs"})"));
  }
  Script({Calls(fetches), Calls({Verify("true", true)}), Say(kWorkerCompleted)});
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.status, "passed") << out.run.output;
  // The address is the same each time, yet six connections are made, so each allowed fetch really
  // reaches the site and the refused seventh does not.
  EXPECT_EQ(site.connections(), 6);
  // The seventh fetch's refusal, then the verify call.
  ASSERT_EQ(out.run.recent_actions.size(), 4u);
  // Eight tools ran and the last four are kept: fetches five, six and seven at indexes 0 to 2,
  // then the verify call.
  EXPECT_EQ(out.run.recent_actions[1].tool, "webfetch");
  EXPECT_FALSE(out.run.recent_actions[1].failed);
  EXPECT_THAT(out.run.recent_actions[1].output, HasSubstr("install with npm"));
  EXPECT_EQ(out.run.recent_actions[2].output, "documentation budget reached");
  EXPECT_TRUE(out.run.recent_actions[2].failed);
  EXPECT_TRUE(base_.asked().empty());
}

// Without a worker guard nothing asks a person, and the turn's guard (which
// would judge the worker's command by the project folder's rules) is not
// asked in its place: the command is refused.
TEST_F(WorkerJobTest, WithoutAWorkerGuardCommandsForAPersonAreRefused) {
  ScriptedGuard turn_guard([](const ScriptedGuard::Asked&) { return std::string(); });
  // The worker guard is left unset on purpose; only the turn's guard is given below.
  Runtime runtime;
  runtime.store = trees_.store();
  runtime.provider = provider_.get();
  runtime.guard = &turn_guard;
  Script({Calls({Call("bash", R"({"command":"git push origin main"})")}),
          Calls({Verify("true", true)}), Say(kWorkerCompleted)});
  jobOutcome out = executeFlexibleJob(platform::Context(), runtime, job_, run_);
  ASSERT_FALSE(out.error) << out.error.text();
  // An ASSERT, because the next lines read index 0 and must not run on an empty list.
  ASSERT_FALSE(out.run.recent_actions.empty());
  EXPECT_EQ(out.run.recent_actions[0].output, "this command requires a human approval guard");
  EXPECT_TRUE(out.run.recent_actions[0].failed);
  EXPECT_TRUE(turn_guard.asked().empty());
}

class QAJobTest : public WorkerJobTest {
 protected:
  void SetUp() override {
    // The base setup runs first, since it fills in the tree, branch and services that a QA job
    // also needs. No baseline is set, so changes are judged against the tree as the job found it.
    WorkerJobTest::SetUp();
    job_.id = "qa";
    job_.task = platform::Json{{"summary", "Check the API"}, {"role", "qa"}, {"acceptance", {"x"}}};
    // The packet from the base setup describes the implementation task, so it has to be rebuilt
    // from the new one.
    job_.packet = platform::Json{{"task", job_.task}};
  }
};

// The two test files are written with z first and expected with a first, which shows that the
// recorded list is sorted and not in writing order. The third write is refused, so the application
// source stays as it was.
TEST_F(QAJobTest, NewTestsOnlyAreRecordedWithTheirFindings) {
  Script({
      Calls({Call("write", R"({"path":"tests/z_test.py","content":"def test_z(): pass\n"})"),
             Call("write", R"({"path":"tests/a.test.js","content":"test('a')\n"})"),
             Call("write", R"({"path":"src/app.js","content":"changed"})")}),  // refused
      Calls({Verify("false")}),
      Say(kWorkerBlocked),
  });
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  const devuvovidu::Run& run = out.run;
  EXPECT_EQ(run.status, "failed");
  // An implementation job that reports being blocked gets no stop reason; here the blocked review
  // is marked as findings.
  EXPECT_EQ(run.stop_reason, "qa_findings");
  EXPECT_EQ(run.output, kWorkerBlocked);
  EXPECT_THAT(run.qa_test_files, ElementsAre("tests/a.test.js", "tests/z_test.py"));
  // Computed after the job has ended, so the recorded hash must describe the tree as QA left it.
  auto fingerprint = sourceHash(tree_);
  ASSERT_TRUE(fingerprint.ok());
  EXPECT_EQ(run.reviewed_source_hash, *fingerprint);
  EXPECT_EQ(PlainGit(tree_, {"log", "-1", "--format=%s"}), "Team task qa: failed");
  EXPECT_EQ(PlainGit(tree_, {"show", "HEAD:src/app.js"}), "console.log('app');");
  std::string prompt = Bodies().at(0).dump();
  EXPECT_THAT(prompt, HasSubstr("Independently verify the supplied outcomes."));
}

TEST_F(QAJobTest, APassingReviewKeepsItsTests) {
  // The file's content is not run; the verify command only tests that it exists.
  Script({Calls({Call("write", R"({"path":"tests/api_test.py","content":"ok\n"})")}),
          Calls({Verify("test -f tests/api_test.py", true)}), Say(kWorkerCompleted)});
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.status, "passed") << out.run.output;
  EXPECT_EQ(out.run.stop_reason, "");
  EXPECT_THAT(out.run.qa_test_files, ElementsAre("tests/api_test.py"));
  EXPECT_EQ(PlainGit(tree_, {"log", "-1", "--format=%s"}), "Team task qa: passed");
}

TEST_F(QAJobTest, EditedSourceFailsWithoutACheckpoint) {
  // The change goes through the shell because the write tool refuses this path in a QA job. The
  // command itself runs, so the edit has to be found by comparing the source afterwards.
  Script({Calls({Call("bash", R"({"command":"echo changed > src/app.js"})")}),
          Calls({Verify("true", true)}), Say(kWorkerCompleted)});
  jobOutcome out = Execute();
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.run.status, "failed");
  // The changed source outweighs both the completed report and the passing final check.
  EXPECT_EQ(out.run.stop_reason, "qa_source_changed");
  EXPECT_EQ(out.run.output, kQASourceChanged);
  EXPECT_TRUE(out.run.qa_test_files.empty());
  // The commit is left out, so the branch does not take in the edited source.
  EXPECT_EQ(out.run.commit, "");
  EXPECT_EQ(Head(), base_head_);
  EXPECT_TRUE(base_.asked().empty());
}

}  // namespace
}  // namespace devuvovidu
