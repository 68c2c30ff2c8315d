// The agent engine as a whole, wired the way the desktop turn runner wires
// it: a fresh registry, permission guard and task tool per turn, a session
// log loaded from the project store with an observer that writes every event
// to the session file, and the agent loop talking to a gateway on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/agent_testing.h"
#include "internal/agent/steering.h"
#include "internal/assemble/assemble.h"
#include "internal/assemble/config.h"
#include "internal/assemble/tools.h"
#include "internal/diff/diff.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/permission/guard.h"
#include "internal/permission/policy.h"
#include "internal/session/event.h"
#include "internal/session/log.h"
#include "internal/session/message.h"
#include "internal/store/project.h"
#include "internal/store/store.h"
#include "internal/subagent/task_tool.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/registry.h"
#include "internal/tools/search_tools.h"
#include "internal/tools/webfetch_tool.h"
#include "internal/tools/workspace.h"
#include "internal/webfetch/fetch.h"
#include "internal/webfetch/webfetch_testing.h"
#include "internal/wire/outbound.h"
#include "platform/context.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/time.h"

namespace engine {
namespace {

using agent::fakes::FakeCall;
using agent::fakes::ReplyBody;
using platform::Json;
using std::chrono::milliseconds;

// Goes to the provider, which sends it in the X-Session-Id header, and is also the key under which
// both turns load and append the stored session.
constexpr char kSessionId[] = "session-1700000000000000000";

// One question the guard put to the user.
struct Question {
  std::string tool;
  std::string arguments;
  std::string preview;
  bool one_time_only = false;
  std::string risk_reason;
};

// Answers the guard's questions from a script, in order, and records each
// question. Declines every question beyond the script.
class ScriptedPrompter : public permission::Prompter {
 public:
  explicit ScriptedPrompter(std::vector<permission::PromptAnswer> answers)
      : answers_(std::move(answers)) {}

  platform::Result<permission::PromptAnswer> Ask(const platform::Context& ctx,
                                                 const permission::Request& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the script is consulted, so a question beyond the script is declined but
    // still counted. That is how the test notices a call that should not have asked: the number of
    // questions no longer matches.
    questions_.push_back({request.tool, request.arguments, request.ArgumentsPreview(),
                          request.one_time_only, request.risk_reason});
    if (next_ >= answers_.size()) return permission::PromptAnswer{};
    return answers_[next_++];
  }

  std::vector<Question> questions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return questions_;
  }

