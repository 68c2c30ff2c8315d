/*
 * Drives the task tool against a scripted HTTP gateway and checks both what the tool returns and
 * what its child agents sent. Replies are queued in the order in which the agents will ask, so one
 * queue serves caller, child and grandchild, and a request's position in the recorded list tells
 * whose it was. The recorded bodies show the model, effort, messages and tool answers of an agent,
 * while the result text shows its answer and a summary of steps, tool calls and cache hits. The
 * agents of a test share the fixture's registry and provider, and a child can call the task tool
 * because it sits in that same registry.
 */
#include "internal/subagent/task_tool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/agent_testing.h"
#include "internal/audit/approval.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/registry.h"
#include "internal/tools/workspace.h"
#include "platform/files.h"
#include "platform/text.h"

namespace subagent {
namespace {

using agent::fakes::FakeCall;
using agent::fakes::FakeUsage;
using agent::fakes::ReplyBody;
using agent::fakes::ScriptedGuard;
using agent::fakes::SilentTool;

// The gateway is declared before the provider and the registry, so it is destroyed after them and
// its URL stays served while they exist. Configs made here borrow raw pointers to the provider and
// registry and must not outlive the fixture.
class TaskToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::MakeTempDir("subagent-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    // Scripted read calls name this file, so they succeed and the child goes on as after real
    // work.
    ASSERT_TRUE(platform::WriteFile(platform::JoinPath(dir_, "a.txt"), "alpha\n", 0644).ok());
    auto ws = tools::NewWorkspace(dir_);
    ASSERT_TRUE(ws.ok());
    ASSERT_TRUE(registry_.Register(std::make_shared<tools::ReadTool>(*ws)).ok());
    ASSERT_TRUE(registry_.Register(std::make_shared<tools::WriteTool>(*ws)).ok());
    ASSERT_TRUE(registry_.Register(std::make_shared<SilentTool>()).ok());
    llm::HTTPProviderOptions options;
    options.base_url = gateway_.url();
    // Differs from the assembly's model name, so a request that shows "assembly-model" proves that
    // the tool passed a model on instead of leaving the provider its own.
    options.model = "gateway-model";
    provider_ = std::make_unique<llm::HTTPProvider>(options);
  }
  // Removal is best effort: its status is dropped, so a directory left behind does not fail a
  // test.
  void TearDown() override { (void)platform::RemoveAll(dir_); }

  // Leaves model, thinking, depth, step limit and callbacks at their defaults, so a test that sets
  // none of them sees the fallback to the assembly's values and a depth limit of 1.
  Config BaseConfig() {
    Config c;
    c.provider = provider_.get();
    c.registry = &registry_;
    c.assembly.identity = "You are a helper.";
    c.assembly.model = "assembly-model";
    c.assembly.reasoning_effort = "medium";
    return c;
  }

  // Makes the task tool and registers it beside the other tools.
  std::shared_ptr<Tool> Install(Config c) {
    auto t = Tool::New(std::move(c));
    EXPECT_TRUE(t.ok()) << t.error().text();
    // This is the registry the config already points to, so an agent run by the tool finds the
    // task tool too, although the tool was built before it was registered.
    EXPECT_TRUE(registry_.Register(*t).ok());
    return *t;
  }

  // Queues one model turn. A reply with calls makes the agent run them and ask again, and one
  // without calls ends its turn, so each step of each agent needs one queued reply.
  void Reply(std::string_view text, std::vector<FakeCall> calls = {}, FakeUsage usage = {}) {
    gateway_.Enqueue(llm::FakeReply::Json(ReplyBody(text, calls, usage)));
  }

  // Reads the first block only; a result without content gives an empty string instead of an
  // access past the end.
  static std::string ResultText(const tools::Result& r) {
    return r.content.empty() ? "" : r.content[0].text;
  }

  // The content of the tool message answering `call_id` in a request body.
  static std::string ToolAnswer(const platform::Json& body, const std::string& call_id) {
    for (const auto& m : body["messages"]) {
      if (m["role"] == "tool" && m["tool_call_id"] == call_id) return m["content"];
    }
    // A visible marker makes a missing answer fail the comparison with readable text.
    return "<none>";
  }

