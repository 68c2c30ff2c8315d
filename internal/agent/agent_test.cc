/*
 * Runs whole agent turns through the HTTP provider against a fake gateway that serves scripted
 * replies and records the requests. The fixture holds the log, tool registry, provider and
 * temporary workspace, and a test queues its replies before it runs the agent. Results are then
 * checked from several sides: the returned outcome, the events in the log, the request bodies the
 * gateway got and the callbacks in the order they fired. Cancellation tests stop a turn from a
 * second thread, and the steering tests add directions at chosen moments to pin down which are
 * recorded and which are refused.
 */
#include "internal/agent/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent_testing.h"
#include "internal/agent/text.h"
#include "internal/audit/approval.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/llm/service_error.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/registry.h"
#include "internal/tools/workspace.h"
#include "platform/files.h"
#include "platform/text.h"

namespace agent {
namespace {

using fakes::BlockingTool;
using fakes::FakeCall;
using fakes::FakeUsage;
using fakes::ReplyBody;
using fakes::ScriptedGuard;
using fakes::SilentTool;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Agents hold plain pointers to the provider, registry and log kept here, so the agents are locals
// of the test bodies and die before the fixture does.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::MakeTempDir("agent-test-");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    dir_ = *dir;
    auto ws = tools::NewWorkspace(dir_);
    ASSERT_TRUE(ws.ok());
    ASSERT_TRUE(registry_.Register(std::make_shared<tools::ReadTool>(*ws)).ok());
    ASSERT_TRUE(registry_.Register(std::make_shared<tools::WriteTool>(*ws)).ok());
    // The fixture keeps its own shared pointer to this tool, so a test can wait for it to start
    // while the registry runs it. The model calls it by the name "wait".
    ASSERT_TRUE(registry_.Register(blocking_).ok());
    ASSERT_TRUE(registry_.Register(std::make_shared<SilentTool>()).ok());
    llm::HTTPProviderOptions options;
    options.base_url = gateway_.url();
    options.model = "test-model";
    provider_ = std::make_unique<llm::HTTPProvider>(options);
  }
  // A failed cleanup is ignored, because it says nothing about the agent.
  void TearDown() override { (void)platform::RemoveAll(dir_); }

  // Leaves the callbacks, guard and limits at their defaults: no streaming, no retries, no
  // permission checks. The identity gives a known system prompt that tests can look for in the
  // request.
  Config BaseConfig() {
    Config c;
    c.provider = provider_.get();
    c.tools = &registry_;
    c.assembly.identity = "You are a test.";
    return c;
  }

  // Agents made here share log_, so a second agent in one test continues the first one's
  // conversation. EXPECT is used because gtest's ASSERT macros need a function returning void.
  Agent MakeAgent(Config c) {
    auto a = Agent::New(&log_, std::move(c));
    EXPECT_TRUE(a.ok()) << a.error().text();
    return std::move(*a);
  }

  // Each queued reply answers one model request, in order. A turn with one batch of tool calls
  // therefore needs two: the calling reply and the final one.
  void Reply(std::string_view text, std::vector<FakeCall> calls = {}, FakeUsage usage = {}) {
    gateway_.Enqueue(llm::FakeReply::Json(ReplyBody(text, calls, usage)));
  }

  // The events of one type, as messages.
  std::vector<session::Message> MessagesOf(std::string_view type) const {
    std::vector<session::Message> out;
    // Reads the raw events rather than the derived conversation, so what was recorded is checked
    // independently of how the log is turned into messages.
    for (const session::Event& e : log_.Events()) {
      if (e.type == type) out.push_back(*e.Message());
    }
    return out;
  }

  std::string WriteWorkspaceFile(const std::string& name, const std::string& data) {
    std::string path = platform::JoinPath(dir_, name);
    EXPECT_TRUE(platform::WriteFile(path, data, 0644).ok());
    return path;
  }

  std::string dir_;
  llm::FakeGateway gateway_;
  std::unique_ptr<llm::HTTPProvider> provider_;
  tools::Registry registry_;
  std::shared_ptr<BlockingTool> blocking_ = std::make_shared<BlockingTool>();
  session::Log log_;
};

TEST_F(AgentTest, NewChecksItsRequirementsInOrder) {
  // One config is filled in step by step, so each call to New fails on the next missing
  // requirement until none is left.
  Config none;
  auto a = Agent::New(nullptr, none);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "agent: a provider is required");
  none.provider = provider_.get();
  a = Agent::New(nullptr, none);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "agent: a tool registry is required");
  none.tools = &registry_;
  a = Agent::New(nullptr, none);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "agent: a session log is required");
  a = Agent::New(&log_, none);
  ASSERT_TRUE(a.ok());
  // These values come from New, since the config left them empty or at 0.
  EXPECT_EQ(a->config().input_source, "user");
  EXPECT_EQ(a->config().max_steps, 25);
  EXPECT_EQ(a->config().max_retries, 0);
  EXPECT_EQ(a->config().retry_delay, milliseconds(500));
}

