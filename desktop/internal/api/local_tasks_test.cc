/*
 * Drives the HTTP routes under /api/local-tasks from request to answer, then checks what was
 * stored. The fixture signs one account in against a fake account service and offers two models
 * through a scripted runner. A test seeds tasks with Open, sends requests through Do with bodies
 * from Body, and reads the outcome back through the list route, FileBytes or Stored. Open has to
 * come before the requests, since without it scheduling is unavailable. The clock belongs to the
 * fixture and stands at 2025-03-01T12:00:00Z until a test moves it; the dates in the bodies are
 * chosen around that instant.
 */
#include "desktop/internal/api/local_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/internal/api/local_schedules_testing.h"
#include "desktop/internal/api/scheduler.h"
#include "desktop/internal/api/session_account.h"
#include "desktop/internal/auth/fake_account_service.h"
#include "desktop/internal/auth/session.h"
#include "desktop/internal/auth/session_file.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/url.h"

namespace api {
namespace {

using platform::Json;

// The signed-in account as tasks and requests name it: the subject "42" and the account id
// "acct_7" that SetUp saves, joined by a bar. Changing one side alone turns the requests below
// into 409 answers.
constexpr char kKey[] = "42|acct_7";
// One message covers every refused field, so the answer does not tell which field was at fault. A
// case that expects it must therefore spoil a single member of an otherwise valid body.
const std::string kFields =
    "{\"error\":\"choose a local folder, model, valid frequency and future start time\"}\n";

// Adds a signed-in account to the schedule fixture, so that requests pass the account check and
// MCP tools can be looked up at the fake service.
class LocalTasksTest : public ScheduleTest {
 protected:
  void SetUp() override {
    // Has to run first: dir_ and server_, used just below, come from the base fixture.
    ScheduleTest::SetUp();
    session_ = auth::NewSession(
        auth::NewStore(dir_ + "/session.json", {.secrets = nullptr, .log = [](std::string_view) {}}), service_.url());
    // The server gets the account before any tokens are saved; the Save below signs the same
    // session in, and a later SignOut on session_ is seen by the server too.
    server_->WithAccount(AccountOf(session_));
    auth::Tokens t;
    t.access_token = "AT7";
    t.expires_at = platform::Now() + std::chrono::hours(1);
    t.subject = "42";
    t.account_id = "acct_7";
    ASSERT_TRUE(session_->Save(t).ok());
    // "m1" is the model that Body asks for. "m9" is absent from this list, which is what the
    // unknown model case relies on.
    runner_.SetModels(std::vector<Model>{{"m0", "", false}, {"m1", "", true}});
  }

  // Sends one request the way the desktop page would, with the account header defaulting to the
  // signed-in account. Tests that need a foreign or missing account pass their own key.
  platform::TestHttpResult Do(std::string method, std::string_view target,
                              std::optional<std::string> body = std::nullopt,
                              std::string_view key = kKey) {
    platform::ServerRequest r =
        platform::NewTestRequest(std::move(method), target, std::move(body));
    // Host and Origin name the same address, so the request counts as the page's own. The
    // cross-site check in StatusAndMessageTable builds its request by hand for that reason.
    r.headers.Set("Host", "127.0.0.1:4000");
    r.headers.Set("Origin", "http://127.0.0.1:4000");
    // An empty key leaves the header out altogether instead of sending an empty value; the
    // signed-out test depends on this.
    if (!key.empty()) r.headers.Set("X-Quarnel-Account", key);
    return platform::DoHttp(handler(), std::move(r));
  }

  // A valid task body with `changes` applied (a null value removes a member).
  std::string Body(const Json& changes = Json::object()) const {
    // The last four members are ones the page must not decide on a create: the server assigns the
    // id, the account and revision 1, and drops "p9" because no MCP tools are chosen.
    // CreateEditToggleDelete checks each of them.
    Json body = {{"name", "Nightly notes"},
                 {"prompt", "tidy the notes"},
                 {"workspace", workspace_},
                 {"model", "m1"},
                 {"frequency", "daily"},
                 {"timezone", "America/New_York"},
                 {"next_run_at", "2025-03-02T14:00:00Z"},
                 {"enabled", true},
                 {"revision", 0},
                 {"account_id", "someone else"},
                 {"id", "chosen-by-the-page"},
                 {"cloud_project_id", "p9"}};
    // A change replaces its whole member, nested objects included; nothing is merged.
    // Body({{"name", nullptr}}) sends no name at all, while Body({{"revision", 1}}) turns the
    // default 0 into 1.
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    return platform::WriteJson(body);
  }