  std::string dir_;
  llm::FakeGateway gateway_;
  std::unique_ptr<llm::HTTPProvider> provider_;
  tools::Registry registry_;
};

TEST_F(TaskToolTest, NewChecksRequirementsAndDefinition) {
  Config c;
  // Both pointers are null here, and the error names the provider, which fixes the order of the
  // two checks.
  auto t = Tool::New(c);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "subagent: a provider is required");
  c.provider = provider_.get();
  t = Tool::New(c);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "subagent: a tool registry is required");

  std::shared_ptr<Tool> tool = Install(BaseConfig());
  tools::Definition d = tool->GetDefinition();
  EXPECT_EQ(d.name, "task");
  // The task call counts as read-only even though a child may write; the child's own calls are put
  // to the guard one by one, as ChildApprovalPausesTheCallersTurn shows.
  EXPECT_TRUE(d.read_only);
  EXPECT_FALSE(d.defer_load);
  EXPECT_EQ(d.description,
            "Delegate a self-contained task to a separate agent with its own context. Use it for "
            "work that involves a lot of searching or reading whose detail you do not need "
            "afterwards: only the final answer comes back, so your own context stays small. The "
            "subagent cannot ask you questions.");
  // Compared as parsed JSON, so the order of keys and the spacing in the parameters text do not
  // matter.
  auto params = platform::ParseJson(d.parameters);
  ASSERT_TRUE(params.ok());
  // The whole schema, so that every word the model reads is pinned down.
  platform::Json want = platform::Json::parse(R"({
    "type": "object",
    "properties": {
      "description": {"type": "string"},
      "prompt": {"type": "string"},
      "model": {"type": "string"},
      "thinking": {"type": "string", "enum": ["minimal", "low", "medium", "high", "default"]}
    },
    "required": ["description", "prompt"]
  })");
  want["properties"]["description"]["description"] = "A three to five word label for the task.";
  want["properties"]["prompt"]["description"] =
      "The complete, self-contained task. The subagent cannot see this conversation, so include "
      "everything it needs.";
  want["properties"]["model"]["description"] =
      "Model for the subagent, named by the operator. Omit to use yours. Only use a name the "
      "operator has given you - you cannot list what is available, and an invented name fails.";
  want["properties"]["thinking"]["description"] =
      "Reasoning effort for the subagent. Omit to use yours.";
  // Equality of the whole value also fails on an extra property or key, which separate lookups
  // would miss.
  EXPECT_EQ(*params, want);
}

TEST_F(TaskToolTest, AnswerWithSummaryLine) {
  // The calls add up to 2 + 3 = 5. The cache rate leaves the first request out, as nothing can be
  // cached yet: 900 + 900 cached of 1000 + 1000 prompt tokens is 90%. Counting all three requests
  // would give 1800 of 3000, or 60%.
  Reply("", {{"a1", "read", R"({"path":"a.txt"})"}, {"a2", "silent", "{}"}},
        {.prompt_tokens = 1000});
  Reply("", {{"b1", "silent", "{}"}, {"b2", "silent", "{}"}, {"b3", "read", R"({"path":"a.txt"})"}},
        {.prompt_tokens = 1000, .cached_tokens = 900});
  Reply("All done.", {}, {.prompt_tokens = 1000, .cached_tokens = 900});
  std::vector<std::pair<std::string, int>> steps;
  Config c = BaseConfig();
  c.model = "child-model";
  c.thinking = "low";
  // The callback holds a reference to `steps`, which therefore has to live until Execute returns.
  c.on_step = [&](const std::string& label, int step) { steps.emplace_back(label, step); };
  std::shared_ptr<Tool> tool = Install(c);

  auto r = tool->Execute(platform::Context::Background(),
                         R"({"description":"","prompt":"Find the alpha."})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(ResultText(*r), "All done.\n\n[subagent: 3 step(s), 5 tool call(s), cache hit 90%]");
  // An empty description is replaced by the label "subagent", and steps are numbered from 1.
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, int>>{
                       {"subagent", 1}, {"subagent", 2}, {"subagent", 3}}));

  auto requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  platform::Json first = requests[0].JsonBody();
  EXPECT_EQ(first["model"], "child-model");
  EXPECT_EQ(first["reasoning"]["effort"], "low");
  EXPECT_EQ(first["stream"], false);        // the child does not stream
  ASSERT_EQ(first["messages"].size(), 2u);  // its own, empty conversation
  EXPECT_EQ(first["messages"][0]["content"], "You are a helper.");
  EXPECT_EQ(first["messages"][1]["content"], "Find the alpha.");
}