 private:
  // Guards `next_` and `questions_`, since turn 1 runs on a thread of its own while the test keeps
  // running on another. Mutable so that the const questions() can lock it.
  mutable std::mutex mu_;
  std::vector<permission::PromptAnswer> answers_;
  size_t next_ = 0;
  std::vector<Question> questions_;
};

// What the runner builds afresh for every turn.
struct TurnKit {
  // The task tool and the agent's config take plain pointers to the registry and the guard, so the
  // kit must outlive the agent built from it. As both are held through smart pointers, returning
  // the kit from BuildTurn does not move the objects themselves.
  std::unique_ptr<tools::Registry> registry;
  std::shared_ptr<ScriptedPrompter> prompter;
  std::shared_ptr<permission::Guard> guard;
  std::shared_ptr<subagent::Tool> task;
  assemble::Config assembly;
};

std::string JsonText(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A one-line picture of an event: its type, source and blocks.
std::string EventLine(const session::Event& e) {
  std::string line = e.type;
  std::optional<session::Message> m = e.Message();
  // The system prompt is left out so that expected lists need not repeat it; an event that carries
  // no message also shows as its bare type.
  if (!m || e.type == session::kSystemMessage) return line;
  if (!m->source.empty()) line += " (" + m->source + ")";
  for (const session::Block& b : m->content) {
    if (b.type == session::kBlockText) {
      line += " | " + b.text;
    } else if (b.type == session::kBlockToolCall) {
      line += " | call " + b.call_id + " " + b.name;
    } else {
      line += " | result " + b.call_id + (b.is_error ? " error" : "");
    }
  }
  return line;
}

std::vector<std::string> EventLines(const std::vector<session::Event>& events, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < events.size(); ++i) out.push_back(EventLine(events[i]));
  return out;
}

// A one-line picture of a chat-completions message of a request body.
std::string MessageLine(const Json& m) {
  std::string role = m.value("role", "");
  if (role == "system") return role;
  if (role == "tool") return "tool " + m.value("tool_call_id", "") + ": " + JsonText(m["content"]);
  std::string line = role;
  // Content that is missing or not a string adds nothing, so a reply made only of calls reads
  // `assistant [b3]`, while one with text reads `assistant: Updating the notes. [w1,b1,g1,b2]`.
  if (m.contains("content") && m["content"].is_string()) line += ": " + JsonText(m["content"]);
  if (m.contains("tool_calls")) {
    std::vector<std::string> ids;
    for (const Json& c : m["tool_calls"]) ids.push_back(c.value("id", ""));
    line += " [" + platform::Join(ids, ",") + "]";
  }
  return line;
}

std::vector<std::string> MessageLines(const Json& body) {
  std::vector<std::string> out;
  for (const Json& m : body["messages"]) out.push_back(MessageLine(m));
  return out;
}

// Every tool call of a request is answered by a tool message before the next
// other message, and every tool message answers a call of the reply before.
void ExpectCallsPaired(const Json& body) {
  // Ids of the calls still waiting for a result. After a reply with w1, b1, g1 and b2 it holds
  // four, each tool message takes out one, and the next message of another role must find it
  // empty. A second result for the same id erases nothing, so erase returns 0 and the check fails.
  std::set<std::string> open;
  for (const Json& m : body["messages"]) {
    if (m.value("role", "") == "tool") {
      EXPECT_EQ(open.erase(m.value("tool_call_id", "")), 1u) << "orphan result: " << m.dump();
      continue;
    }
    EXPECT_TRUE(open.empty()) << "unanswered call before: " << m.dump();
    // Cleared even after a failure, so one missing result is reported once and not again at each
    // later message.
    open.clear();
    if (m.contains("tool_calls")) {
      for (const Json& c : m["tool_calls"]) open.insert(c.value("id", ""));
    }
  }
  EXPECT_TRUE(open.empty()) << "unanswered call at the end";
}

// A file that cannot be read gives no lines, the same as an empty one; the callers compare the
// count. A closing newline starts no extra line: "a\nb\n" gives a and b, while "a\nb" gives a and
// b<unterminated>.
std::vector<std::string> FileLines(const std::string& path) {
  platform::Result<std::string> data = platform::ReadFile(path);
  if (!data.ok()) return {};
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = data->find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(data->substr(start, nl - start));
  }
  if (start < data->size()) lines.push_back(data->substr(start) + "<unterminated>");
  return lines;
}

// The session file holds one line per event of `log`, in order, each a JSON
// record of that event.
void ExpectFileMatchesLog(const std::string& path, const session::Log& log) {
  std::vector<std::string> lines = FileLines(path);
  ASSERT_EQ(static_cast<int64_t>(lines.size()), log.Len()) << path;
  for (size_t i = 0; i < lines.size(); ++i) {
    platform::Result<Json> record = platform::ParseJson(lines[i]);
    ASSERT_TRUE(record.ok()) << "line " << i << ": " << lines[i];
    EXPECT_EQ((*record)["seq"], static_cast<int64_t>(i));
    EXPECT_EQ((*record)["type"], log.Events()[i].type);
  }
}

std::string PayloadText(const session::Event& e) {
  std::optional<session::Message> m = e.Message();
  if (!m) return "<not a message>";
  std::string out = "role=" + m->role + " source=" + m->source;
  for (const session::Block& b : m->content) {
    out += " {" + b.type + " text=" + platform::Quote(b.text) + " id=" + b.call_id +
           " name=" + b.name + " args=" + platform::Quote(b.arguments) +
           (b.is_error ? " error" : "") + "}";
  }
  return out;
}

// The two logs hold the same conversation (times and sequence numbers are
// stamped afresh by a reload).
void ExpectSameEvents(const std::vector<session::Event>& got,
                      const std::vector<session::Event>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, static_cast<int64_t>(i));
    EXPECT_EQ(got[i].type, want[i].type) << i;
    // Byte for byte, tool-call arguments included: a reloaded conversation
    // must send the gateway what the live one sent.
    EXPECT_EQ(got[i].payload, want[i].payload)
        << i << ": " << PayloadText(got[i]) << "\n vs " << PayloadText(want[i]);
    EXPECT_EQ(got[i].surface, want[i].surface) << i;
  }
}

std::string WriteArgs(std::string_view path, std::string_view content) {
  platform::JsonWriter w;
  w.BeginObject().Key("path").String(path).Key("content").String(content).EndObject();
  return w.Take();
}

std::string BashArgs(std::string_view command) {
  platform::JsonWriter w;
  w.BeginObject().Key("command").String(command).EndObject();
  return w.Take();
}