  // POSTs a task and answers its stored form.
  Json Create(const Json& changes = Json::object()) {
    // Uses EXPECT and not ASSERT, because a fatal assertion can only be used in a function
    // returning void. An unparseable answer gives a null Json, so the caller's own checks fail
    // next.
    platform::TestHttpResult r = Do("POST", "/api/local-tasks", Body(changes));
    EXPECT_EQ(r.status, 200) << r.body;
    platform::Result<Json> answer = platform::ParseJson(r.body);
    return answer.ok() ? (*answer)["data"] : Json();
  }

  // Answers queued here are what the tool check receives. Declared before session_, which is built
  // on its URL, so that it is destroyed after it.
  auth::FakeAccountService service_;
  std::shared_ptr<auth::Session> session_;
};

// Follows one task through its life, with the revision as the thread: 1 after the create, 2 after
// the edit, 3 after disabling, 4 after enabling. Each step must send the revision the previous one
// produced, so the steps cannot be reordered.
TEST_F(LocalTasksTest, CreateEditToggleDelete) {
  Open();
  Json task = Create();
  std::string id = task["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, "chosen-by-the-page");
  EXPECT_EQ(task["revision"], 1);
  EXPECT_EQ(task["account_id"], kKey);
  EXPECT_EQ(task["cloud_project_id"], "");  // no MCP tools
  EXPECT_TRUE(task["mcp_tools"].is_null());
  EXPECT_EQ(task["next_run_at"], "2025-03-02T14:00:00Z");

  platform::TestHttpResult list = Do("GET", "/api/local-tasks");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Content-Type"), "application/json");
  // The answer and the file are compared byte for byte, so member order counts as well as values.
  // The answer ends in a newline and the file does not.
  EXPECT_EQ(list.body, "{\"data\":[" + platform::WriteJsonInOrder(task) + "],\"runs\":[]}\n");
  // A GET ignores whatever follows the collection path: an id that does not exist still gives the
  // full list, not a 404.
  EXPECT_EQ(Do("GET", "/api/local-tasks/anything").body, list.body);
  EXPECT_EQ(FileBytes(), "{\"tasks\":[" + platform::WriteJsonInOrder(task) + "],\"runs\":[]}");

  // A full edit keeps the id and takes the next revision.
  platform::TestHttpResult edit =
      Do("PATCH", "/api/local-tasks/" + id,
         Body({{"name", "Renamed"}, {"revision", 1}, {"mcp_tools", Json::object()}}));
  ASSERT_EQ(edit.status, 200) << edit.body;
  Json edited = (*platform::ParseJson(edit.body))["data"];
  EXPECT_EQ(edited["id"], id);
  EXPECT_EQ(edited["name"], "Renamed");
  EXPECT_EQ(edited["revision"], 2);
  // An empty object stays an object in the stored task, distinct from the null seen after the
  // create, where the member was left out.
  EXPECT_TRUE(edited["mcp_tools"].is_object());

  // A stale revision is refused.
  EXPECT_EQ(Do("PATCH", "/api/local-tasks/" + id, Body({{"revision", 1}})).body,
            "{\"error\":\"this task changed; reload it\"}\n");

  // The toggle: disabling keeps the time; enabling a passed time moves it an
  // hour past now.
  platform::TestHttpResult off =
      Do("PATCH", "/api/local-tasks/" + id, "{\"enabled\":false,\"revision\":2,\"prompt\":\"\"}");
  ASSERT_EQ(off.status, 200) << off.body;
  Json disabled = (*platform::ParseJson(off.body))["data"];
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_EQ(disabled["revision"], 3);
  // The toggle body carried an empty prompt, and the stored one survived. Such a body changes the
  // enabled flag and leaves the other fields alone.
  EXPECT_EQ(disabled["prompt"], "tidy the notes");
  EXPECT_EQ(disabled["next_run_at"], "2025-03-02T14:00:00Z");
  // Moves the clock to 2025-03-03T12:00:00Z, past the stored start of 2025-03-02T14:00:00Z.
  // Enabling then gives 13:00 on the 3rd, an hour after the new now.
  SetNow(now() + std::chrono::hours(48));
  platform::TestHttpResult on =
      Do("PATCH", "/api/local-tasks/" + id, "{\"enabled\":true,\"revision\":3}");
  ASSERT_EQ(on.status, 200) << on.body;
  Json enabled = (*platform::ParseJson(on.body))["data"];
  EXPECT_EQ(enabled["revision"], 4);
  EXPECT_EQ(enabled["next_run_at"], "2025-03-03T13:00:00Z");

  // Delete needs the revision; without a body it is 0.
  EXPECT_EQ(Do("DELETE", "/api/local-tasks/" + id).body,
            "{\"error\":\"this task changed; reload it\"}\n");
  platform::TestHttpResult gone = Do("DELETE", "/api/local-tasks/" + id, "{\"revision\":4}");
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(Do("GET", "/api/local-tasks").body, "{\"data\":[],\"runs\":[]}\n");
  EXPECT_EQ(FileBytes(), "{\"tasks\":[],\"runs\":[]}");
}

// Runs a table of requests against one server with two seeded tasks, one of another account. The
// refused cases leave the stored tasks untouched, so they can share the server; the one that
// succeeds stands last.
TEST_F(LocalTasksTest, StatusAndMessageTable) {
  LocalTask theirs = DueTask("theirs", "42|acct_8");
  LocalTask mine = DueTask("mine", kKey);
  // The order matters: "mine" sits at index 1, which the check after the loop reads.
  Open({{theirs, mine}, {}});
  std::string mine_path = "/api/local-tasks/" + mine.id;
  std::string theirs_path = "/api/local-tasks/" + theirs.id;
  std::string file_path = workspace_ + "/file.txt";
  ASSERT_TRUE(platform::WriteFile(file_path, "x", 0600).ok());
  std::string a(26, 'a');
  // The prompt alone fills the whole body limit, so the object cannot close within it. The answer
  // is the 400 for an unreadable body, not the 422 that a merely overlong prompt of 16001 bytes
  // gets.
  std::string big = Body({{"prompt", std::string(kLocalTaskBodyLimit, 'p')}});
  // The counterpart of `big`: here the object closes well within the limit and the garbage starts
  // only after another full limit of spaces. The request is accepted.
  std::string trailing = Body() + std::string(kLocalTaskBodyLimit, ' ') + "garbage";
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string answer;
    // Cases that leave the key out act as the signed-in account. An empty key sends no header,
    // which is refused with 409 while someone is signed in.
    std::string key = kKey;
  } cases[] = {
      {"other method", "PUT", "/api/local-tasks", std::nullopt, 405,
       "{\"error\":\"method not allowed\"}\n"},
      {"other account's key", "GET", "/api/local-tasks", std::nullopt, 409,
       "{\"error\":\"the active account changed; reload schedules\"}\n", "42|acct_8"},
      {"no key while signed in", "GET", "/api/local-tasks", std::nullopt, 409,
       "{\"error\":\"the active account changed; reload schedules\"}\n", ""},
      {"patch without id", "PATCH", "/api/local-tasks", Body(), 405,
       "{\"error\":\"method not allowed\"}\n"},
      {"delete without id", "DELETE", "/api/local-tasks", std::nullopt, 405,
       "{\"error\":\"method not allowed\"}\n"},
      {"post with id", "POST", mine_path, Body(), 405, "{\"error\":\"method not allowed\"}\n"},
      {"other action", "POST", mine_path + "/run", std::nullopt, 405,
       "{\"error\":\"method not allowed\"}\n"},
      {"cancel, nothing runs", "POST", mine_path + "/cancel", std::nullopt, 404,
       "{\"error\":\"no active local task\"}\n"},
      {"cancel, other account", "POST", theirs_path + "/cancel", std::nullopt, 404,
       "{\"error\":\"no active local task\"}\n"},
      {"patch other account", "PATCH", theirs_path, Body({{"revision", 1}}), 404,
       "{\"error\":\"local task not found\"}\n"},
      {"delete other account", "DELETE", theirs_path, "{\"revision\":1}", 404,
       "{\"error\":\"local task not found\"}\n"},
      {"unknown id", "PATCH", "/api/local-tasks/nope", Body(), 404,
       "{\"error\":\"local task not found\"}\n"},
      {"no body", "POST", "/api/local-tasks", std::nullopt, 400,
       "{\"error\":\"invalid local schedule\"}\n"},
      {"empty body", "POST", "/api/local-tasks", "", 400,
       "{\"error\":\"invalid local schedule\"}\n"},
      {"not json", "POST", "/api/local-tasks", "not json", 400,
       "{\"error\":\"invalid local schedule\"}\n"},
      {"wrong type", "POST", "/api/local-tasks", Body({{"revision", "1"}}), 400,
       "{\"error\":\"invalid local schedule\"}\n"},
      {"bad time", "POST", "/api/local-tasks", Body({{"next_run_at", "tomorrow"}}), 400,
       "{\"error\":\"invalid local schedule\"}\n"},
      {"object beyond 32000 bytes", "POST", "/api/local-tasks", big, 400,
       "{\"error\":\"invalid local schedule\"}\n"},
      {"bad revision", "PATCH", mine_path, Body({{"revision", 7}}), 409,
       "{\"error\":\"this task changed; reload it\"}\n"},
      {"name of 121 bytes", "POST", "/api/local-tasks", Body({{"name", std::string(121, 'n')}}),
       422, kFields},
      {"no name", "POST", "/api/local-tasks", Body({{"name", nullptr}}), 422, kFields},
      {"prompt of 16001 bytes", "POST", "/api/local-tasks",
       Body({{"prompt", std::string(16001, 'p')}}), 422, kFields},
      {"model of 81 bytes", "POST", "/api/local-tasks", Body({{"model", std::string(81, 'm')}}),
       422, kFields},
      {"relative folder", "POST", "/api/local-tasks", Body({{"workspace", "work"}}), 422, kFields},
      {"missing folder", "POST", "/api/local-tasks", Body({{"workspace", workspace_ + "/no"}}), 422,
       kFields},
      {"a file", "POST", "/api/local-tasks", Body({{"workspace", file_path}}), 422, kFields},
      {"bad frequency", "POST", "/api/local-tasks", Body({{"frequency", "monthly"}}), 422, kFields},
      {"unknown zone", "POST", "/api/local-tasks", Body({{"timezone", "Mars/Olympus"}}), 422,
       kFields},
      {"start now", "POST", "/api/local-tasks", Body({{"next_run_at", "2025-03-01T12:00:00Z"}}),
       422, kFields},
      {"edit needs a future start", "PATCH", mine_path,
       Body({{"revision", 1}, {"next_run_at", "2025-03-01T11:00:00Z"}}), 422, kFields},
      {"too many servers", "POST", "/api/local-tasks",
       Body({{"mcp_tools", Json::parse(R"({"1":["a"],"2":["a"],"3":["a"],"4":["a"],"5":["a"],
            "6":["a"],"7":["a"],"8":["a"],"9":["a"],"10":["a"],"11":["a"]})")}}),
       422, "{\"error\":\"choose up to 10 MCP servers\"}\n"},
      {"a tool twice", "POST", "/api/local-tasks",
       Body({{"mcp_tools", Json{{a, {"read", "read"}}}}}), 422,
       "{\"error\":\"choose distinct available MCP tools\"}\n"},
      {"unknown model", "POST", "/api/local-tasks", Body({{"model", "m9"}}), 422,
       "{\"error\":\"choose a model available to this account\"}\n"},
      {"trailing bytes beyond the object", "POST", "/api/local-tasks", trailing, 200, ""},
  };
  // The case name goes into each failure message, since the table shares these lines. An empty
  // answer skips the body comparison; the successful create uses that, as its body holds a
  // generated id.
  for (const Case& c : cases) {
    platform::TestHttpResult r = Do(c.method, c.target, c.body, c.key);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
  }
  // Only the last case changed anything.
  ScheduleLists stored = Stored();
  // Two seeded tasks and the one created by the last case. "mine" is still at revision 1, so none
  // of the refused edits touched it.
  ASSERT_EQ(stored.tasks.size(), 3u);
  EXPECT_EQ(stored.tasks[1].revision, 1);

  // Another origin.
  platform::ServerRequest cross = platform::NewTestRequest("GET", "/api/local-tasks");
  // The account header is correct here, so the 403 comes from the cross-site marker alone.
  cross.headers.Set("Sec-Fetch-Site", "cross-site");
  cross.headers.Set("X-Quarnel-Account", kKey);
  platform::TestHttpResult r = platform::DoHttp(handler(), std::move(cross));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"local schedules must be managed from Varnoc AI Desktop\"}\n");
}

// Leaves Open out on purpose, so the server has no schedules. The method is judged before that: a
// GET hears that scheduling is unavailable, yet a PUT still gets 405.
TEST_F(LocalTasksTest, WithoutSchedules) {
  EXPECT_EQ(Do("GET", "/api/local-tasks").body,
            "{\"error\":\"local scheduling is unavailable\"}\n");
  EXPECT_EQ(Do("PUT", "/api/local-tasks").status, 405);
}

// Tasks without an account belong to the signed-out state. A request without the header then lists
// those and their runs, while the key of the account that has just left is refused with 409.
TEST_F(LocalTasksTest, SignedOutWithoutAHeaderSeesTheUnboundTasks) {
  LocalTask unbound = DueTask("unbound");
  LocalTask bound = DueTask("bound", kKey);
  LocalTaskRun run;
  run.id = "r1";
  run.task_id = unbound.id;
  run.status = "completed";
  run.started_at = now();
  LocalTaskRun other = run;
  other.id = "r2";
  other.task_id = bound.id;
  // The bound task's run is stored first, so the expected list comes out right only if runs are
  // filtered by the task they belong to.
  Open({{unbound, bound}, {other, run}});
  ASSERT_TRUE(session_->SignOut().ok());
  platform::JsonWriter want;
  // The expected text is built with the same WriteJson functions as the tasks and runs themselves,
  // so the test pins which entries appear and in what order, not how each one is written.
  want.BeginObject().Key("data").BeginArray();
  WriteJson(want, unbound);
  want.EndArray().Key("runs").BeginArray();
  WriteJson(want, run);
  want.EndArray().EndObject();
  EXPECT_EQ(Do("GET", "/api/local-tasks", std::nullopt, "").body, want.str() + "\n");
  EXPECT_EQ(Do("GET", "/api/local-tasks").status, 409);
}

// The limit counts tasks of the whole device. The hundred seeded here belong to someone else and
// the signed-in account owns none, yet its first create is refused.
TEST_F(LocalTasksTest, AHundredTasksOverAllAccounts) {
  ScheduleLists lists;
  for (int i = 0; i < 100; ++i) lists.tasks.push_back(DueTask("t", "someone|else"));
  Open(lists);
  EXPECT_EQ(Do("POST", "/api/local-tasks", Body()).body,
            "{\"error\":\"this device has 100 local tasks\"}\n");
  EXPECT_EQ(Stored().tasks.size(), 100u);
}

// With file writes allowed, the task keeps the folder the link points to, so redirecting the link
// later cannot move the writes. Without them the path is stored as given.
TEST_F(LocalTasksTest, FileWritesStoreTheResolvedFolder) {
  Open();
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(workspace_.c_str(), link.c_str()), 0);
  // Resolves the workspace as well as the link, since the temporary directory may itself lie
  // behind a symbolic link. With a null buffer realpath allocates the result, which the caller has
  // to free.
  char* real = ::realpath(workspace_.c_str(), nullptr);
  std::string target = real;
  ::free(real);
  Json task = Create({{"workspace", link}, {"allow_file_writes", true}});
  EXPECT_EQ(task["workspace"], target);
  Json plain = Create({{"workspace", link}});
  EXPECT_EQ(plain["workspace"], link);
}

// "m1" was on offer until the list began to fail, so the model in the body is right. When the list
// cannot be read, the create is refused with the message for an unknown model, and the gateway's
// error is not passed on.
TEST_F(LocalTasksTest, AFailingModelListRefusesEvenTheRightModel) {
  Open();
  runner_.SetModels(platform::Errorf("the gateway returned 502 for its model list"));
  EXPECT_EQ(Do("POST", "/api/local-tasks", Body()).body,
            "{\"error\":\"choose a model available to this account\"}\n");
  EXPECT_EQ(Stored().tasks.size(), 0u);
}

TEST_F(LocalTasksTest, AFailedSaveChangesNothing) {
  Open({{DueTask("mine", kKey)}, {}});
  // Taken before the file is spoiled, as the reference for the last check: after the failed
  // create, the list must not show a task that never reached the disk.
  std::string list = Do("GET", "/api/local-tasks").body;
  ASSERT_TRUE(platform::RemoveAll(file_).ok());
  ASSERT_TRUE(platform::MakeDirs(file_, 0700).ok());  // every rename fails
  EXPECT_EQ(Do("POST", "/api/local-tasks", Body()).body,
            "{\"error\":\"could not save local schedules\"}\n");
  EXPECT_EQ(Do("GET", "/api/local-tasks").body, list);
}

// Holds a run open so that the edit and the delete meet a running task, then cancels it and checks
// the status left in the file.
TEST_F(LocalTasksTest, ARunningTaskCanOnlyBeCancelled) {
  runner_.SetScript(ScriptedRunner::WaitForCancellation());
  LocalTask mine = DueTask("mine", kKey);
  Open({{mine}, {}});
  server_->dispatchLocal(platform::Context::Background(), now());
  // The requests below must not start before the run does, or they would meet an idle task. The
  // limit of ten seconds only keeps a broken run from hanging the test.
  ASSERT_TRUE(runner_.WaitStarted(1, std::chrono::seconds(10)));
  std::string path = "/api/local-tasks/" + mine.id;
  EXPECT_EQ(Do("PATCH", path, Body({{"revision", 2}})).body,
            "{\"error\":\"stop the running task before changing it\"}\n");
  EXPECT_EQ(Do("DELETE", path, "{\"revision\":2}").body,
            "{\"error\":\"stop the running task before changing it\"}\n");
  platform::TestHttpResult cancel = Do("POST", path + "/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"ok\":true}\n");
  // The cancel answer does not wait for the run to end. The test therefore waits for the runner to
  // return and stops the schedules before it reads the stored status.
  ASSERT_TRUE(runner_.WaitReturned(1, std::chrono::seconds(10)));
  server_->StopSchedules();
  ScheduleLists lists = Stored();
  ASSERT_EQ(lists.runs.size(), 1u);
  EXPECT_EQ(lists.runs[0].status, "cancelled");
}

TEST_F(LocalTasksTest, MCPToolsAreCheckedWithTheAccountService) {
  Open();
  std::string a(26, 'a');
  std::string read = scheduledToolName(a, "read");
  std::string write = scheduledToolName(a, "write");
  // The tools are listed as "write" then "read" on purpose: the stored task must keep that order,
  // whereas the query to the service carries the full names sorted.
  Json tools = {{"mcp_tools", Json{{a, {"write", "read"}}}}, {"cloud_project_id", "p1"}};

  service_.Enqueue("/app/v1/workspace/tools",
                   auth::FakeAnswer::Json("{\"data\":[{\"name\":\"" + read + "\"},{\"name\":\"" +
                                          write + "\",\"description\":\"x\"}]}"));
  Json task = Create(tools);
  EXPECT_EQ(task["cloud_project_id"], "p1");
  EXPECT_EQ(task["mcp_tools"], (Json{{a, {"write", "read"}}}));
  llm::RecordedRequest sent = service_.LastRequest("/app/v1/workspace/tools");
  // The recorded path has no scheme or host, so a dummy one is put in front to let the URL parser
  // split off the query.
  platform::Result<platform::Url> url = platform::ParseUrl("http://x" + sent.path);
  ASSERT_TRUE(url.ok());
  platform::Result<platform::QueryValues> query = platform::ParseQuery(url->raw_query);
  ASSERT_TRUE(query.ok());
  std::vector<std::string> names = {read, write};
  std::sort(names.begin(), names.end());
  EXPECT_EQ((*query)["project_id"], std::vector<std::string>{"p1"});
  EXPECT_EQ((*query)["connection_ids[]"], std::vector<std::string>{a});
  EXPECT_EQ((*query)["tool_names[]"], names);
  EXPECT_EQ((*query)["scheduled"], std::vector<std::string>{"1"});

  struct Case {
    std::string name;
    auth::FakeAnswer answer;
    std::string error;
  } cases[] = {
      {"one tool missing", auth::FakeAnswer::Json("{\"data\":[{\"name\":\"" + read + "\"}]}"),
       "choose only available MCP tools enabled for scheduled use"},
      {"service failure", auth::FakeAnswer::Json("{}", 500),
       "review the selected MCP connections and scheduled access before saving"},
      {"another shape", auth::FakeAnswer::Json("{\"data\":{\"name\":1}}"),
       "review the selected MCP connections and scheduled access before saving"},
  };
  for (const Case& c : cases) {
    service_.Enqueue("/app/v1/workspace/tools", c.answer);
    platform::TestHttpResult r = Do("POST", "/api/local-tasks", Body(tools));
    EXPECT_EQ(r.status, 422) << c.name;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
  }
  // The task from the first create is the only one stored; the three refused requests added
  // nothing.
  EXPECT_EQ(Stored().tasks.size(), 1u);
}

// A runner whose model list answers only when its context ends (or after
// 30 s), noting the context's deadline and what ended the wait.
class SlowModels : public ScriptedRunner {
 public:
  // Records when it was asked and the deadline it was given, then blocks. The 30 seconds are a
  // fallback: if the context carried no bound, the call would still return, and ended_by_context
  // would show that the wait ran out instead. Each call overwrites the fields, so they describe
  // the latest one.
  platform::Result<std::vector<Model>> Models(const platform::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    asked_at = platform::Clock::now();
    deadline = ctx.Deadline();
    ended_by_context = ctx.WaitFor(std::chrono::seconds(30));
    return platform::Error::New("no models yet");
  }