TEST_F(TaskToolTest, CallSettingsWinThenToolThenAssembly) {
  struct Case {
    std::string tool_model, tool_thinking, args;
    std::string want_model, want_effort;
  };
  // Each row adds one level: assembly alone, the tool's settings over it, the call's settings over
  // both. In the last row "default" is a value of its own: it removes the inherited "medium"
  // instead of falling back to it.
  const Case cases[] = {
      {"", "", R"({"prompt":"p"})", "assembly-model", "medium"},
      {"tm", "high", R"({"prompt":"p"})", "tm", "high"},
      {"tm", "high", R"({"prompt":"p","model":"cm","thinking":"minimal"})", "cm", "minimal"},
      {"", "", R"({"prompt":"p","thinking":"default"})", "assembly-model", ""},
  };
  for (const Case& k : cases) {
    Reply("answer");
    Config c = BaseConfig();
    c.model = k.tool_model;
    c.thinking = k.tool_thinking;
    // Four tools of the same name are built in this loop, so they stay out of the registry;
    // Execute does not need the tool to be registered.
    auto tool = Tool::New(c);
    ASSERT_TRUE(tool.ok());
    auto r = (*tool)->Execute(platform::Context::Background(), k.args);
    ASSERT_TRUE(r.ok());
    // A child that answered at once has no series to hit the cache.
    EXPECT_EQ(ResultText(*r), "answer\n\n[subagent: 1 step(s), 0 tool call(s), cache hit 0%]");
    // The child answers at once, so the last request is the only one of this case.
    platform::Json body = gateway_.LastRequest().JsonBody();
    EXPECT_EQ(body["model"], k.want_model) << k.args;
    // An empty effort means that the whole "reasoning" key is absent, not that it is sent empty.
    if (k.want_effort.empty()) {
      EXPECT_FALSE(body.contains("reasoning")) << k.args;
    } else {
      EXPECT_EQ(body["reasoning"]["effort"], k.want_effort) << k.args;
    }
  }
}