TEST_F(AgentTest, RecordsPromptAndReply) {
  Reply("Hello there.", {}, {.prompt_tokens = 12, .completion_tokens = 3});
  std::vector<int> steps;
  std::vector<llm::Usage> usages;
  Config c = BaseConfig();
  c.on_step = [&](int s) { steps.push_back(s); };
  c.on_usage = [&](const llm::Usage& u) { usages.push_back(u); };
  Agent a = MakeAgent(c);
  // The spaces around the prompt are there to show that it is recorded and sent untrimmed,
  // although blank prompts are detected by trimming.
  auto [r, err] = a.Run(platform::Context::Background(), "  hi  ");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.text, "Hello there.");
  EXPECT_EQ(r.steps, 1);
  EXPECT_EQ(r.tool_calls, 0);
  EXPECT_EQ(r.series_id, "series-0");
  EXPECT_FALSE(r.cancelled);
  EXPECT_FALSE(r.approval.has_value());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.usage.uncached_input_tokens, 12);
  EXPECT_EQ(r.usage.output_tokens, 3);
  EXPECT_EQ(steps, std::vector<int>{1});
  ASSERT_EQ(usages.size(), 1u);

  // Exactly three events: the system prompt, the user's prompt and the reply. The order matters,
  // as the request is built from it.
  ASSERT_EQ(log_.Len(), 3);
  EXPECT_EQ(log_.Events()[0].type, "system/message");
  auto user = MessagesOf("user/message");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].source, "user");
  EXPECT_EQ(user[0].content, std::vector<session::Block>{session::Text("  hi  ")});
  auto replies = MessagesOf("assistant/message");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(TextOf(replies[0]), "Hello there.");

  platform::Json body = gateway_.LastRequest().JsonBody();
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], "You are a test.");
  EXPECT_EQ(body["messages"][1]["content"], "  hi  ");
}

TEST_F(AgentTest, BlankPromptRecordsNothingAndNewSystemPromptStartsASeries) {
  Reply("first");
  Agent a = MakeAgent(BaseConfig());
  ASSERT_FALSE(a.Run(platform::Context::Background(), "question").error);

  Reply("second");
  Config c = BaseConfig();
  // A different identity changes the system prompt, which moves the content generation from 0 to 1
  // and so gives "series-1" below.
  c.assembly.identity = "You are another test.";
  c.input_source = "runner";
  Agent b = MakeAgent(c);
  auto [r, err] = b.Run(platform::Context::Background(), " \n\t ");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.text, "second");
  EXPECT_EQ(r.series_id, "series-1");
  // The one user message is "question" from the first turn; the blank prompt added none.
  EXPECT_EQ(MessagesOf("user/message").size(), 1u);
  platform::Json body = gateway_.LastRequest().JsonBody();
  // The new system prompt takes the first place while the earlier question and answer are still
  // sent after it.
  EXPECT_EQ(body["messages"][0]["content"], "You are another test.");
  EXPECT_EQ(body["messages"][1]["content"], "question");
  EXPECT_EQ(body["messages"][2]["content"], "first");
}

TEST_F(AgentTest, StepLimitRecordsTheFirstBatchThenFails) {
  WriteWorkspaceFile("a.txt", "alpha\n");
  Reply("", {{"c1", "read", R"({"path":"a.txt"})"}});
  // Stays in the queue: the limit of 1 is met after the first batch, and the request count of 1
  // below shows that no second call was made.
  Reply("never asked for");
  Config c = BaseConfig();
  c.max_steps = 1;
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "read it");
  EXPECT_TRUE(err.SameAs(ErrStepLimit())) << err.text();
  EXPECT_EQ(err.text(), "agent: the turn exceeded its step limit");
  EXPECT_EQ(r.steps, 1);
  EXPECT_EQ(r.tool_calls, 1);
  EXPECT_EQ(gateway_.RequestCount(), 1u);
  // The result is in the log although the turn failed, because the limit is checked at the start
  // of the next step.
  auto results = MessagesOf("tool/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].source, "tool:read");
  EXPECT_EQ(results[0].content[0].call_id, "c1");
  EXPECT_NE(results[0].content[0].text.find("alpha"), std::string::npos);
  EXPECT_FALSE(results[0].content[0].is_error);
}

TEST_F(AgentTest, RetriesWaitHalfASecondThenDoubling) {
  std::mutex mu;
  std::vector<steady_clock::time_point> arrivals;
  gateway_.SetHandler([&](const llm::RecordedRequest&) {
    // The handler may run on a thread of the gateway, so the arrival times are guarded.
    std::lock_guard<std::mutex> lock(mu);
    arrivals.push_back(steady_clock::now());
    // The arrival has just been added, so requests 1 to 3 fail and the fourth succeeds.
    if (arrivals.size() <= 3) return llm::FakeReply::Json(R"({"error":{"message":"boom"}})", 500);
    return llm::FakeReply::Json(ReplyBody("made it"));
  });
  Config c = BaseConfig();
  // Three retries are just enough for three failures. The delay is left unset to check the default
  // of 500 ms.
  c.max_retries = 3;
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.text, "made it");
  EXPECT_EQ(r.steps, 1);
  EXPECT_EQ(a.Meter().Attempts(), 1);  // a retried call is recorded once
  ASSERT_EQ(arrivals.size(), 4u);
  const milliseconds want[] = {milliseconds(500), milliseconds(1000), milliseconds(2000)};
  for (int i = 0; i < 3; ++i) {
    // Only lower bounds are checked, as a busy machine can make any wait longer. For i = 2 the gap
    // between the third and fourth request must be at least 2000 ms.
    EXPECT_GE(arrivals[i + 1] - arrivals[i], want[i]) << "wait " << i;
  }
}