  // Written under the lock of each call, read after the calls.
  platform::Clock::time_point asked_at;
  std::optional<platform::Clock::time_point> deadline;
  bool ended_by_context = false;

 private:
  std::mutex mu_;
};

TEST_F(LocalTasksTest, ChecksUnderTheLockAreBounded) {
  SlowModels slow;
  // The server is replaced before Open, so that the schedules start on the one that uses the slow
  // runner. The account is set anew because the new server does not have the fixture's.
  server_ = New(*store_, &slow);
  auto account = std::make_shared<ProfileAccount>();
  // Yields the same key as the fixture's session, 42 and acct_7, so the default header of Do still
  // matches.
  account->profile = Json{{"id", 42}, {"accountId", "acct_7"}};
  server_->WithAccount(account);
  LocalScheduleOptions options;
  options.check_limit = std::chrono::milliseconds(50);
  Open({}, options);
  std::string a(26, 'a');
  platform::TestHttpResult r =
      Do("POST", "/api/local-tasks", Body({{"mcp_tools", Json{{a, Json::array({"read"})}}}}));
  EXPECT_EQ(r.status, 422);
  // A listing that did not come in time is a listing that failed.
  EXPECT_EQ(r.body,
            "{\"error\":\"review the selected MCP connections and scheduled access before "
            "saving\"}\n");
  // Without MCP tools there is no tool listing to fail first, so this request gets as far as the
  // model check, and the fields of `slow` then describe that call.
  r = Do("POST", "/api/local-tasks", Body());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "{\"error\":\"choose a model available to this account\"}\n");
  // The model check, made under the schedules' lock that the scheduler
  // waits for, ended at its own bound, not when the model list answered.
  EXPECT_TRUE(slow.ended_by_context);
  ASSERT_TRUE(slow.deadline.has_value());
  // The deadline was fixed before Models noted the time, so what remains can be at most the 50 ms
  // limit. Comparing the two times avoids measuring how long the request took, which would depend
  // on the machine's load.
  EXPECT_LE(*slow.deadline - slow.asked_at, options.check_limit);
  // `slow` is local to this test, while server_ lives on in the fixture with a pointer to it. The
  // schedules are stopped and the server replaced before `slow` goes out of scope.
  server_->StopSchedules();
  server_ = New(*store_, &runner_);
}

}  // namespace
}  // namespace api