TEST_F(TaskToolTest, DepthOneRefusesTheChildsDelegation) {
  std::shared_ptr<Tool> tool = Install(BaseConfig());
  assemble::Config assembly = BaseConfig().assembly;
  // Taken after Install, since the schemas are a snapshot: taken earlier, they would lack the task
  // tool and the check of the offered tools below would fail.
  assembly.tools = registry_.Schemas();
  tool->SetAssembly(assembly);
  Reply("", {{"t1", "task", R"({"description":"deeper","prompt":"go deeper"})"}});
  Reply("did it myself");
  auto r = tool->Execute(platform::Context::Background(), R"({"prompt":"work"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The refused delegation still counts as a tool call, and the child carries on to a second step.
  EXPECT_EQ(ResultText(*r), "did it myself\n\n[subagent: 2 step(s), 1 tool call(s), cache hit 0%]");
  auto requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // A tool's answer travels in the request after the one whose reply made the call, so the answer
  // to t1 is looked up in the second request.
  EXPECT_EQ(ToolAnswer(requests[1].JsonBody(), "t1"),
            "subagents cannot delegate further (depth limit 1). Do this work directly.");
  // The child is offered the tools of the settings, the task tool among them.
  bool offered = false;
  platform::Json first = requests[0].JsonBody();
  for (const auto& t : first["tools"]) offered |= t["function"]["name"] == "task";
  EXPECT_TRUE(offered);
}

TEST_F(TaskToolTest, DepthTwoRunsAGrandchildWhoseDelegationIsRefused) {
  Config c = BaseConfig();
  c.max_depth = 2;
  std::vector<std::string> labels;
  c.on_step = [&](const std::string& label, int) { labels.push_back(label); };
  std::shared_ptr<Tool> tool = Install(c);
  // Replies are used up depth first: the child's first step blocks on its task call while the
  // grandchild takes the next two, and then the child takes the last. The request indices below
  // follow the same order, with 1 and 2 being the grandchild's.
  Reply("", {{"t1", "task", R"({"description":"grandchild","prompt":"go deeper"})"}});  // child
  Reply("", {{"t2", "task", R"({"prompt":"deeper still"})"}});  // grandchild
  Reply("gc answer");                                           // grandchild
  Reply("child answer");                                        // child
  auto r =
      tool->Execute(platform::Context::Background(), R"({"description":"child","prompt":"work"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Each summary counts its own agent only: four requests were served, yet the child reports 2
  // steps and 1 call.
  EXPECT_EQ(ResultText(*r), "child answer\n\n[subagent: 2 step(s), 1 tool call(s), cache hit 0%]");
  auto requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(ToolAnswer(requests[2].JsonBody(), "t2"),
            "subagents cannot delegate further (depth limit 2). Do this work directly.");
  // The grandchild's answer reaches the child with its summary line attached, just as a child's
  // answer reaches its caller.
  EXPECT_EQ(ToolAnswer(requests[3].JsonBody(), "t1"),
            "gc answer\n\n[subagent: 2 step(s), 1 tool call(s), cache hit 0%]");
  // Both levels report through the one on_step callback, and the order shows the grandchild's
  // steps nested between the child's.
  EXPECT_EQ(labels, (std::vector<std::string>{"child", "grandchild", "grandchild", "child"}));
}

TEST_F(TaskToolTest, RefusalsAndBadArguments) {
  Config deep = BaseConfig();
  // Depth 1 already equals the default limit of 1, so the tool refuses its own call before looking
  // for a child to run.
  deep.depth = 1;
  auto at_limit = Tool::New(deep);
  ASSERT_TRUE(at_limit.ok());
  auto r = (*at_limit)->Execute(platform::Context::Background(), R"({"prompt":"p"})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(ResultText(*r),
            "subagents cannot delegate further (depth limit 1). Do this work directly.");

  auto tool = Tool::New(BaseConfig());
  ASSERT_TRUE(tool.ok());
  r = (*tool)->Execute(platform::Context::Background(), R"({"description":"x"})");
  // A missing prompt is an error result the model can read and correct, whereas the malformed
  // arguments below fail the call itself.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(ResultText(*r), "task requires a prompt describing what the subagent should do");

  // One input for each way to fail: JSON that is not an object, a field of the wrong type, and
  // text that is not JSON.
  for (const char* bad : {"[1]", R"({"prompt":5})", "not json"}) {
    r = (*tool)->Execute(platform::Context::Background(), bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(platform::StartsWith(r.error().text(), "subagent: invalid arguments: "))
        << r.error().text();
  }
  // None of the five calls above got as far as asking the model.
  EXPECT_EQ(gateway_.RequestCount(), 0u);
}

TEST_F(TaskToolTest, ChildStoppedAtItsStepLimit) {
  // A handler in place of queued replies answers every request with another tool call, so only the
  // step limit can end the child's turn.
  gateway_.SetHandler([](const llm::RecordedRequest&) {
    return llm::FakeReply::Json(ReplyBody("", {{"s", "silent", "{}"}}));
  });
  Config c = BaseConfig();
  c.max_steps = 3;
  std::shared_ptr<Tool> tool = Install(c);
  auto r = tool->Execute(platform::Context::Background(), R"({"prompt":"loop"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Running out of steps is reported as an ordinary result: the text names the reason and the
  // summary still counts the work, one call in each of the 3 steps.
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(ResultText(*r),
            "The subagent stopped after 3 step(s) without an answer: agent: the turn exceeded its "
            "step limit\n\n[subagent: 3 step(s), 3 tool call(s), cache hit 0%]");
}

TEST_F(TaskToolTest, ChildApprovalPausesTheCallersTurn) {
  // The empty string lets a call go ahead, as it does for the task call; only "write" asks for
  // approval.
  ScriptedGuard guard([](const ScriptedGuard::Asked& a) -> platform::Result<std::string> {
    if (a.tool == "write") return audit::ApprovalRequiredError("May the helper write b.txt?");
    return std::string();
  });
  Config c = BaseConfig();
  // The same guard serves the tool and, below, the caller, so its record holds the calls of both
  // agents in order.
  c.guard = &guard;
  Install(c);

  // The caller's turn: it calls the task tool, whose child wants to write.
  Reply("", {{"p1", "task", R"({"description":"writer","prompt":"write b.txt"})"}});
  // One reply for each agent is enough: the pending approval ends the child's turn and, through
  // the task call, the caller's as well.
  Reply("", {{"c1", "write", R"({"path":"b.txt","content":"x"})"}});
  session::Log log;
  agent::Config ac;
  ac.provider = provider_.get();
  ac.tools = &registry_;
  ac.guard = &guard;
  auto parent = agent::Agent::New(&log, ac);
  ASSERT_TRUE(parent.ok());
  auto [res, err] = parent->Run(platform::Context::Background(), "delegate");
  // A pause for approval is not an error of the turn; it comes back in `res.approval`, with the
  // question repeated as the text.
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(res.approval.has_value());
  EXPECT_EQ(res.approval->question, "May the helper write b.txt?");
  EXPECT_EQ(res.text, "May the helper write b.txt?");
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(dir_, "b.txt")));

  // The guard saw the task call itself as read-only, then the child's write
  // with the child's own conversation as the transcript.
  auto asked = guard.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].tool, "task");
  EXPECT_TRUE(asked[0].read_only);
  EXPECT_EQ(asked[1].tool, "write");
  ASSERT_EQ(asked[1].turns.size(), 3u);
  EXPECT_EQ(asked[1].turns[1].source, "runner");
  EXPECT_EQ(asked[1].turns[1].text, "write b.txt");

  // Nothing of the child's conversation entered the caller's log.
  std::vector<session::Message> msgs = log.DeriveMessages();
  // The task call is still answered in the log, by a fixed text, so the call does not stand
  // without a result; the approval request follows as a message of its own.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[3].source, "tool:task");
  EXPECT_EQ(msgs[3].content[0].text, "explicit user approval is required before this activity");
  EXPECT_EQ(msgs[4].source, "approval_request");
}