TEST_F(AgentTest, RetriesGiveUpWithTheAttemptCount) {
  gateway_.SetHandler([](const llm::RecordedRequest&) {
    return llm::FakeReply::Json(R"({"error":{"message":"boom"}})", 500);
  });
  Config c = BaseConfig();
  // Two retries after the first attempt make three requests, which is the count named in the error
  // text.
  c.max_retries = 2;
  c.retry_delay = milliseconds(5);
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::StartsWith(
      err.text(), "agent: request failed after 3 attempt(s): llm: Varnoc AI returned 500: boom"))
      << err.text();
  EXPECT_EQ(gateway_.RequestCount(), 3u);
  // A step counts once its model call succeeds, so three failed attempts leave it at 0.
  EXPECT_EQ(r.steps, 0);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.series_id, "series-0");  // the outcome so far comes with the error
}

TEST_F(AgentTest, NonRetryableFailureIsReturnedUnchangedAfterOneAttempt) {
  // The status is 429, as in the next test, but the code in the body tells that waiting will not
  // help.
  gateway_.SetHandler([](const llm::RecordedRequest&) {
    return llm::FakeReply::Json(
        R"({"error":{"message":"no quota","code":"insufficient_quota","type":"quota"}})", 429);
  });
  Config c = BaseConfig();
  c.max_retries = 3;
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  ASSERT_TRUE(err);
  // Retries were allowed, so a single request shows that the kind of error stopped them, not the
  // limit.
  EXPECT_EQ(gateway_.RequestCount(), 1u);
  const llm::ServiceError* se = llm::FindServiceError(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "request_limit");
  EXPECT_EQ(err.text(), se->Text());  // not wrapped
}

TEST_F(AgentTest, RetryableServiceErrorIsRetried) {
  // Same status as the quota failure above but a different code, and here the request is repeated.
  // The status alone does not decide.
  gateway_.Enqueue(llm::FakeReply::Json(
      R"({"error":{"message":"slow down","code":"rate_limit_exceeded"}})", 429));
  Reply("ok");
  Config c = BaseConfig();
  c.max_retries = 1;
  c.retry_delay = milliseconds(5);
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(gateway_.RequestCount(), 2u);
}

// Cancels `cancel` from another thread once `ready` returns.
class Canceller {
 public:
  Canceller(std::function<void()> ready, platform::CancelFunc cancel)
      : thread_([ready = std::move(ready), cancel = std::move(cancel)] {
          ready();
          // The signal fires when the request or tool has started; the pause lets the turn settle
          // into its wait, so the cancel arrives in the middle of it.
          std::this_thread::sleep_for(milliseconds(50));
          cancel();
        }) {}
  // Joining keeps the thread from outliving the objects its callback refers to. The canceller is
  // declared after the agent and before Run, so it is already waiting when the turn starts.
  ~Canceller() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_F(AgentTest, CancelDuringAStreamedModelCall) {
  llm::FakeReply hanging =
      llm::FakeReply::Events({llm::ContentDelta("par")}, milliseconds(0), false);
  // The connection stays open after the first increment, so the turn can end just by being
  // cancelled.
  hanging.hold_open = true;
  gateway_.Enqueue(hanging);
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::vector<std::string> deltas;
  Config c = BaseConfig();
  c.on_delta = [&](const llm::Delta& d) { deltas.push_back(d.text); };
  // Retries are allowed so that the request count of 1 below proves cancellation is not treated as
  // a failure to repeat.
  c.max_retries = 3;
  Agent a = MakeAgent(c);
  Canceller canceller([&] { gateway_.WaitForRequests(1, milliseconds(5000)); }, cancel);
  auto start = steady_clock::now();
  auto [r, err] = a.Run(ctx, "go");
  // Without the cancel the reply never ends.
  EXPECT_LT(steady_clock::now() - start, milliseconds(30000));
  EXPECT_TRUE(err.Is(platform::ErrCanceled())) << err.text();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.steps, 0);
  EXPECT_EQ(gateway_.RequestCount(), 1u);  // no retry after cancellation
  // The increment "par" reached the callback, but a reply that never completed is not recorded.
  EXPECT_EQ(MessagesOf("assistant/message").size(), 0u);
}

