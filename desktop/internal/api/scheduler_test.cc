/*
 * Tests the path of a local scheduled task from due to ended. Tables first check the helpers a
 * tick relies on: the next run time, the MCP tool selection and the account key. The dispatch
 * tests then put tasks in a schedules file, run ticks and read the file back, while a scripted
 * runner plays the part of the turn. A started run is saved twice, as "running" before the runner
 * is called and with its outcome after the runner has returned. Tests that check an outcome
 * therefore wait for the file as well as for the runner.
 */
#include "desktop/internal/api/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/api/local_schedules_testing.h"
#include "platform/crypto.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/text.h"

namespace api {
namespace {

using ::testing::ElementsAre;

// A text that does not parse records a failure but does not stop the test; the default time
// returned then lets the rest of the table run.
platform::SysTime TimeAt(std::string_view text) {
  platform::Result<platform::SysTime> t = platform::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : platform::SysTime();
}

// Days and weeks are stepped in the task's own zone, so the wall-clock hour stays and the UTC hour
// may shift; hours are counted from now. A stored time equal to now still moves on to the next
// one.
TEST(NextLocalTest, Table) {
  struct Case {
    std::string name;
    std::string frequency;
    std::string timezone;
    std::string stored;
    std::string now;
    std::string want;
  } cases[] = {
      {"hourly, a day overdue: an hour after now", "hourly", "", "2025-03-01T09:00:00Z",
       "2025-03-02T09:30:00Z", "2025-03-02T10:30:00Z"},
      {"once keeps its time", "once", "America/New_York", "2025-03-01T09:00:00Z",
       "2025-03-02T09:30:00Z", "2025-03-01T09:00:00Z"},
      {"unknown frequency keeps its time", "monthly", "", "2025-03-01T09:00:00Z",
       "2025-03-02T09:30:00Z", "2025-03-01T09:00:00Z"},
      // 09:00 EST is 14:00Z; after the change on 10 March 09:00 EDT is 13:00Z.
      {"daily across spring forward", "daily", "America/New_York", "2024-03-09T14:00:00Z",
       "2024-03-09T14:00:00Z", "2024-03-10T13:00:00Z"},
      {"daily three days overdue", "daily", "America/New_York", "2024-03-08T14:00:00Z",
       "2024-03-11T13:30:00Z", "2024-03-12T13:00:00Z"},
      {"daily across fall back", "daily", "America/New_York", "2024-11-02T13:00:00Z",
       "2024-11-02T13:00:01Z", "2024-11-03T14:00:00Z"},
      // 02:30 does not exist on 10 March: read with the offset before (03:30 EDT).
      {"daily in the gap", "daily", "America/New_York", "2024-03-09T07:30:00Z",
       "2024-03-09T07:30:00Z", "2024-03-10T07:30:00Z"},
      {"the day after the gap keeps 02:30", "daily", "America/New_York", "2024-03-09T07:30:00Z",
       "2024-03-10T08:00:00Z", "2024-03-11T06:30:00Z"},
      // 01:30 occurs twice on 3 November: the first (EDT).
      {"daily at a repeated hour", "daily", "America/New_York", "2024-11-02T05:30:00Z",
       "2024-11-02T05:30:00Z", "2024-11-03T05:30:00Z"},
      {"weekly across spring forward", "weekly", "America/New_York", "2024-03-05T14:00:00Z",
       "2024-03-05T14:00:00Z", "2024-03-12T13:00:00Z"},
      {"weekly two weeks overdue", "weekly", "America/New_York", "2024-03-05T14:00:00Z",
       "2024-03-20T00:00:00Z", "2024-03-26T13:00:00Z"},
      {"unknown zone steps UTC days", "daily", "Mars/Olympus_Mons", "2024-03-09T14:00:00Z",
       "2024-03-09T14:00:00Z", "2024-03-10T14:00:00Z"},
      {"empty zone is UTC", "weekly", "", "2024-03-05T14:00:00Z", "2024-03-05T14:00:00Z",
       "2024-03-12T14:00:00Z"},
      {"a year overdue", "daily", "Europe/Paris", "2023-06-01T07:00:00Z", "2024-06-01T12:00:00Z",
       "2024-06-02T07:00:00Z"},
      {"the fraction is kept", "daily", "", "2024-03-09T14:00:00.25Z", "2024-03-09T14:00:00.25Z",
       "2024-03-10T14:00:00.25Z"},
  };
  for (const Case& c : cases) {
    LocalTask task;
    task.frequency = c.frequency;
    task.timezone = c.timezone;
    task.next_run_at = TimeAt(c.stored);
    // For "daily three days overdue", 14:00Z on 8 March is 09:00 in New York. Now is 13:30Z on 11
    // March, 09:30 there, so that day's 09:00 has passed and the answer is 09:00 on the 12th,
    // 13:00Z. The hourly case gives 10:30, not 10:00: an overdue task does not return to its old
    // minute.
    EXPECT_EQ(platform::FormatRFC3339NanoUTC(nextLocal(TimeAt(c.now), task)), c.want) << c.name;
  }
}

// Checks the limits on a choice of MCP tools, then the order and form of the names it yields. No
// choice and an empty choice both pass.
TEST(LocalMCPSelectionTest, Table) {
  const std::string a(26, 'a');
  const std::string b(26, 'b');
  using Map = std::map<std::string, std::vector<std::string>>;
  // Builds ids of 24 letters and two digits, 26 bytes like `a` and `b`, so a refusal can come from
  // the counts alone. Eleven connections of one tool break the limit of 10 servers; ten of five
  // make 50 tools, over 40; ten of four make exactly 40 and pass.
  auto many = [](int connections, int tools) {
    Map map;
    for (int i = 0; i < connections; ++i) {
      std::string id = std::string(24, 'c') + fmt::format("{:02}", i);
      for (int t = 0; t < tools; ++t) map[id].push_back(fmt::format("tool{}", t));
    }
    return map;
  };
  struct Case {
    std::string name;
    std::optional<Map> chosen;
    std::string error;
  } cases[] = {
      {"null", std::nullopt, ""},
      {"empty", Map{}, ""},
      {"two connections", Map{{b, {"write"}}, {a, {"read", "list"}}}, ""},
      {"eleven connections", many(11, 1), "choose up to 10 MCP servers"},
      {"ten connections of five tools", many(10, 5), "choose up to 40 MCP tools"},
      {"ten connections of four tools", many(10, 4), ""},
      {"short id", Map{{"short", {"read"}}},
       "select at least one available tool for each MCP server"},
      {"no tools", Map{{a, {}}}, "select at least one available tool for each MCP server"},
      {"a tool twice", Map{{a, {"read", "read"}}}, "choose distinct available MCP tools"},
      {"an empty name", Map{{a, {""}}}, "choose distinct available MCP tools"},
      {"a name of 101 bytes", Map{{a, {std::string(101, 'x')}}},
       "choose distinct available MCP tools"},
      {"a name of 100 bytes", Map{{a, {std::string(100, 'x')}}}, ""},
  };
  for (const Case& c : cases) {
    platform::Result<MCPSelection> got = localMCPSelection(c.chosen);
    // A selection that passes is compared as the empty text, so one column covers both outcomes.
    EXPECT_EQ(got.ok() ? "" : got.error().text(), c.error) << c.name;
  }

  platform::Result<MCPSelection> got =
      localMCPSelection(Map{{b, {"write"}}, {a, {"read", "list"}}});
  ASSERT_TRUE(got.ok());
  // The map orders its keys, so `a` comes before `b` although `b` is written first.
  EXPECT_THAT(got->connection_ids, ElementsAre(a, b));
  std::vector<std::string> want = {scheduledToolName(a, "read"), scheduledToolName(a, "list"),
                                   scheduledToolName(b, "write")};
  // The result is sorted by the finished name, which ends in a hash, so neither the order of the
  // choice nor that of the plain tool names survives.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got->tool_names, want);
  // The name is the prefix, the connection id and the first 16 hex digits of the tool name's
  // SHA-256: 4 + 26 + 1 + 16 = 47 bytes, however long the tool's own name is.
  EXPECT_EQ(scheduledToolName(a, "read"),
            "mcp_" + a + "_" + platform::Sha256Hex("read").substr(0, 16));
}

// The two halves of the key are treated differently. A missing or non-text "accountId" empties the
// whole key, while a missing or null "id" leaves its half blank, as in "|acct_7", and a number is
// written as text.
TEST(CurrentAccountTest, Table) {
  using platform::Json;
  struct Case {
    std::string name;
    bool account;
    bool signed_in;
    Json profile;
    std::string key;
  } cases[] = {
      {"no account", false, true, Json(), ""},
      {"signed out", true, false, Json{{"id", "42"}, {"accountId", "acct_7"}}, ""},
      {"no profile", true, true, Json(), ""},
      {"account id not text", true, true, Json{{"id", "42"}, {"accountId", 7}}, ""},
      {"no account id", true, true, Json{{"id", "42"}}, ""},
      {"both", true, true, Json{{"id", "42"}, {"accountId", "acct_7"}}, "42|acct_7"},
      {"no id", true, true, Json{{"accountId", "acct_7"}}, "|acct_7"},
      {"null id", true, true, Json{{"id", nullptr}, {"accountId", "acct_7"}}, "|acct_7"},
      {"numeric id", true, true, Json{{"id", 42}, {"accountId", "acct_7"}}, "42|acct_7"},
  };
  platform::Result<std::string> dir = platform::MakeTempDir("current-account-");
  ASSERT_TRUE(dir.ok());
  platform::Result<store::Store> store = store::Store::Open(*dir + "/store");
  ASSERT_TRUE(store.ok());
  for (const Case& c : cases) {
    // A fresh server for each case keeps one case's account out of the next. The runner may be
    // null because no turn is started here.
    std::shared_ptr<Server> server = New(*store, nullptr);
    if (c.account) {
      auto account = std::make_shared<ProfileAccount>();
      account->signed_in = c.signed_in;
      account->profile = c.profile;
      server->WithAccount(account);
    }
    EXPECT_EQ(server->currentAccount(), c.key) << c.name;
  }
  (void)platform::RemoveAll(*dir);
}

// Adds a single tick, a wait for the end of runs and an isolated one-run helper to the schedule
// fixture. The tests compare saved times with now() exactly, so ticks must use the fixture's clock
// and not the system's.
class DispatchTest : public ScheduleTest {
 protected:
  void Dispatch() { server_->dispatchLocal(platform::Context::Background(), now()); }