// Waits until the file exists; false when `gave_up` turns true first or the
// limit passes.
bool WaitForFile(const std::string& path, const std::atomic<bool>& gave_up,
                 std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!platform::FileExists(path)) {
    // `gave_up` ends the wait early when the turn is over and nobody is left to create the file.
    // The steady clock keeps the limit independent of changes to the system time.
    if (gave_up.load() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Holds what outlives a turn: the two temporary directories, the fake gateway and web site, the
// provider and the lists that the callbacks fill. A test calls BuildTurn, OpenSession and
// AgentConfig for each turn, then runs an agent over the result. The lists are not cleared between
// turns, so `results_` and `deltas_` accumulate across both.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [dir, prefix] : {std::pair{&workspace_, "engine-ws-"}, {&root_, "engine-store-"}}) {
      platform::Result<std::string> made = platform::MakeTempDir(prefix);
      ASSERT_TRUE(made.ok()) << made.error().text();
      *dir = *made;
    }
    ASSERT_TRUE(platform::WriteFile(Path("notes.txt"), "alpha\nbeta\n", 0644).ok());
    site_.server().Get("/notes", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>Notes guide</title></head><body><p>Keep notes short.</p></body>"
          "</html>",
          "text/html");
    });
    llm::HTTPProviderOptions options;
    options.base_url = gateway_.url();
    options.model = "test-model";
    options.session_id = kSessionId;
    provider_ = std::make_unique<llm::HTTPProvider>(options);
  }

  void TearDown() override {
    (void)platform::RemoveAll(workspace_);
    (void)platform::RemoveAll(root_);
  }

  std::string Path(std::string_view name) const { return platform::JoinPath(workspace_, name); }

  // The registry in the runner's order, a manual-mode guard over `prompter`,
  // the task tool, and the prompt settings with the canonical tool list.
  TurnKit BuildTurn(std::vector<permission::PromptAnswer> answers) {
    TurnKit kit;
    kit.registry = std::make_unique<tools::Registry>();
    platform::Result<tools::Workspace> ws = tools::NewWorkspace(workspace_);
    EXPECT_TRUE(ws.ok());
    webfetch::TestSite* site = &site_;
    std::vector<std::shared_ptr<tools::Tool>> builtins = {
        std::make_shared<tools::ReadTool>(*ws),
        std::make_shared<tools::WriteTool>(*ws),
        std::make_shared<tools::EditTool>(*ws),
        std::make_shared<tools::GlobTool>(*ws),
        std::make_shared<tools::GrepTool>(*ws),
        std::make_shared<tools::BashTool>(*ws),
        std::make_shared<tools::WebFetchTool>(
            [site](const platform::Context& ctx, std::string_view url) {
              return webfetch::Fetch(ctx, url, site->MakeOptions());
            }),
    };
    for (const auto& tool : builtins) {
      platform::Status s = kit.registry->Register(tool);
      EXPECT_TRUE(s.ok()) << s.error().text();
    }
    kit.prompter = std::make_shared<ScriptedPrompter>(std::move(answers));
    kit.guard = permission::New(permission::Policy{}, kit.prompter);

    kit.assembly.model = "test-model";
    kit.assembly.identity = "You are Varnoc, a coding agent working in the user's folder.";
    kit.assembly.guidance = {{"tools", 10, "Use the tools to inspect and change files."}};

    subagent::Config task;
    task.provider = provider_.get();
    task.registry = kit.registry.get();
    task.guard = kit.guard.get();
    // Still without tools: the list cannot be made until the task tool itself is registered.
    // SetAssembly below supplies the completed settings.
    task.assembly = kit.assembly;
    platform::Result<std::shared_ptr<subagent::Tool>> made = subagent::Tool::New(std::move(task));
    EXPECT_TRUE(made.ok());
    kit.task = *made;
    EXPECT_TRUE(kit.registry->Register(kit.task).ok());

    // Read only after the task tool is registered, so its own schema is in the list. The order
    // matters: register, collect the schemas, then hand the completed settings back to the task
    // tool. Without the last step the tool would be left with settings that have no tool list.
    platform::Result<std::vector<wire::ToolSchema>> schemas =
        assemble::CanonicalizeTools(kit.registry->Schemas(), assemble::BuiltinToolOrder());
    EXPECT_TRUE(schemas.ok()) << schemas.error().text();
    kit.assembly.tools = *schemas;
    kit.task->SetAssembly(kit.assembly);
    return kit;
  }

  // Opens the session the runner's way: the stored log, or an empty one,
  // with an observer that writes each new event to the session file and
  // checks that the file holds it when Append returns.
  session::Log OpenSession(const store::Project& project) {
    // Any failed load counts as no session yet, so the caller checks the length: 0 in turn 1, the
    // length of the first log in turn 2.
    platform::Result<session::Log> loaded = project.Load(kSessionId);
    session::Log log = loaded.ok() ? std::move(*loaded) : session::Log();
    std::string path = project.SessionPath(kSessionId);
    // Attached after the stored events are in the log, so they are not appended to the file a
    // second time. The project and path are captured by value because the log is returned and used
    // after this function ends; `this` ties the log to the life of the fixture.
    log.SetObserver([this, project, path](const session::Event& e) {
      platform::Status s = project.Append(kSessionId, e);
      if (!s.ok()) {
        persist_failures_.push_back(s.error().text());
        return;
      }
      // Sequence numbers start at 0, so after event 4 the file must hold five lines. Counting at
      // this moment, and not at the end of the turn, exposes a write that comes late.
      if (static_cast<int64_t>(FileLines(path).size()) != e.seq + 1) {
        persist_failures_.push_back("event " + std::to_string(e.seq) + " is not on disk");
      }
    });
    return log;
  }

  agent::Config AgentConfig(TurnKit& kit) {
    agent::Config c;
    c.provider = provider_.get();
    c.tools = kit.registry.get();
    c.guard = kit.guard.get();
    c.assembly = kit.assembly;
    c.on_delta = [this](const llm::Delta& d) { deltas_ += d.text; };
    c.on_tool_result = [this](const session::Block& call, const tools::Result& r) {
      results_.push_back({call, r});
    };
    c.on_steer = [this](const std::string& d) { steered_.push_back(d); };
    return c;
  }

  // Relies on call ids being unique over both turns, since the first match would hide a later call
  // with the same id. Null means that no result was reported for the call.
  const tools::Result* ResultOf(std::string_view call_id) const {
    for (const auto& [call, result] : results_) {
      if (call.call_id == call_id) return &result;
    }
    return nullptr;
  }

  std::string workspace_;
  std::string root_;
  llm::FakeGateway gateway_;
  webfetch::TestSite site_;
  // Points at the gateway's URL and is declared after the gateway, so it is destroyed while the
  // gateway still exists. Both the agents and the task tool borrow it.
  std::unique_ptr<llm::HTTPProvider> provider_;

  // Filled by the callbacks, all on the turn's task.
  std::vector<std::string> persist_failures_;
  std::string deltas_;
  std::vector<std::pair<session::Block, tools::Result>> results_;
  std::vector<std::string> steered_;
};