TEST_F(AgentTest, CancelDuringAToolCall) {
  // The first call blocks until it is cancelled, and the second is there to show that the rest of
  // the batch is not started.
  Reply("", {{"c1", "wait", "{}"}, {"c2", "silent", "{}"}});
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  int results = 0;
  Config c = BaseConfig();
  c.on_tool_result = [&](const session::Block&, const tools::Result&) { ++results; };
  Agent a = MakeAgent(c);
  Canceller canceller([&] { blocking_->WaitStarted(); }, cancel);
  auto [r, err] = a.Run(ctx, "go");
  EXPECT_TRUE(err.Is(platform::ErrCanceled())) << err.text();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.steps, 1);
  // The turn leaves on the tool's error before the call is counted or its callback runs, although
  // the model call before it counts as a step.
  EXPECT_EQ(r.tool_calls, 0);
  EXPECT_EQ(results, 0);
  EXPECT_EQ(MessagesOf("tool/result").size(), 0u);  // the call stays unanswered in the log
  EXPECT_EQ(MessagesOf("assistant/message").size(), 1u);
}

TEST_F(AgentTest, CancelDuringARetryWait) {
  gateway_.SetHandler([](const llm::RecordedRequest&) {
    return llm::FakeReply::Json(R"({"error":{"message":"boom"}})", 503);
  });
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  Config c = BaseConfig();
  c.max_retries = 3;
  // Far longer than the limit checked below, so finishing in time shows that the cancel woke the
  // wait instead of the wait running out.
  c.retry_delay = std::chrono::seconds(30);
  Agent a = MakeAgent(c);
  Canceller canceller([&] { gateway_.WaitForRequests(1, milliseconds(5000)); }, cancel);
  auto start = steady_clock::now();
  auto [r, err] = a.Run(ctx, "go");
  EXPECT_LT(steady_clock::now() - start, milliseconds(10000));
  EXPECT_TRUE(err.SameAs(platform::ErrCanceled())) << err.text();
  EXPECT_TRUE(r.cancelled);
  // The failed first attempt is the sole request; no retry follows the interrupted wait.
  EXPECT_EQ(gateway_.RequestCount(), 1u);
}

TEST_F(AgentTest, CancelledBeforeTheTurnCallsNoModel) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Cancelled before the turn begins. The turn still synchronises the system prompt and records
  // the user's prompt, and first looks at the context when it enters its loop.
  cancel();
  Agent a = MakeAgent(BaseConfig());
  auto [r, err] = a.Run(ctx, "go");
  EXPECT_TRUE(err.SameAs(platform::ErrCanceled()));
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(gateway_.RequestCount(), 0u);
  EXPECT_EQ(MessagesOf("user/message").size(), 1u);  // the prompt is still recorded
}

TEST_F(AgentTest, ApprovalPausesTheBatch) {
  WriteWorkspaceFile("a.txt", "alpha\n");
  // Three calls cover the three cases of a paused batch: one that runs, one that needs approval
  // and one behind it that is not run.
  Reply("", {{"c1", "read", R"({"path":"a.txt"})"},
             {"c2", "write", R"({"path":"b.txt","content":"x"})"},
             {"c3", "read", R"({"path":"a.txt"})"}});
  ScriptedGuard guard([](const ScriptedGuard::Asked& a) -> platform::Result<std::string> {
    if (a.tool == "write") {
      // The approval error is wrapped on purpose: the agent must find it inside another error, not
      // just at the top.
      return platform::Wrapf(audit::ApprovalRequiredError("May I write b.txt?"), "guard");
    }
    return std::string();
  });
  SteeringQueue queue;
  std::vector<std::string> deltas;
  std::vector<tools::Result> seen;
  Config c = BaseConfig();
  c.guard = &guard;
  // Setting this makes the provider ask for a stream, though the queued reply is a plain JSON
  // body. It also receives the approval question, which is text and not reasoning.
  c.on_delta = [&](const llm::Delta& d) {
    deltas.push_back(d.text);
    EXPECT_TRUE(d.reasoning.empty());
  };
  c.on_tool_result = [&](const session::Block&, const tools::Result& res) {
    seen.push_back(res);
    // Called for all three results, unrun call included, so directions are waiting when the turn
    // pauses.
    queue.Add("a direction that arrives during the batch");
  };
  Agent a = MakeAgent(c);
  auto [r, err] = a.RunSteerable(platform::Context::Background(), "do it", &queue);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(r.approval.has_value());
  EXPECT_EQ(r.approval->question, "May I write b.txt?");
  EXPECT_EQ(r.text, "May I write b.txt?");
  // The read, the write awaiting approval and the unrun read each got a result, so all three
  // count.
  EXPECT_EQ(r.tool_calls, 3);
  EXPECT_EQ(r.steps, 1);
  EXPECT_EQ(gateway_.RequestCount(), 1u);
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(dir_, "b.txt")));

  // The guard saw the first read and the write, not the unrun call.
  auto asked = guard.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].read_only);
  EXPECT_FALSE(asked[1].read_only);
  ASSERT_GE(asked[1].turns.size(), 2u);
  // The guard can read the conversation so far, including who gave the prompt, to judge the call
  // against it.
  EXPECT_EQ(asked[1].turns[1].text, "do it");
  EXPECT_EQ(asked[1].turns[1].source, "user");

  auto results = MessagesOf("tool/result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].content[0].is_error);
  // The question itself is not in the tool result; the model gets this fixed text for the call,
  // and the question follows as a message of its own.
  EXPECT_EQ(
      results[1].content[0],
      session::ToolResult("c2", "explicit user approval is required before this activity", true));
  EXPECT_EQ(
      results[2].content[0],
      session::ToolResult("c3", "Not run: this turn is waiting for explicit user approval.", true));
  EXPECT_EQ(seen.size(), 3u);

  auto replies = MessagesOf("assistant/message");
  // The first is the reply with the tool calls, the second the approval question, marked by its
  // source so that it can be told from the model's own words.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].source, "approval_request");
  EXPECT_EQ(replies[1].role, "assistant");
  EXPECT_EQ(TextOf(replies[1]), "May I write b.txt?");
  EXPECT_EQ(deltas.back(), "May I write b.txt?");

  // Directions that waited at the pause are closed in, never recorded.
  EXPECT_EQ(MessagesOf("user/message").size(), 1u);
  EXPECT_FALSE(queue.Add("too late"));
}

