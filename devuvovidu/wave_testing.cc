/*
 * Builds a stored project state whose plan is already approved, and plays the model side of a
 * conversation from scripts. The project puts its artifacts into one in-memory state, approves the
 * gates over them and persists the result once. The gateway's HTTP handler and the runtime's tool
 * hook share one mutex-guarded block of scripts, held by shared pointer so that it outlives both.
 * No position is remembered between requests: each answer is worked out afresh from the request
 * body, which names the task and carries the tool results so far.
 */
#include "devuvovidu/wave_testing.h"

#include <gtest/gtest.h>

#include <thread>

#include "devuvovidu/status.h"
#include "devuvovidu/team_testing.h"
#include "internal/agent/agent_testing.h"
#include "platform/files.h"

namespace devuvovidu {

WaveProject::WaveProject(const std::vector<std::pair<std::string, std::string>>& tasks,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         bool visible)
    : project_(visible) {
  for (const auto& [path, content] : files) project_.Write(path, content);
  store_ = OpenTestStore(project_.root());
  State state;
  PutArtifact(*store_, state, "brief", "main",
              J(R"({"summary":"a shop","scope":["cart"],"open_questions":[]})"));
  PutArtifact(*store_, state, "design", "ui",
              J(R"({"summary":"pages","prototype_html":"<p>shop</p>"})"));
  PutArtifact(*store_, state, "spec", "app", J(R"({"summary":"spec","stack":{},"open_questions":[],
                    "acceptance":[{"id":"login","expect":"a user can log in"}]})"));
  PutArtifact(*store_, state, "review", "plan",
              J(R"({"summary":"fine","findings":[],"blockers":[]})"));
  platform::Json implementations = platform::Json::array();
  bool has_qa = false;
  // Tasks without a role count as implementations here. With tasks "a" and "b" and no QA task
  // among them, the added "verify" gets depends_on ["a","b"]; with a QA task given, the collected
  // ids go unused.
  for (const auto& [id, content] : tasks) {
    platform::Json task = J(content);
    PutArtifact(*store_, state, "task", id, task);
    if (task.value("role", "") == "qa") has_qa = true;
    if (task.value("role", "") != "qa") implementations.push_back(id);
  }
  if (!has_qa) {
    // Every plan needs an independent QA task after its implementations.
    platform::Json qa = J(R"({"summary":"verify","role":"qa","acceptance":["checked"]})");
    qa["depends_on"] = implementations;
    PutArtifact(*store_, state, "task", "verify", qa);
  }
  // Approvals come after the last artifact because GateHash works on the state as it stands at
  // this call.
  ApproveInto(state, "design");
  ApproveInto(state, "spec");
  // The state that Locked passes in is ignored; the one built above is persisted instead.
  EXPECT_TRUE(store_->Locked([&](State&) { return store_->Persist(state); }).ok());
}

std::string WaveProject::Team(std::string_view rel) const {
  return project_.Path(".quarnel/team/" + std::string(rel));
}

// A failed load is recorded as a test failure and yields a default State, so the caller carries on
// with empty data instead of dereferencing an error.
State WaveProject::Stored() const {
  platform::Result<State> state = store_->Load();
  EXPECT_TRUE(state.ok()) << state.error().text();
  return state.ok() ? *state : State{};
}

// The edit and the Persist share one Locked call, so `change` works on the state that Locked
// supplies and not on an earlier copy from Stored().
void WaveProject::Change(const std::function<void(State&)>& change) {
  platform::Status s = store_->Locked([&](State& state) {
    change(state);
    return store_->Persist(state);
  });
  EXPECT_TRUE(s.ok()) << s.error().text();
}

// The path leaves the callback through `tree`, which stays empty when the preparation fails.
std::string WaveProject::Integration() {
  std::string tree;
  platform::Status s = store_->Locked([&](State& state) -> platform::Status {
    platform::Result<std::string> t = store_->prepareExecution(platform::Context(), state);
    if (!t.ok()) return t.error();
    tree = *t;
    return platform::OkStatus();
  });
  EXPECT_TRUE(s.ok()) << s.error().text();
  return tree;
}

void WaveProject::ApproveInto(State& state, std::string_view gate) const {
  EXPECT_TRUE(store_->SetApproval(state, gate, GateHash(state, gate)).ok());
}

// The packet may sit in the body as JSON inside a JSON string, hence the marker with escaped
// quotes; it is tried before the plain one. The name ends at the first backslash or quote, which
// fits both forms.
std::string RequestTask(const llm::RecordedRequest& request) {
  const std::string& body = request.body;
  for (std::string_view marker : {R"(branch\":\"task-)", R"(branch": "task-)"}) {
    size_t at = body.find(marker);
    if (at == std::string::npos) continue;
    size_t start = at + marker.size();
    size_t end = body.find_first_of("\\\"", start);
    std::string name = body.substr(start, end - start);  // <id>-<run id>
    // Cutting at the last dash keeps dashes inside the task id: "login-form-r1" gives
    // "login-form". This relies on run ids that hold no dash themselves.
    size_t dash = name.rfind('-');
    return dash == std::string::npos ? name : name.substr(0, dash);
  }
  return "";
}

// Answer uses this count as the step number, so a body without messages counts as step 0.
int ToolResults(const llm::RecordedRequest& request) {
  platform::Json body = request.JsonBody();
  int n = 0;
  if (body.contains("messages")) {
    for (const platform::Json& m : body["messages"]) {
      if (m.value("role", "") == "tool") ++n;
    }
  }
  return n;
}

std::string CallReply(std::string_view id, std::string_view name, const platform::Json& args) {
  return agent::fakes::ReplyBody(
      "", {{std::string(id), std::string(name), platform::WriteJson(args)}}, {10, 5, 0, 0});
}

namespace {

llm::HTTPProviderOptions ProviderOptions(const llm::FakeGateway& gateway) {
  llm::HTTPProviderOptions options;
  options.base_url = gateway.url();
  options.model = "test-model";
  return options;
}

}  // namespace

// gateway_ is declared before provider_, so its URL exists when the provider's options are built.
// The runtime keeps plain pointers to provider_ and registry_ and must not be used after this
// object is gone.
WaveGateway::WaveGateway(const std::shared_ptr<Store>& store)
    : provider_(ProviderOptions(gateway_)) {
  runtime_ = std::make_shared<Runtime>();
  runtime_->store = store;
  runtime_->provider = &provider_;
  runtime_->registry = &registry_;
  runtime_->assembly.model = "test-model";
  runtime_->assembly.identity = "You are a test coordinator.";
  runtime_->max_steps = 20;
  // The callbacks capture this copy and not `this`, so a late call still finds its mutex and
  // scripts.
  std::shared_ptr<Scripts> scripts = scripts_;
  runtime_->on_tool = [scripts](const session::Block& call, const tools::Result&) {
    std::lock_guard<std::mutex> lock(scripts->mu);
    // The tool's result is not looked at: an entry shows that a call was reported, not that it
    // succeeded.
    scripts->reports.push_back(call.call_id + "|" + call.name);
  };
  gateway_.SetHandler([scripts](const llm::RecordedRequest& r) {
    {
      std::lock_guard<std::mutex> lock(scripts->mu);
      // The test of `closed` and the increment share one lock. Split apart, the destructor could
      // see a count of 0 between them and return while an answer is about to start.
      if (scripts->closed) {
        return llm::FakeReply::Json(agent::fakes::ReplyBody("the test has ended"));
      }
      ++scripts->answering;
    }
    // Runs unlocked, because Answer takes the same non-recursive mutex itself and may sleep or
    // block in a hook.
    llm::FakeReply reply = Answer(*scripts, r);
    std::lock_guard<std::mutex> lock(scripts->mu);
    --scripts->answering;
    scripts->idle.notify_all();
    return reply;
  });
}

WaveGateway::~WaveGateway() {
  // A Stop abandons a request, not its answer: the answer may still be
  // running the test's hooks, which use what the test is about to destroy.
  std::unique_lock<std::mutex> lock(scripts_->mu);
  // Set before waiting, so that new requests no longer raise the count and it can only fall. The
  // wait releases the mutex, which the handlers need to count themselves out.
  scripts_->closed = true;
  scripts_->idle.wait(lock, [&] { return scripts_->answering == 0; });
}

// A second script for the same id replaces the first; an answer that has already copied its worker
// keeps the old one.
void WaveGateway::Script(const std::string& id, ScriptedWorker worker) {
  std::lock_guard<std::mutex> lock(scripts_->mu);
  scripts_->workers[id] = std::move(worker);
}

void WaveGateway::Otherwise(std::function<std::string(const llm::RecordedRequest&)> answer) {
  std::lock_guard<std::mutex> lock(scripts_->mu);
  scripts_->otherwise = std::move(answer);
}

void WaveGateway::Delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(scripts_->mu);
  scripts_->delay = delay;
}