// Runs three stages on one stored session, each resting on the one before: turn 1 writes the
// session file, turn 2 reloads it and adds to it, and the branches copy a prefix of it. The
// gateway's request list is shared throughout: requests 0 to 2 belong to turn 1, and 3 to 6 to
// turn 2 and its sub-agent.
TEST_F(EngineTest, TurnReloadContinueAndBranch) {
  auto [turn_ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(120));
  // The lambdas below capture a copy: clang 14 cannot capture a structured binding.
  const platform::Context ctx = turn_ctx;
  platform::Result<store::Store> opened = store::Store::Open(root_);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  platform::Result<store::Project> project = opened->Project(workspace_);
  ASSERT_TRUE(project.ok()) << project.error().text();
  const std::string session_path = project->SessionPath(kSessionId);

  // ---- Turn 1: a write, two shell commands, a search; a direction arrives
  // while the second command runs; the repeated redirect is declined.
  const std::string new_notes = "alpha\nBETA\ngamma\n";
  // Used twice, as b1 and b3, so that the declined repeat can be told from the granted first run:
  // only one delta line may end up in the file.
  const std::string append_cmd = "echo delta >> notes.txt";
  // Two marker files synchronise the command with the test: it creates `started`, then loops until
  // the test creates `release`. The direction is added between the two, so it arrives while the
  // batch is still running.
  const std::string slow_cmd =
      "touch started && while [ ! -e release ]; do sleep 0.02; done && cat notes.txt";
  const std::string grep_args = R"({"pattern":"delta","path":"notes.txt"})";
  std::vector<FakeCall> batch = {{"w1", "write", WriteArgs("notes.txt", new_notes)},
                                 {"b1", "bash", BashArgs(append_cmd)},
                                 {"g1", "grep", grep_args},
                                 {"b2", "bash", BashArgs(slow_cmd)}};
  // The first reply is streamed, its calls in fragments.
  std::vector<std::string> pieces = {llm::ContentDelta("Updating "),
                                     llm::ContentDelta("the notes.")};
  for (size_t i = 0; i < batch.size(); ++i) {
    const std::string& args = batch[i].arguments;
    // Only the first fragment carries the id and the name; the second is tied to it by the index
    // alone. For g1 the arguments are 38 characters, so the halves are `{"pattern":"delta",` and
    // `"path":"notes.txt"}`, neither of them valid JSON until joined.
    size_t half = args.size() / 2;
    pieces.push_back(
        llm::ToolCallDelta(static_cast<int>(i), batch[i].id, batch[i].name, args.substr(0, half)));
    pieces.push_back(llm::ToolCallDelta(static_cast<int>(i), "", "", args.substr(half)));
  }
  pieces.push_back(llm::FinishDelta("tool_calls"));
  pieces.push_back(llm::UsagePayload(120, 40));
  gateway_.Enqueue(llm::FakeReply::Events(pieces));
  gateway_.Enqueue(llm::FakeReply::Json(ReplyBody("", {{"b3", "bash", BashArgs(append_cmd)}})));
  gateway_.Enqueue(llm::FakeReply::Json(ReplyBody("notes.txt now has 4 lines.")));

  // One answer for each call that asks, in call order: w1, b1, b2 and b3. The search g1 asks
  // nothing, so five calls use up four answers. The second answer also asks to be remembered,
  // which must have no effect on a one-time command, and the last declines b3.
  TurnKit kit1 = BuildTurn({{.granted = true},
                            {.granted = true, .remember = true},
                            {.granted = true},
                            {.granted = false}});
  session::Log log1 = OpenSession(*project);
  ASSERT_EQ(log1.Len(), 0);
  platform::Result<agent::Agent> agent1 = agent::Agent::New(&log1, AgentConfig(kit1));
  ASSERT_TRUE(agent1.ok()) << agent1.error().text();

  agent::SteeringQueue queue;
  agent::RunOutcome outcome1;
  // Atomic because WaitForFile reads it while the turn's thread may be writing it. `outcome1`
  // needs no such care: it is read only after the join.
  std::atomic<bool> turn1_over{false};
  bool started = false;
  {
    std::thread turn([&] {
      outcome1 = agent1->RunSteerable(ctx, "Update notes.txt and show it.", &queue);
      turn1_over = true;
    });
    // Its destructor runs however the block is left, and its order matters: the file is written
    // first, since the slow command loops until it exists and the join would otherwise wait for
    // it. Without the join, destroying a running std::thread would end the process.
    struct Release {
      std::thread& turn;
      std::string file;
      ~Release() {
        (void)platform::WriteFile(file, "", 0644);
        turn.join();
      }
    } release{turn, Path("release")};
    started = WaitForFile(Path("started"), turn1_over, std::chrono::seconds(60));
    // The direction arrives while the command still runs.
    if (started) {
      EXPECT_TRUE(queue.Add("  Also count the lines.\n"));
    }
  }
  ASSERT_TRUE(started) << "the slow command never started: " << outcome1.error.text();
  ASSERT_FALSE(outcome1.error) << outcome1.error.text();
  EXPECT_FALSE(queue.Add("too late")) << "the turn closes its queue";

  // Three model replies make three steps. The declined b3 is counted as a call: four in the batch
  // plus one.
  EXPECT_EQ(outcome1.result.steps, 3);
  EXPECT_EQ(outcome1.result.tool_calls, 5);
  EXPECT_EQ(outcome1.result.text, "notes.txt now has 4 lines.");
  EXPECT_FALSE(outcome1.result.cancelled);
  // The JSON replies reach on_delta as well, so the text of the last one follows the streamed text
  // directly; the middle reply has no text and adds nothing.
  EXPECT_EQ(deltas_, "Updating the notes.notes.txt now has 4 lines.");
  EXPECT_EQ(steered_, std::vector<std::string>{"Also count the lines."});
  // One delta line: b1 ran, and the declined b3 did not add a second.
  EXPECT_EQ(platform::ReadFile(Path("notes.txt")).value(), new_notes + "delta\n");

  // The guard asked about everything that is not read-only, and the answer
  // "always" to a one-time command was not remembered.
  std::vector<Question> asked = kit1.prompter->questions();
  ASSERT_EQ(asked.size(), 4u);
  const std::string redirect = "the command redirects output to a file";
  struct Want {
    std::string tool, arguments;
    bool one_time;
    std::string reason;
  };
  std::vector<Want> want = {{"write", batch[0].arguments, false, ""},
                            {"bash", BashArgs(append_cmd), true, redirect},
                            {"bash", BashArgs(slow_cmd), false, ""},
                            {"bash", BashArgs(append_cmd), true, redirect}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asked[i].tool, want[i].tool);
    EXPECT_EQ(asked[i].arguments, want[i].arguments);
    EXPECT_EQ(asked[i].one_time_only, want[i].one_time);
    EXPECT_EQ(asked[i].risk_reason, want[i].reason);
  }
  EXPECT_EQ(asked[1].preview, R"({"command":"echo delta \u003e\u003e notes.txt"})");
  EXPECT_TRUE(kit1.guard->ApprovedTools().empty());

  // The write's diff, as the runner reports it.
  const tools::Result* wrote = ResultOf("w1");
  ASSERT_NE(wrote, nullptr);
  EXPECT_FALSE(wrote->is_error);
  EXPECT_EQ(wrote->diff_target, "notes.txt");
  // Taken against the file as SetUp left it, alpha and beta; the delta line is appended only
  // later, by b1. Replacing beta counts as one removal and one addition, and gamma is the second
  // addition.
  std::vector<diff::Line> want_diff = {{diff::kKindSame, "alpha"},
                                       {diff::kKindDel, "beta"},
                                       {diff::kKindAdd, "BETA"},
                                       {diff::kKindAdd, "gamma"}};
  EXPECT_EQ(wrote->diff, want_diff);
  diff::LineCounts counts = diff::Stats(wrote->diff);
  EXPECT_EQ(counts.added, 2);
  EXPECT_EQ(counts.removed, 1);

  // The wording is pinned as a literal because it is sent to the model; the same text is then
  // expected in the result, in the log and in the reloaded conversation.
  const std::string denial = permission::Denial("bash", "the user declined this call");
  EXPECT_EQ(denial,
            "Permission denied: bash was not run because the user declined this call. Do not "
            "retry it; continue with what you can do, or explain what you need.");
  const tools::Result* declined = ResultOf("b3");
  ASSERT_NE(declined, nullptr);
  EXPECT_TRUE(declined->is_error);
  ASSERT_EQ(declined->content.size(), 1u);
  EXPECT_EQ(declined->content[0].text, denial);
  const tools::Result* slow = ResultOf("b2");
  ASSERT_NE(slow, nullptr);
  EXPECT_FALSE(slow->is_error);
  // The delta line shows that b2 read the file after b1 had changed it, though both calls came in
  // one reply.
  EXPECT_TRUE(
      platform::EndsWith(slow->content[0].text, "alpha\nBETA\ngamma\ndelta\n\n\nCommand exited 0."))
      << slow->content[0].text;

  // The log: the direction entered right after the batch's last result.
  std::vector<std::string> turn1 = {
      "system/message",
      "user/message (user) | Update notes.txt and show it.",
      "assistant/message | Updating the notes. | call w1 write | call b1 bash | call g1 grep | "
      "call b2 bash",
      "tool/result (tool:write) | result w1",
      "tool/result (tool:bash) | result b1",
      "tool/result (tool:grep) | result g1",
      "tool/result (tool:bash) | result b2",
      "user/message (user) | Also count the lines.",
      "assistant/message | call b3 bash",
      "tool/result (tool:bash) | result b3 error",
      "assistant/message | notes.txt now has 4 lines.",
  };
  // Position equals sequence number here: 2 is the reply with the four calls, 3 to 6 are their
  // results and 7 is the direction. The branches below are requested at 4 and 2.
  EXPECT_EQ(EventLines(log1.Events()), turn1);
  EXPECT_EQ(log1.MessageAt(9)->content[0].text, denial);

  // Every event is one synced line of the session file.
  EXPECT_TRUE(persist_failures_.empty()) << platform::Join(persist_failures_, "; ");
  ExpectFileMatchesLog(session_path, log1);

  // The requests of turn 1: tools in the runner's order; the direction
  // reached the model after the batch's results.
  ASSERT_EQ(gateway_.RequestCount(), 3u);
  std::vector<llm::RecordedRequest> requests = gateway_.Requests();
  Json first = requests[0].JsonBody();
  EXPECT_EQ(first["stream"], true);
  EXPECT_EQ(requests[0].Header("X-Session-Id"), kSessionId);
  std::vector<std::string> tool_names;
  for (const Json& t : first["tools"]) tool_names.push_back(t["function"]["name"]);
  EXPECT_EQ(tool_names, assemble::BuiltinToolOrder());
  std::vector<std::string> second_request = MessageLines(requests[1].JsonBody());
  ASSERT_FALSE(second_request.empty());
  EXPECT_EQ(second_request.back(), "user: Also count the lines.");

  // ---- Reload the session and continue it with a second turn that fetches
  // a page and hands work to a sub-agent.
  platform::Result<session::Log> reloaded = project->Load(kSessionId);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().text();
  ExpectSameEvents(reloaded->Events(), log1.Events());

  const std::string task_args =
      R"({"description":"summarise notes","prompt":"Read notes.txt and summarise it."})";
  // The parent and the sub-agent draw from one queue of replies, so these must be queued in the
  // order the requests will come: the parent's two calls, the child's read, the child's summary,
  // then the parent's closing text. A change in the number of requests would hand later replies to
  // the wrong side.
  gateway_.Enqueue(llm::FakeReply::Json(
      ReplyBody("", {{"f1", "webfetch", R"({"url":"http://docs.example.test/notes"})"},
                     {"t1", "task", task_args}})));
  gateway_.Enqueue(
      llm::FakeReply::Json(ReplyBody("", {{"r1", "read", R"({"path":"notes.txt"})"}})));
  gateway_.Enqueue(llm::FakeReply::Json(ReplyBody("Four lines: alpha, BETA, gamma, delta.")));
  gateway_.Enqueue(llm::FakeReply::Json(ReplyBody("The helper counted four lines.")));

  TurnKit kit2 = BuildTurn({{.granted = true}});
  session::Log log2 = OpenSession(*project);
  ASSERT_EQ(log2.Len(), log1.Len());
  platform::Result<agent::Agent> agent2 = agent::Agent::New(&log2, AgentConfig(kit2));
  ASSERT_TRUE(agent2.ok());
  agent::SteeringQueue queue2;
  agent::RunOutcome outcome2 =
      agent2->RunSteerable(ctx, "Check the notes guide and ask a helper to summarise.", &queue2);
  ASSERT_FALSE(outcome2.error) << outcome2.error.text();
  EXPECT_EQ(outcome2.result.text, "The helper counted four lines.");
  EXPECT_EQ(outcome2.result.steps, 2);
  EXPECT_EQ(outcome2.result.tool_calls, 2);

  // Only the fetch needed an answer; the task tool and the child's read did not.
  std::vector<Question> asked2 = kit2.prompter->questions();
  ASSERT_EQ(asked2.size(), 1u);
  EXPECT_EQ(asked2[0].tool, "webfetch");
  EXPECT_FALSE(asked2[0].one_time_only);

  // The first request of the continued session carries the whole stored
  // conversation, every call paired with its result.
  requests = gateway_.Requests();
  // Three from turn 1 and four from turn 2: 3 is the parent's first, 4 and 5 are the child's, 6 is
  // the parent's last.
  ASSERT_EQ(requests.size(), 7u);
  Json continued = requests[3].JsonBody();
  ExpectCallsPaired(continued);
  // The 17 bytes are alpha, BETA and gamma with a newline each: 6 + 5 + 6. The results of b1, g1
  // and b2 are taken from what on_tool_result saw live, so the reload must give back that exact
  // text.
  std::vector<std::string> want_messages = {
      "system",
      "user: Update notes.txt and show it.",
      "assistant: Updating the notes. [w1,b1,g1,b2]",
      "tool w1: Wrote notes.txt (17 bytes).",
      "tool b1: " + ResultOf("b1")->content[0].text,
      "tool g1: " + ResultOf("g1")->content[0].text,
      "tool b2: " + slow->content[0].text,
      "user: Also count the lines.",
      "assistant [b3]",
      "tool b3: " + denial,
      "assistant: notes.txt now has 4 lines.",
      "user: Check the notes guide and ask a helper to summarise.",
  };
  EXPECT_EQ(MessageLines(continued), want_messages);
  EXPECT_EQ(continued["messages"][0]["content"], requests[0].JsonBody()["messages"][0]["content"])
      << "the reloaded session keeps its system prompt";

  // The child starts from an empty conversation of its own.
  std::vector<std::string> child = MessageLines(requests[4].JsonBody());
  EXPECT_EQ(child, (std::vector<std::string>{"system", "user: Read notes.txt and summarise it."}));
  ExpectCallsPaired(requests[5].JsonBody());
  ExpectCallsPaired(requests[6].JsonBody());

  const tools::Result* fetched = ResultOf("f1");
  ASSERT_NE(fetched, nullptr);
  EXPECT_FALSE(fetched->is_error);
  EXPECT_TRUE(platform::StartsWith(
      fetched->content[0].text, "Fetched http://docs.example.test/notes (HTTP 200, Notes guide)"))
      << fetched->content[0].text;
  const tools::Result* delegated = ResultOf("t1");
  ASSERT_NE(delegated, nullptr);
  // Cut off before the cache figure, which the test does not pin. The two steps are the reply that
  // calls read and the summary.
  EXPECT_TRUE(
      platform::StartsWith(delegated->content[0].text,
                           "Four lines: alpha, BETA, gamma, delta.\n\n[subagent: 2 step(s), "
                           "1 tool call(s), cache hit "))
      << delegated->content[0].text;

  std::vector<std::string> turn2 = {
      "user/message (user) | Check the notes guide and ask a helper to summarise.",
      "assistant/message | call f1 webfetch | call t1 task",
      "tool/result (tool:webfetch) | result f1",
      "tool/result (tool:task) | result t1",
      "assistant/message | The helper counted four lines.",
  };
  // Starts at 11, the length of the first log, and expects no second system message: the reloaded
  // one serves both turns.
  EXPECT_EQ(EventLines(log2.Events(), log1.Events().size()), turn2)
      << "the child's conversation stays out of the session";
  EXPECT_TRUE(persist_failures_.empty()) << platform::Join(persist_failures_, "; ");
  ExpectFileMatchesLog(session_path, log2);

  // ---- Branch inside turn 1's tool batch.
  struct BranchCase {
    session::Seq at;        // where the user asked to branch
    session::Seq boundary;  // where the copy ends
  };
  // Inside the batch after the second result; and at the tool-calling reply
  // itself, which may not end a copy without its results.
  for (BranchCase c : {BranchCase{4, 4}, BranchCase{2, 1}}) {
    SCOPED_TRACE(c.at);
    // Event 4 is the result of b1 and stays the boundary; event 2 is the reply with the calls, so
    // the boundary moves back to event 1, the user's message.
    platform::Result<std::string> branch = project->Branch(kSessionId, c.at);
    ASSERT_TRUE(branch.ok()) << branch.error().text();
    EXPECT_TRUE(platform::StartsWith(*branch, "branch-")) << *branch;

    platform::Result<std::string> origin_text = platform::ReadFile(project->BranchPath(*branch));
    ASSERT_TRUE(origin_text.ok()) << origin_text.error().text();
    EXPECT_TRUE(platform::EndsWith(*origin_text, "\n"));
    platform::Result<Json> origin_json = platform::ParseJson(*origin_text);
    ASSERT_TRUE(origin_json.ok());
    EXPECT_EQ((*origin_json)["session_id"], kSessionId);
    EXPECT_EQ((*origin_json)["at_seq"], c.boundary);
    std::string at = (*origin_json)["at"];
    EXPECT_TRUE(platform::ParseRFC3339(at).ok()) << at;
    EXPECT_TRUE(platform::EndsWith(at, "Z")) << at;
    std::optional<store::Origin> origin = project->BranchOrigin(*branch);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(*origin, (store::Origin{kSessionId, c.boundary, at}));

    platform::Result<session::Log> branched = project->Load(*branch);
    ASSERT_TRUE(branched.ok()) << branched.error().text();
    // The boundary is included, hence the plus one: boundary 4 copies five events, 0 to 4, and
    // boundary 1 copies the system message and the user's.
    std::vector<session::Event> prefix(log1.Events().begin(),
                                       log1.Events().begin() + c.boundary + 1);
    ExpectSameEvents(branched->Events(), prefix);
    ExpectFileMatchesLog(project->SessionPath(*branch), *branched);

    // A request from the branch sends only answered calls.
    assemble::Config assembly = kit2.assembly;
    std::vector<std::string> sent;
    for (const wire::Outbound& m : wire::Messages(assemble::Assemble(*branched, assembly))) {
      std::string line = m.role;
      for (const wire::OutboundCall& call : m.tool_calls) line += " " + call.id;
      if (!m.tool_call_id.empty()) line += " " + m.tool_call_id;
      sent.push_back(line);
    }
    std::vector<std::string> want_sent = {"system", "user"};
    // The stored reply holds four calls, but g1 and b2 have no result within this copy, so they
    // must be left out of what is sent: only w1 and b1 remain. With boundary 1 the reply itself is
    // absent.
    if (c.boundary == 4) {
      want_sent.insert(want_sent.end(), {"assistant w1 b1", "tool w1", "tool b1"});
    }
    EXPECT_EQ(sent, want_sent);
  }

  // The source session is untouched by branching.
  ExpectFileMatchesLog(session_path, log2);
  platform::Result<std::vector<store::Info>> sessions = project->Sessions();
  ASSERT_TRUE(sessions.ok());
  // The source session and one branch from each of the two cases.
  EXPECT_EQ(sessions->size(), 3u);
}

}  // namespace
}  // namespace engine