TEST_F(AgentTest, GuardRefusalBecomesAnErrorResult) {
  Reply("", {{"c1", "write", R"({"path":"b.txt","content":"x"})"}});
  // Used because a refusal does not end the turn: the model is called again and can react to it.
  Reply("understood");
  ScriptedGuard guard([](const ScriptedGuard::Asked&) -> platform::Result<std::string> {
    return std::string("The user refused this write.");
  });
  Config c = BaseConfig();
  c.guard = &guard;
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "write");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.text, "understood");
  // A refused call still got a result, so it is counted although the tool did not run.
  EXPECT_EQ(r.tool_calls, 1);
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(dir_, "b.txt")));
  auto results = MessagesOf("tool/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].content[0], session::ToolResult("c1", "The user refused this write.", true));
}

TEST_F(AgentTest, GuardErrorEndsTheTurnUnchanged) {
  Reply("", {{"c1", "silent", "{}"}});
  platform::Error failure = platform::Error::New("prompter: window closed");
  ScriptedGuard guard(
      [&](const ScriptedGuard::Asked&) -> platform::Result<std::string> { return failure; });
  Config c = BaseConfig();
  c.guard = &guard;
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  // The same error object comes back without a wrapper, so a caller can recognise its own guard's
  // failure.
  EXPECT_TRUE(err.SameAs(failure));
  EXPECT_FALSE(r.cancelled);
  // No result was made for the call, so it is not counted, unlike a refusal.
  EXPECT_EQ(r.tool_calls, 0);
}

TEST_F(AgentTest, ToolResultsAreCutToTheByteBudget) {
  std::string file;
  // 200 lines of 100 bytes give 20000 bytes, well above the budget of 16000. One-byte characters
  // let the test predict the cut exactly.
  for (int i = 0; i < 200; ++i) file += std::string(99, 'x') + "\n";
  WriteWorkspaceFile("big.txt", file);
  Reply("", {{"c1", "read", R"({"path":"big.txt"})"}, {"c2", "silent", "{}"}});
  Reply("done");
  std::vector<std::string> whole;
  Config c = BaseConfig();
  c.max_tool_result_bytes = 16000;
  c.on_tool_result = [&](const session::Block& call, const tools::Result& res) {
    whole.push_back(ResultText(res.content));
  };
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "read");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(whole.size(), 2u);
  ASSERT_GT(whole[0].size(), 20000u);  // the callback sees the whole result
  auto results = MessagesOf("tool/result");
  ASSERT_EQ(results.size(), 2u);
  // The first 16000 bytes are kept and the notice is added after them, so the recorded text is
  // longer than the budget by the length of the notice.
  EXPECT_EQ(results[0].content[0].text,
            whole[0].substr(0, 16000) +
                "\n[truncated by context budget; retrieve targeted line ranges or artifact fields "
                "before relying on omitted content]");
  // A tool without output is recorded with a placeholder, so the model does not see an empty
  // result.
  EXPECT_EQ(results[1].content[0].text, "(no output)");
  EXPECT_EQ(results[1].source, "tool:silent");
}

TEST_F(AgentTest, UnknownToolIsAnErrorResultNotAnError) {
  Reply("", {{"c1", "nosuch", "{}"}});
  Reply("ok");
  Agent a = MakeAgent(BaseConfig());
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  ASSERT_FALSE(err) << err.text();
  auto results = MessagesOf("tool/result");
  ASSERT_EQ(results.size(), 1u);
  // The registry answers for an unknown name with an ordinary result marked as an error, so the
  // model can correct itself in the next step.
  EXPECT_EQ(results[0].content[0].text, "No tool named \"nosuch\" is available.");
  EXPECT_TRUE(results[0].content[0].is_error);
}

TEST_F(AgentTest, LeakedToolCallAddsAWarning) {
  // The reply has text but no real tool call, so the turn ends normally and the warning is the
  // sole sign that nothing was run.
  Reply("<tool_call>{\"name\":\"read\"}</tool_call>");
  Agent a = MakeAgent(BaseConfig());
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.warnings, std::vector<std::string>{kLeakedCallWarning});
}