llm::FakeReply WaveGateway::Answer(Scripts& scripts, const llm::RecordedRequest& request) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(scripts.mu);
    delay = scripts.delay;
  }
  // Sleeps without the lock, so that concurrent answers overlap, and before the scripts are read,
  // so that a script set during the delay still applies.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // A diagnosis request can mention a task's branch too, so it is told apart first and gets no
  // task id.
  const bool diagnosis = request.body.find("prior_summary") != std::string::npos;
  const std::string id = diagnosis ? "" : RequestTask(request);
  ScriptedWorker worker;
  std::function<std::string(const llm::RecordedRequest&)> otherwise;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> lock(scripts.mu);
    auto it = scripts.workers.find(id);
    scripted = it != scripts.workers.end();
    // Copied out so that the hook can block, or call Script itself, without holding the lock.
    if (scripted) worker = it->second;
    otherwise = scripts.otherwise;
  }
  if (!scripted) {
    if (otherwise) return llm::FakeReply::Json(otherwise(request));
    return llm::FakeReply::Json(agent::fakes::ReplyBody("no script for this request"));
  }
  // The step runs through writes, commands and checks in turn. With two writes, one command and
  // two checks, steps 0 and 1 write, 2 runs bash, 3 and 4 verify, and 5 or later gives the report.
  // At step 4, `command` is 2 and `check` is 1, the last one, so it is marked final.
  const int step = ToolResults(request);
  if (worker.before) worker.before(step, request);
  const size_t writes = worker.writes.size();
  if (static_cast<size_t>(step) < writes) {
    const auto& [path, content] = worker.writes[step];
    return llm::FakeReply::Json(
        CallReply("w" + std::to_string(step), "write", {{"path", path}, {"content", content}}));
  }
  // Cannot wrap below zero, since smaller steps have returned above; the same holds for `check`.
  const size_t command = step - writes;
  if (command < worker.commands.size()) {
    return llm::FakeReply::Json(
        CallReply("b" + std::to_string(command), "bash", {{"command", worker.commands[command]}}));
  }
  const size_t check = command - worker.commands.size();
  if (check < worker.checks.size()) {
    platform::Json args{{"command", worker.checks[check]}};
    if (worker.final_check && check + 1 == worker.checks.size()) args["final"] = true;
    return llm::FakeReply::Json(CallReply("v" + std::to_string(check), "verify", args));
  }
  return llm::FakeReply::Json(agent::fakes::ReplyBody(worker.report, {}, {10, 5, 0, 0}));
}