TEST_F(TaskToolTest, ChildEffortStaysOutOfTheCallersReports) {
  Install(BaseConfig());
  // The child's token counts are far larger than the caller's, so a leak would stand out: the
  // caller's 10 + 20 gives 30, while including the child would give 1030.
  Reply("", {{"p1", "task", R"({"prompt":"look around"})"}}, {.prompt_tokens = 10});
  Reply("", {{"c1", "read", R"({"path":"a.txt"})"}}, {.prompt_tokens = 500});  // child
  Reply("alpha is there", {}, {.prompt_tokens = 500});                         // child
  Reply("The helper found it.", {}, {.prompt_tokens = 20});
  session::Log log;
  agent::Config ac;
  ac.provider = provider_.get();
  ac.tools = &registry_;
  std::vector<std::string> results;
  int usages = 0;
  // Set on the caller only. If the child's calls were reported here too, "read" would appear
  // beside "task".
  ac.on_tool_result = [&](const session::Block& call, const tools::Result& r) {
    results.push_back(call.name);
  };
  ac.on_usage = [&](const llm::Usage&) { ++usages; };
  auto parent = agent::Agent::New(&log, ac);
  ASSERT_TRUE(parent.ok());
  auto [res, err] = parent->Run(platform::Context::Background(), "delegate");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(res.text, "The helper found it.");
  EXPECT_EQ(res.steps, 2);
  EXPECT_EQ(res.usage.uncached_input_tokens, 30);
  EXPECT_EQ(usages, 2);
  EXPECT_EQ(results, std::vector<std::string>{"task"});
  std::vector<session::Message> msgs = log.DeriveMessages();
  ASSERT_EQ(msgs.size(), 5u);
  // The child's effort shows up in the caller's log only as this one line of text inside the task
  // result.
  EXPECT_EQ(msgs[3].content[0].text,
            "alpha is there\n\n[subagent: 2 step(s), 1 tool call(s), cache hit 0%]");
}

}  // namespace
}  // namespace subagent