TEST_F(AgentTest, UsageMeterAndWebSearches) {
  Reply("", {{"c1", "silent", "{}"}}, {.prompt_tokens = 1000, .web_searches = 2});
  Reply("done", {}, {.prompt_tokens = 1000, .completion_tokens = 7, .cached_tokens = 900});
  Config c = BaseConfig();
  c.web_search_uses = 3;
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.steps, 2);
  EXPECT_EQ(r.web_searches, 2);
  // Prompt tokens include the cached ones: 1000 from the first call plus 1000 - 900 = 100 from the
  // second.
  EXPECT_EQ(r.usage.uncached_input_tokens, 1100);
  EXPECT_EQ(r.usage.cache_read_tokens, 900);
  EXPECT_EQ(r.usage.output_tokens, 7);
  EXPECT_EQ(r.usage.web_searches, 0);  // sums keep only the token counts
  // 900 of the 1000 prompt tokens of the second call came from the cache. Counted over both calls
  // the rate would be 0.45.
  EXPECT_DOUBLE_EQ(a.Meter().SeriesHitRate(), 0.9);
  auto requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].JsonBody()["web_search_uses"], 3);
  // 3 searches were allowed and the first reply used 2, so the second request offers 1.
  EXPECT_EQ(requests[1].JsonBody()["web_search_uses"], 1);
}

TEST_F(AgentTest, HugeUsagesSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // One such usage fits in int64, but two together overflow every sum. The completion count of one
  // below the maximum shows that the sum stops at the limit even when neither part is at it.
  const FakeUsage huge{.prompt_tokens = kMax, .completion_tokens = kMax - 1, .web_searches = kMax};
  Reply("", {{"c1", "silent", "{}"}}, huge);
  Reply("done", {}, huge);
  Config c = BaseConfig();
  c.web_search_uses = 3;
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.steps, 2);
  // Adding the maximum to itself stops there instead of wrapping to a negative number.
  EXPECT_EQ(r.web_searches, kMax);
  EXPECT_EQ(r.usage.uncached_input_tokens, kMax);
  EXPECT_EQ(r.usage.output_tokens, kMax);
  EXPECT_EQ(a.Meter().Totals().uncached_input_tokens, kMax);
  EXPECT_EQ(a.Meter().Totals().output_tokens, kMax);
  auto requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The remaining searches are 3 minus the maximum, cut to 0, and a request with 0 left omits the
  // field.
  EXPECT_FALSE(requests[1].JsonBody().contains("web_search_uses"));  // none left
}

TEST_F(AgentTest, StreamsIncrementsWhenAskedTo) {
  gateway_.Enqueue(llm::FakeReply::Events({llm::ReasoningDelta("hmm"), llm::ContentDelta("Hel"),
                                           llm::ContentDelta("lo"), llm::FinishDelta("stop"),
                                           llm::UsagePayload(5, 2)}));
  std::string text, reasoning;
  Config c = BaseConfig();
  // Each increment carries either text or reasoning, so joining both fields keeps the two streams
  // apart.
  c.on_delta = [&](const llm::Delta& d) {
    text += d.text;
    reasoning += d.reasoning;
  };
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  ASSERT_FALSE(err) << err.text();
  // The final text is built from the content increments alone; "hmm" does not appear in it.
  EXPECT_EQ(r.text, "Hello");
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(reasoning, "hmm");
  EXPECT_EQ(gateway_.LastRequest().JsonBody()["stream"], true);
}

TEST_F(AgentTest, RetryToolStartAndACutStreamAreReported) {
  // A reply that breaks off with a retryable error, its retry calling a
  // tool, then a reply whose stream ends without a finish reason or [DONE].
  gateway_.Enqueue(llm::FakeReply::Events(
      {llm::ContentDelta("cut "), R"({"error":{"message":"dropped","code":"server_error"}})"},
      milliseconds(0), false));
  // Answers the retry within step 1. Its tool writes a file, which the callback below uses to tell
  // whether the tool has run yet.
  gateway_.Enqueue(llm::FakeReply::Events(
      {llm::ToolCallDelta(0, "c1", "write", R"({"path":"r.txt","content":"x"})"),
       llm::FinishDelta("tool_calls")}));
  gateway_.Enqueue(llm::FakeReply::Events({llm::ContentDelta("tail"), llm::ContentDelta(" end")},
                                          milliseconds(0), false));
  std::vector<std::string> seen;
  Config c = BaseConfig();
  c.max_retries = 2;
  c.retry_delay = milliseconds(1);
  c.on_delta = [&](const llm::Delta& d) { seen.push_back("delta " + d.text); };
  c.on_step = [&](int step) { seen.push_back("step " + std::to_string(step)); };
  c.on_retry = [&](int attempt) { seen.push_back("retry " + std::to_string(attempt)); };
  c.on_tool_start = [&](const session::Block& call) {
    // The file must not exist at this point, which proves that the callback comes before the tool
    // runs and not just before its result.
    seen.push_back("start " + call.call_id + " ran=" +
                   (platform::FileExists(platform::JoinPath(dir_, "r.txt")) ? "yes" : "no"));
  };
  c.on_tool_result = [&](const session::Block& call, const tools::Result&) {
    seen.push_back("result " + call.call_id);
  };
  Agent a = MakeAgent(c);
  auto [r, err] = a.Run(platform::Context::Background(), "go");
  ASSERT_FALSE(err) << err.text();
  // "cut " is reported before its attempt fails and cannot be taken back, so "retry 1" tells a
  // listener to discard it. The step number is not repeated for the retry.
  EXPECT_EQ(seen, (std::vector<std::string>{"step 1", "delta cut ", "retry 1", "start c1 ran=no",
                                            "result c1", "step 2", "delta tail", "delta  end"}));
  EXPECT_EQ(r.text, "tail end");
  // The third stream stopped without a finish reason, yet its text is kept as the answer with a
  // warning. The broken first stream adds none, as its attempt failed.
  EXPECT_EQ(r.warnings, std::vector<std::string>{kEndedEarlyWarning});
  // The log holds only the retry's reply.
  for (const session::Message& m : MessagesOf(session::kAssistantMessage)) {
    for (const session::Block& b : m.content) EXPECT_EQ(b.text.find("cut"), std::string::npos);
  }
}