  // Waits until the file holds no running run.
  bool WaitRunsEnded() {
    // Gives up after 2000 polls 5 ms apart, about 10 seconds. A list without runs counts as ended,
    // so callers still have to check how many runs there are.
    for (int i = 0; i < 2000; ++i) {
      ScheduleLists lists = Stored();
      bool running = false;
      for (const LocalTaskRun& run : lists.runs) running = running || run.status == "running";
      if (!running) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // One run of a due task whose runner answers with `script`, on a server
  // and schedules of its own in `folder` below the test's folder; the
  // lists as they are afterwards.
  ScheduleLists RunOnce(ScriptedRunner::Script script, LocalTask task, std::string folder) {
    folder = platform::JoinPath(dir_, folder);
    EXPECT_TRUE(platform::MakeDirs(folder, 0700).ok());
    std::string file = platform::JoinPath(folder, kSchedulesFile);
    // The file must exist before WithLocalSchedules opens the folder; it starts with the one task
    // and no runs.
    EXPECT_TRUE(platform::WriteFile(file, EncodeSchedules({{task}, {}}), 0600).ok());
    // Declared before the server, which keeps a plain pointer to it, so that it is destroyed after
    // the server's local reference is gone.
    ScriptedRunner runner;
    runner.SetScript(std::move(script));
    std::shared_ptr<Server> server = New(*store_, &runner);
    LocalScheduleOptions options;
    options.clock = [this] { return now(); };
    EXPECT_TRUE(server->WithLocalSchedules(folder, options).ok());
    server->dispatchLocal(platform::Context::Background(), now());
    // The runner's return comes before the save of the outcome, so the file can still say
    // "running" here; the loop below polls until it does not.
    EXPECT_TRUE(runner.WaitReturned(1, std::chrono::seconds(10)));
    platform::Result<ScheduleLists> lists = DecodeSchedules(*platform::ReadFile(file));
    for (int i = 0;
         i < 2000 && lists.ok() && !lists->runs.empty() && lists->runs[0].status == "running";
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lists = DecodeSchedules(*platform::ReadFile(file));
    }
    // Stopping waits for the run's task and releases the lock on this folder before the local
    // runner goes away.
    server->StopSchedules();
    EXPECT_TRUE(lists.ok());
    EXPECT_EQ(lists->runs.size(), 1u);
    return *lists;
  }
};

// Follows one tick from the choice of the task to the saved outcome, with the run held open in
// between. The file lists three tasks that must be skipped before the two that may run.
TEST_F(DispatchTest, StartsTheFirstDueTaskOfTheCurrentAccount) {
  LocalTask paused = DueTask("paused");
  paused.enabled = false;
  // The fixture's server has no account, so its key is empty and a task saved under another key is
  // passed over.
  LocalTask foreign = DueTask("foreign", "42|acct_7");
  LocalTask later = DueTask("later");
  // One second ahead is not yet due, whereas `exactly_now` below, due at this very moment, is.
  later.next_run_at = now() + std::chrono::seconds(1);
  LocalTask first = DueTask("first");
  first.allow_file_writes = true;
  first.cloud_project_id = "p1";
  first.mcp_tools =
      std::map<std::string, std::vector<std::string>>{{std::string(26, 'z'), {"b", "a"}}};
  LocalTask exactly_now = DueTask("second");
  exactly_now.next_run_at = now();
  // Holds the run open until gate.Open(), so the checks in between see the state of a live run.
  Gate gate;
  runner_.SetScript([&](const platform::Context& ctx, const TurnRequest&, Sink&) {
    gate.Wait(ctx);
    TurnResult result;
    result.text = "tidied";
    return platform::Result<TurnResult>(result);
  });
  Open({{paused, foreign, later, first, exactly_now}, {}});

  Dispatch();
  ASSERT_TRUE(runner_.WaitStarted(1, std::chrono::seconds(10)));
  ScheduleLists running = Stored();
  ASSERT_EQ(running.runs.size(), 1u);
  const LocalTaskRun& run = running.runs[0];
  EXPECT_EQ(run.task_id, first.id);
  EXPECT_EQ(run.status, "running");
  EXPECT_EQ(run.session_id, fmt::format("scheduled-{}", now().time_since_epoch().count()));
  EXPECT_EQ(run.started_at, now());
  EXPECT_EQ(run.id.size(), 36u);
  // Index 3 is `first`. Its next time and new revision are already in the file while the run
  // lives, so they were saved at the start and do not wait for the outcome.
  EXPECT_EQ(running.tasks[3].next_run_at, now() + std::chrono::hours(1));
  EXPECT_EQ(running.tasks[3].revision, 2);
  EXPECT_TRUE(running.tasks[3].enabled);

  TurnRequest request = runner_.requests()[0];
  EXPECT_EQ(request.workspace, workspace_);
  EXPECT_EQ(request.prompt, "tidy the notes");
  EXPECT_EQ(request.model, "m1");
  EXPECT_EQ(request.session_id, run.session_id);
  EXPECT_TRUE(request.auto_mode);
  EXPECT_TRUE(request.scheduled_file_writes);
  EXPECT_THAT(request.mcp_connection_ids, ElementsAre(std::string(26, 'z')));
  // The tools were chosen as "b", "a"; the request carries their generated names in sorted order.
  std::vector<std::string> names = {scheduledToolName(std::string(26, 'z'), "a"),
                                    scheduledToolName(std::string(26, 'z'), "b")};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(request.scheduled_mcp_tools, names);
  EXPECT_TRUE(request.scheduled_mcp);
  EXPECT_EQ(request.cloud_project_id, "p1");
  EXPECT_EQ(request.cloud_account_id, "");
  EXPECT_FALSE(request.plan_mode || request.team_mode || request.team_execute ||
               request.use_project_files);
  // A scheduled run takes no steering: the request has no steering source and its sink is not a
  // SteeringSink.
  EXPECT_EQ(request.steering, nullptr);
  EXPECT_EQ(dynamic_cast<SteeringSink*>(runner_.sinks()[0].get()), nullptr);

  // While the run lives nothing else starts, and no interactive turn.
  Dispatch();
  EXPECT_EQ(runner_.requests().size(), 1u);
  // The live local run is what refuses the turn; "s1" is a session of its own and not busy.
  EXPECT_EQ(Post("/api/turns", TurnBody("s1")).status, 409);

  gate.Open();
  ASSERT_TRUE(WaitRunsEnded());
  ScheduleLists ended = Stored();
  EXPECT_EQ(ended.runs[0].status, "completed");
  EXPECT_EQ(ended.runs[0].text, "tidied");
  EXPECT_EQ(ended.runs[0].error, "");
  EXPECT_EQ(ended.runs[0].completed_at, now());

  // The next tick starts the other due task.
  Dispatch();
  // The runner's count covers the whole test, so 2 means the second run.
  ASSERT_TRUE(runner_.WaitReturned(2, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitRunsEnded());
  ScheduleLists second = Stored();
  ASSERT_EQ(second.runs.size(), 2u);
  // New runs go to the front of the list. `first` was moved on by an hour, so the second tick
  // passes it and takes the next due task.
  EXPECT_EQ(second.runs[0].task_id, exactly_now.id);
}

// The reverse of the rule above: a live interactive turn holds back scheduled runs. The skipped
// task is left as it was and starts on a later tick.
TEST_F(DispatchTest, NothingStartsWhileATurnLives) {
  runner_.SetScript(ScriptedRunner::WaitForCancellation());
  Open({{DueTask("a")}, {}});
  {
    auto stream = StartTurn(TurnBody("s1"));
    ASSERT_TRUE(runner_.WaitStarted(1, std::chrono::seconds(10)));
    Dispatch();
    EXPECT_TRUE(Stored().runs.empty());
    stream->Cancel();
    ASSERT_TRUE(stream->Finished(std::chrono::seconds(10)));
    // The end of the stream is not the end of the runner's call, so both are awaited before the
    // script is replaced and the next tick runs.
    ASSERT_TRUE(runner_.WaitReturned(1, std::chrono::seconds(10)));
  }
  runner_.SetScript(ScriptedRunner::Reply(TurnResult{}));
  Dispatch();
  ASSERT_TRUE(runner_.WaitReturned(2, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitRunsEnded());
  EXPECT_EQ(Stored().runs.size(), 1u);
}

// Compares the whole key: "42|acct_8" shares its id with the task's "42|acct_7" and still does not
// match.
TEST_F(DispatchTest, TheAccountKeyChoosesTheTasks) {
  // Signed out the key is empty: a task saved by a signed-in account waits.
  runner_.SetScript(ScriptedRunner::Reply(TurnResult{}));
  LocalTask theirs = DueTask("theirs", "42|acct_7");
  Open({{theirs}, {}});
  Dispatch();
  EXPECT_TRUE(Stored().runs.empty());
  EXPECT_TRUE(runner_.requests().empty());

  // Signed in, only that account's tasks start.
  auto account = std::make_shared<ProfileAccount>();
  account->profile = platform::Json{{"id", "42"}, {"accountId", "acct_8"}};
  server_->WithAccount(account);
  Dispatch();
  EXPECT_TRUE(Stored().runs.empty());
  // The server shares this account object, and the key is worked out anew at the tick, so a
  // changed profile counts without another WithAccount.
  account->profile = platform::Json{{"id", "42"}, {"accountId", "acct_7"}};
  Dispatch();
  ASSERT_TRUE(runner_.WaitReturned(1, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitRunsEnded());
  ScheduleLists lists = Stored();
  ASSERT_EQ(lists.runs.size(), 1u);
  EXPECT_EQ(lists.runs[0].task_id, theirs.id);
  // The key also goes into the request, as the account for the cloud tools.
  EXPECT_EQ(runner_.requests()[0].cloud_account_id, "42|acct_7");
}

TEST_F(DispatchTest, AOnceTaskIsDisabledAndKeepsItsTime) {
  LocalTask once = DueTask("once");
  once.frequency = "once";
  ScheduleLists lists = RunOnce(ScriptedRunner::Reply(TurnResult{}), once, "once");
  EXPECT_EQ(lists.runs[0].status, "completed");
  EXPECT_FALSE(lists.tasks[0].enabled);
  // The time stays in the past, so the cleared enabled flag is what keeps the task from starting
  // again.
  EXPECT_EQ(lists.tasks[0].next_run_at, once.next_run_at);
  EXPECT_EQ(lists.tasks[0].revision, 2);
}

// Maps what the runner returns to the saved status, error and text. A runner's own error message
// is replaced by a fixed text, while partial answer text is kept.
TEST_F(DispatchTest, OutcomesBecomeStatuses) {
  TurnResult with_error;
  with_error.error = "agent: the turn exceeded its step limit";
  with_error.text = "partial";
  TurnResult paused;
  paused.pause = store::QuotaPause{};
  TurnResult long_text;
  // Ten bytes over the limit, so the saved text must lose exactly those ten.
  long_text.text = std::string(kMaxLocalRunText + 10, 'x');
  const std::string failed = kLocalRunFailedText.data();
  struct Case {
    std::string name;
    ScriptedRunner::Script script;
    std::string status;
    std::string error;
    size_t text_bytes;
  } cases[] = {
      {"completed", ScriptedRunner::Reply(TurnResult{}), "completed", "", 0},
      {"cut text", ScriptedRunner::Reply(long_text), "completed", "", kMaxLocalRunText},
      {"error text", ScriptedRunner::Reply(with_error), "failed", failed, 7},
      {"paused", ScriptedRunner::Reply(paused), "failed", failed, 0},
      {"Run fails",
       [](const platform::Context&, const TurnRequest&, Sink&) {
         return platform::Result<TurnResult>(platform::Errorf("opening the workspace: gone"));
       },
       "failed", failed, 0},
      {"approval",
       [](const platform::Context& ctx, const TurnRequest&, Sink& sink) {
         permission::Request question;
         question.tool = "bash";
         // Asking for approval in a scheduled run fails at once and cancels the run's context
         // before the call returns, which is why ctx.Done() already holds below.
         platform::Result<permission::PromptAnswer> answer = sink.Approval(ctx, question);
         EXPECT_FALSE(answer.ok());
         EXPECT_TRUE(ctx.Done());
         TurnResult result;
         result.stopped = true;
         result.text = "asked";
         return platform::Result<TurnResult>(result);
       },
       "needs_attention", kNeedsApprovalText.data(), 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleLists lists = RunOnce(c.script, DueTask("t"), fmt::format("case-{}", n++));
    const LocalTaskRun& run = lists.runs[0];
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.error, c.error);
    // The sizes are those of the scripted texts: "partial" has 7 bytes and "asked" has 5.
    EXPECT_EQ(run.text.size(), c.text_bytes);
    EXPECT_TRUE(run.completed_at.has_value());
    // A run that needs attention switches its task off; a failed one leaves it enabled for its
    // next time.
    EXPECT_EQ(lists.tasks[0].enabled, c.status != "needs_attention");
  }
}

// The stored choice of tools is checked again at dispatch. A refused one is recorded as a failed
// run in the list, but the runner is not called.
TEST_F(DispatchTest, AChoiceOfToolsThatNoLongerPassesFailsWithoutARun) {
  LocalTask task = DueTask("t");
  task.mcp_tools = std::map<std::string, std::vector<std::string>>{{"short", {"read"}}};
  runner_.SetScript(ScriptedRunner::Reply(TurnResult{}));
  Open({{task}, {}});
  Dispatch();
  ASSERT_TRUE(WaitRunsEnded());
  ScheduleLists lists = Stored();
  ASSERT_EQ(lists.runs.size(), 1u);
  EXPECT_EQ(lists.runs[0].status, "failed");
  EXPECT_EQ(lists.runs[0].error, kLocalRunFailedText);
  EXPECT_TRUE(runner_.requests().empty());
}

// The start of a run depends on its save: when the file cannot be written, the runner is not
// called and the lists in memory go back to what they were.
TEST_F(DispatchTest, AFailedSaveStartsNothing) {
  runner_.SetScript(ScriptedRunner::Reply(TurnResult{}));
  LocalTask task = DueTask("t");
  Open({{task}, {}});
  std::string before = FileBytes();
  // A folder in the file's place: the rename of every save fails.
  ASSERT_TRUE(platform::RemoveAll(file_).ok());
  ASSERT_TRUE(platform::MakeDirs(file_, 0700).ok());
  ::testing::internal::CaptureStderr();
  Dispatch();
  std::string logged = ::testing::internal::GetCapturedStderr();
  // The failure leaves a line in the log, naming the file.
  EXPECT_NE(logged.find("schedules: saving " + file_ + ": "), std::string::npos) << logged;
  EXPECT_TRUE(runner_.requests().empty());
  EXPECT_EQ(Post("/api/turns", TurnBody("s1")).status, 200);  // no local run is flagged
  // This first call to the runner is the interactive turn, so the scheduled run below is the
  // second.
  ASSERT_TRUE(runner_.WaitReturned(1, std::chrono::seconds(10)));

  ASSERT_TRUE(platform::RemoveAll(file_).ok());
  Dispatch();  // due again, with the lists as they were
  ASSERT_TRUE(runner_.WaitReturned(2, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitRunsEnded());
  ScheduleLists lists = Stored();
  ASSERT_EQ(lists.runs.size(), 1u);
  // The revision is 2 and not 3, and there is one run, so the failed attempt left no change
  // behind.
  EXPECT_EQ(lists.tasks[0].revision, 2);
}

// The list is full before the tick, so adding one run must push one out.
TEST_F(DispatchTest, TheRunListKeepsTheNewestHundred) {
  LocalTask task = DueTask("t");
  ScheduleLists lists{{task}, {}};
  for (int i = 0; i < 100; ++i) {
    LocalTaskRun old;
    old.id = fmt::format("old-{}", i);
    old.task_id = task.id;
    old.status = "completed";
    // old-0 started 200 hours ago and old-99 101 hours ago, so the times run against the list
    // order. The run that drops out is therefore chosen by position, not by start time.
    old.started_at = now() - std::chrono::hours(200 - i);
    lists.runs.push_back(old);
  }
  runner_.SetScript(ScriptedRunner::Reply(TurnResult{}));
  Open(lists);
  Dispatch();
  ASSERT_TRUE(runner_.WaitReturned(1, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitRunsEnded());
  ScheduleLists stored = Stored();
  ASSERT_EQ(stored.runs.size(), 100u);
  EXPECT_EQ(stored.runs[1].id, "old-0");
  // The new run takes index 0 and moves the others down by one: old-98 lands on 99, and old-99
  // falls off the end.
  EXPECT_EQ(stored.runs[99].id, "old-98");
}

// StopSchedules must not return before the cancelled run has saved its end, and the lock is held
// until then.
TEST_F(DispatchTest, StopWaitsForTheCancelledSave) {
  runner_.SetScript([](const platform::Context& ctx, const TurnRequest&, Sink&) {
    ctx.Wait();
    // The run is slow to wind down; the stop waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return platform::Result<TurnResult>(ctx.Err());
  });
  Open({{DueTask("t")}, {}});
  Dispatch();
  ASSERT_TRUE(runner_.WaitStarted(1, std::chrono::seconds(10)));
  std::string lock_path = platform::JoinPath(folder_, kSchedulesLockFile);
  // Taking the lock fails while the server has the schedules open.
  EXPECT_FALSE(platform::TryLockFile(lock_path).ok());

  server_->StopSchedules();
  // Read without polling: the outcome has to be in the file by the time the stop returns.
  ScheduleLists lists = Stored();
  ASSERT_EQ(lists.runs.size(), 1u);
  EXPECT_EQ(lists.runs[0].status, "cancelled");
  EXPECT_EQ(lists.runs[0].error, "");
  EXPECT_TRUE(lists.runs[0].completed_at.has_value());
  EXPECT_TRUE(platform::TryLockFile(lock_path).ok());

  // Closed: nothing starts any more.
  server_->dispatchLocal(platform::Context::Background(), now() + std::chrono::hours(5));
  // Five hours on, the hourly task would be due again, so it is the closed state and not the time
  // that holds it back.
  EXPECT_EQ(runner_.requests().size(), 1u);
}

// A run past its limit has its context cancelled and is saved as "cancelled", the same status as
// after a stop.
TEST_F(DispatchTest, ARunEndsAtItsLimit) {
  runner_.SetScript(ScriptedRunner::WaitForCancellation());
  LocalScheduleOptions options;
  options.run_limit = std::chrono::milliseconds(50);
  Open({{DueTask("t")}, {}}, options);
  Dispatch();
  ASSERT_TRUE(runner_.WaitReturned(1, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitRunsEnded());
  EXPECT_EQ(Stored().runs[0].status, "cancelled");
}

// Runs the real scheduler task with a short period. Two due tasks need two ticks, since a tick
// starts one run and none while another lives.
TEST_F(DispatchTest, TheSchedulerTicks) {
  runner_.SetScript(ScriptedRunner::Reply(TurnResult{}));
  LocalScheduleOptions options;
  options.tick = std::chrono::milliseconds(10);
  Open({{DueTask("a"), DueTask("b")}, {}}, options);
  server_->StartSchedules(platform::Context::Background());
  ASSERT_TRUE(runner_.WaitReturned(2, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitRunsEnded());
  server_->StopSchedules();
  ScheduleLists lists = Stored();
  ASSERT_EQ(lists.runs.size(), 2u);
  // The newest run comes first, so "a", which started first, is at index 1.
  EXPECT_EQ(lists.runs[1].task_id, lists.tasks[0].id);
  EXPECT_EQ(lists.runs[0].task_id, lists.tasks[1].id);
}

// Without opened schedules, starting, ticking and stopping are harmless calls that leave no file
// behind.
TEST_F(DispatchTest, WithoutSchedulesNothingHappens) {
  server_->StartSchedules(platform::Context::Background());
  Dispatch();
  server_->StopSchedules();
  EXPECT_TRUE(runner_.requests().empty());
  EXPECT_FALSE(platform::FileExists(file_));
}

}  // namespace
}  // namespace api