// Leaves out diagnosis requests by the same test as Answer, so the indexes match the requests a
// script could answer.
std::vector<llm::RecordedRequest> WaveGateway::RequestsOf(const std::string& id) const {
  std::vector<llm::RecordedRequest> out;
  for (const llm::RecordedRequest& r : gateway_.Requests()) {
    if (r.body.find("prior_summary") == std::string::npos && RequestTask(r) == id) {
      out.push_back(r);
    }
  }
  return out;
}

platform::Json WaveGateway::PacketOf(const std::string& id, size_t request) const {
  std::vector<llm::RecordedRequest> requests = RequestsOf(id);
  if (requests.size() <= request) return platform::Json();
  platform::Json body = requests[request].JsonBody();
  for (const platform::Json& m : body["messages"]) {
    if (m.value("role", "") != "user" || !m["content"].is_string()) continue;
    std::string text = m["content"].get<std::string>();
    // Looks for the last blank line followed by a brace, and skips just the two newlines. In
    // "Go\n\n{...}" the match is at 2 and parsing starts at 4, on the brace. Messages without such
    // a tail, or whose tail does not parse, are passed over; if none fits, the result is a null
    // value.
    size_t at = text.rfind("\n\n{");
    if (at == std::string::npos) continue;
    platform::Result<platform::Json> packet = platform::ParseJson(text.substr(at + 2));
    if (packet.ok()) return *packet;
  }
  return platform::Json();
}

std::vector<std::string> WaveGateway::Reports() const {
  std::lock_guard<std::mutex> lock(scripts_->mu);
  return scripts_->reports;
}

// Both arguments are pasted in as raw text: `summary` must need no JSON escaping, and a non-empty
// `extra` must bring its own leading comma.
std::string ImplementationTask(const std::string& summary, const std::string& extra) {
  return R"({"summary":")" + summary + R"(","role":"implementation","acceptance":["works"])" +
         extra + "}";
}

// The check names a.txt whatever `path` is; WaveProject's default files include it. The script
// takes three replies: write, final verify, report.
ScriptedWorker WritingWorker(std::string path, std::string content) {
  ScriptedWorker w;
  w.writes = {{std::move(path), std::move(content)}};
  w.checks = {"test -f a.txt"};
  return w;
}

}  // namespace devuvovidu