TEST_F(AgentTest, OnStepMayAddToTheRequest) {
  Reply("ok");
  Agent a = MakeAgent(BaseConfig());
  // The callback appends to the log after the prompt is recorded and before the request is
  // assembled, so the notice must be the last message sent.
  a.SetHooks(nullptr, [&](int step) {
    session::Message m;
    m.role = "user";
    m.content = {session::Text("budget notice")};
    m.source = "runner";
    ASSERT_TRUE(log_.Append(session::kUserMessage, m, session::AppendOp()).ok());
  });
  ASSERT_FALSE(a.Run(platform::Context::Background(), "go").error);
  platform::Json body = gateway_.LastRequest().JsonBody();
  EXPECT_EQ(body["messages"].back()["content"], "budget notice");
}

// --- Steering --------------------------------------------------------------

TEST_F(AgentTest, DirectionDuringTheModelCallContinuesTheTurn) {
  SteeringQueue queue;
  // Atomic because the handler may run on a thread other than the test's.
  std::atomic<int> calls{0};
  gateway_.SetHandler([&](const llm::RecordedRequest&) {
    if (calls.fetch_add(1) == 0) {
      // Added while the first model call is still open, so the direction is waiting when the turn
      // looks at the queue after the reply.
      EXPECT_TRUE(queue.Add("  also check the tests  "));
      return llm::FakeReply::Json(ReplyBody("first"));
    }
    return llm::FakeReply::Json(ReplyBody("second"));
  });
  std::vector<std::string> steered;
  Config c = BaseConfig();
  // Sets the prompt's source apart from that of directions, which are recorded as "user" below.
  c.input_source = "runner";
  c.on_steer = [&](const std::string& d) { steered.push_back(d); };
  Agent a = MakeAgent(c);
  auto [r, err] = a.RunSteerable(platform::Context::Background(), "go", &queue);
  ASSERT_FALSE(err) << err.text();
  // The text of the first reply was cleared when the direction continued the turn, but that reply
  // stays in the log.
  EXPECT_EQ(r.text, "second");
  EXPECT_EQ(r.steps, 2);
  // The direction arrives without the spaces around it, unlike a prompt, which is kept as given.
  EXPECT_EQ(steered, std::vector<std::string>{"also check the tests"});
  auto msgs = log_.DeriveMessages();
  // System prompt, prompt, first reply, direction, second reply.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[1].source, "runner");
  EXPECT_EQ(TextOf(msgs[2]), "first");
  EXPECT_EQ(msgs[3].role, "user");
  EXPECT_EQ(msgs[3].source, "user");
  EXPECT_EQ(TextOf(msgs[3]), "also check the tests");
  EXPECT_EQ(TextOf(msgs[4]), "second");
  EXPECT_EQ(gateway_.LastRequest().JsonBody()["messages"][3]["content"], "also check the tests");
  EXPECT_FALSE(queue.Add("after the turn"));  // refused once the turn has ended
}

TEST_F(AgentTest, DirectionDuringAToolCallFollowsItsResults) {
  SteeringQueue queue;
  Reply("", {{"c1", "silent", "{}"}});
  Reply("final");
  Config c = BaseConfig();
  c.on_tool_result = [&](const session::Block&, const tools::Result&) {
    // Added from within the batch, before the result itself is recorded. It must still come after
    // that result in the log.
    EXPECT_TRUE(queue.Add("stop after this"));
  };
  Agent a = MakeAgent(c);
  auto [r, err] = a.RunSteerable(platform::Context::Background(), "go", &queue);
  ASSERT_FALSE(err) << err.text();
  auto msgs = log_.DeriveMessages();
  // System prompt, prompt, tool call, tool result, direction, final reply. The direction may not
  // separate the call from its result.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[2].ToolCalls().size(), 1u);
  EXPECT_EQ(msgs[3].role, "tool");
  EXPECT_EQ(TextOf(msgs[4]), "stop after this");
  EXPECT_EQ(TextOf(msgs[5]), "final");
  EXPECT_EQ(r.text, "final");
}

TEST_F(AgentTest, DirectionAtTheFinalBoundaryIsTakenLaterOneRefused) {
  SteeringQueue queue;
  Reply("first");
  Reply("second");
  int replies_seen = 0;
  // The observer runs inside the append, on the turn's own thread, which hits the narrow moment
  // between recording a final reply and draining the queue without any timing.
  log_.SetObserver([&](const session::Event& e) {
    // Right after the first final reply is recorded, before the turn looks
    // at the queue.
    if (e.type == "assistant/message" && ++replies_seen == 1) {
      EXPECT_TRUE(queue.Add("one more thing"));
    }
  });
  Agent a = MakeAgent(BaseConfig());
  auto [r, err] = a.RunSteerable(platform::Context::Background(), "go", &queue);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r.text, "second");
  EXPECT_EQ(gateway_.RequestCount(), 2u);
  // The second reply found the queue empty and closed it, so a later direction is refused rather
  // than silently dropped.
  EXPECT_FALSE(queue.Add("after the boundary"));
  // The prompt and the one direction that was accepted.
  EXPECT_EQ(MessagesOf("user/message").size(), 2u);
}

TEST_F(AgentTest, QueueIsClosedOnFailure) {
  SteeringQueue queue;
  Reply("", {{"c1", "silent", "{}"}});
  Config c = BaseConfig();
  // The reply calls a tool, so the turn needs a second step and fails on the limit with the queue
  // still open.
  c.max_steps = 1;
  Agent a = MakeAgent(c);
  auto [r, err] = a.RunSteerable(platform::Context::Background(), "go", &queue);
  EXPECT_TRUE(err.SameAs(ErrStepLimit()));
  EXPECT_FALSE(queue.Add("late"));

  // A system prompt that cannot be synchronised ends the turn at once, and
  // still closes the queue.
  session::Log bad;
  session::Message user;
  user.role = "user";
  user.content = {session::Text("x")};
  // A log that begins with a user message has no place for the system prompt, so synchronising
  // fails before any model call.
  ASSERT_TRUE(bad.Append(session::kUserMessage, user, session::AppendOp()).ok());
  SteeringQueue other;
  auto b = Agent::New(&bad, BaseConfig());
  ASSERT_TRUE(b.ok());
  auto [r2, err2] = b->RunSteerable(platform::Context::Background(), "go", &other);
  EXPECT_EQ(err2.text(), "assemble: surface node 0 is not a system message");
  // The series is named after the system prompt is synchronised, so it is still empty here.
  EXPECT_TRUE(r2.series_id.empty());
  EXPECT_FALSE(other.Add("late"));
}

// Senders race the turn: every direction a sender got accepted must be
// recorded in the log, in order, and every later one refused.
TEST_F(AgentTest, ConcurrentDirectionsAreRecordedOrRefused) {
  gateway_.SetHandler(
      [](const llm::RecordedRequest&) { return llm::FakeReply::Json(ReplyBody("ok")); });
  for (int round = 0; round < 25; ++round) {
    session::Log log;
    SteeringQueue queue;
    Config c = BaseConfig();
    // Each of the 30 directions can cost one more model call, up to 31 in all, which the default
    // of 25 steps would cut short.
    c.max_steps = 10000;
    // The prompt gets another source so that the filter on "user" below picks out the directions
    // alone.
    c.input_source = "runner";
    auto a = Agent::New(&log, c);
    ASSERT_TRUE(a.ok());
    std::vector<std::string> accepted;
    std::thread sender([&, round] {
      // Seeded with the round number, so each round has its own pauses and the same ones on every
      // run; the interleaving with the turn still varies.
      std::mt19937 rng(round);
      for (int i = 0; i < 30; ++i) {
        std::string d = "d" + std::to_string(i);
        // A refusal means that the turn has closed the queue, so later directions would be refused
        // too and the sender stops.
        if (!queue.Add(d)) return;
        // Written by the sender alone and read after the join, so it needs no lock.
        accepted.push_back(d);
        // Pauses of 0 to 1999 microseconds spread the directions over the model calls and over the
        // moment the turn closes.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      }
    });
    auto [r, err] = a->RunSteerable(platform::Context::Background(), "go", &queue);
    sender.join();
    ASSERT_FALSE(err) << err.text();
    std::vector<std::string> recorded;
    for (const session::Message& m : log.DeriveMessages()) {
      if (m.role == "user" && m.source == "user") recorded.push_back(TextOf(m));
    }
    // Equality checks both sides of the promise: no accepted direction is missing, and none is
    // recorded twice, out of order or after a refusal.
    EXPECT_EQ(recorded, accepted) << "round " << round;
    EXPECT_EQ(r.text, "ok");
    EXPECT_FALSE(queue.Add("after"));
  }
}

}  // namespace
}  // namespace agent
