// Scheduled runs through the real turn runner against a fake gateway.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/internal/api/scheduler.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/app/runner.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "platform/confine.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"

namespace api {
namespace {

// A server on a fresh store and schedules folder, with the real runner talking to the fake
// gateway. Tests write the schedules file first, then attach it with WithLocalSchedules and drive
// a tick by hand through dispatchLocal; StartSchedules is not called, so no ticker thread
// interferes.
class ScheduledRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("scheduled-run-");
    ASSERT_TRUE(dir.ok());
    // Resolves symbolic links in the temporary path, so the workspace is named by its real
    // location. With a null buffer realpath allocates the result, which is why it is freed after
    // the copy.
    char* real = ::realpath(dir->c_str(), nullptr);
    dir_ = real;
    ::free(real);
    workspace_ = dir_ + "/notes";
    ASSERT_TRUE(platform::MakeDirs(workspace_, 0700).ok());
    platform::Result<store::Store> opened = store::Store::Open(dir_ + "/store");
    ASSERT_TRUE(opened.ok());
    store_ = std::move(*opened);
    llm::HTTPProviderOptions options;
    options.base_url = gateway_.url();
    options.model = "m1";
    // The runner keeps a pointer into store_, so the store has to be in its final place before
    // this line.
    runner_.store = &*store_;
    runner_.provider = std::make_shared<llm::HTTPProvider>(options);
    runner_.model = "m1";
    server_ = New(*store_, &runner_);
    folder_ = dir_ + "/schedules";
    file_ = folder_ + "/schedules.json";
  }

  void TearDown() override {
    // Waits for a live run to record its end, so that no save lands in the folder while it is
    // being removed.
    server_->StopSchedules();
    (void)platform::RemoveAll(dir_);
  }

  // Reads the lists back from disk and not from the server, so the checks cover what was really
  // saved.
  ScheduleLists Stored() const {
    platform::Result<ScheduleLists> lists = DecodeSchedules(*platform::ReadFile(file_));
    EXPECT_TRUE(lists.ok());
    return lists.ok() ? *lists : ScheduleLists{};
  }

  std::string dir_;
  std::string workspace_;
  std::string folder_;
  std::string file_;
  llm::FakeGateway gateway_;
  std::optional<store::Store> store_;
  app::Runner runner_;
  // Declared last and so destroyed first, before the runner and the store it was built on.
  std::shared_ptr<Server> server_;
};

TEST_F(ScheduledRunTest, AnApprovalQuestionEndsTheRunNeedingAttention) {
  platform::SysTime now = platform::Now();
  LocalTask task;
  task.id = platform::NewUUID();
  task.name = "look around";
  task.prompt = "list the system libraries";
  task.workspace = workspace_;
  task.model = "m1";
  task.frequency = "daily";
  task.timezone = "America/New_York";
  // One minute overdue, so the tick finds it due. account_id stays at its default, which must
  // equal currentAccount() for dispatchLocal to pick the task.
  task.next_run_at = now - std::chrono::minutes(1);
  task.enabled = true;
  task.revision = 1;
  ASSERT_TRUE(platform::MakeDirs(folder_, 0700).ok());
  ASSERT_TRUE(platform::WriteFile(file_, EncodeSchedules({{task}, {}}), 0600).ok());
  // A command outside the folder needs the user even in auto mode.
  gateway_.Enqueue(
      llm::FakeReply::Json(llm::ToolCallReply("call-1", "bash", "{\"command\":\"ls /usr/lib\"}")));
  // A spare reply: a run that wrongly went on after the question would fetch it and show up as a
  // second request.
  gateway_.Enqueue(llm::FakeReply::Json(llm::ChatReply("never asked for")));

  LocalScheduleOptions options;
  options.clock = [now] { return now; };
  ASSERT_TRUE(server_->WithLocalSchedules(folder_, options).ok());
  server_->dispatchLocal(platform::Context::Background(), now);
  // The "running" record is saved before the run's thread starts, so it is in the file as soon as
  // dispatchLocal returns.
  ASSERT_EQ(Stored().runs.size(), 1u);
  // The run ends by itself, at the question.
  for (int i = 0; i < 2000 && Stored().runs[0].status == "running"; ++i) {
    // Allows at least 2000 * 5 ms = 10 seconds. Stopping the schedules without this wait could
    // cancel the run before it reaches the question, and it would end as "cancelled".
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_->StopSchedules();

  ScheduleLists lists = Stored();
  ASSERT_EQ(lists.runs.size(), 1u);
  const LocalTaskRun& run = lists.runs[0];
  EXPECT_EQ(run.status, "needs_attention");
  EXPECT_EQ(run.error,
            "This task needs approval. Review its coding history and continue interactively.");
  EXPECT_TRUE(run.completed_at.has_value());
  EXPECT_FALSE(lists.tasks[0].enabled);
  // The dispatch raised the revision from 1 to 2; disabling the task at the end of the run does
  // not raise it again.
  EXPECT_EQ(lists.tasks[0].revision, 2);
  // The stored time moves one calendar day on from a minute before now, so it normally lands 23
  // hours 59 minutes ahead.
  EXPECT_GT(lists.tasks[0].next_run_at, now);

  // One model call; the command never ran.
  EXPECT_EQ(gateway_.Requests().size(), 1u);
  platform::Json sent = gateway_.LastRequest().JsonBody();
  EXPECT_EQ(sent.value("model", ""), "m1");
  // The conversation holds the history up to the question.
  platform::Result<store::Project> project = store_->Project(workspace_);
  ASSERT_TRUE(project.ok());
  EXPECT_EQ(run.session_id, fmt::format("scheduled-{}", now.time_since_epoch().count()));
  platform::Result<std::string> history = platform::ReadFile(project->SessionPath(run.session_id));
  ASSERT_TRUE(history.ok());
  // The prompt and the command that was asked about must both be there, since the error text sends
  // the user to this history.
  EXPECT_NE(history->find("list the system libraries"), std::string::npos);
  EXPECT_NE(history->find("ls /usr/lib"), std::string::npos);
}

// Where commands cannot be confined, a command that would run unasked inside
// the folder is a question too, and the run ends needing attention.
TEST_F(ScheduledRunTest, WithoutABoundaryAProjectCommandEndsTheRunNeedingAttention) {
  // Switched before the dispatch, so the run's own thread sees it from its first command on.
  platform::ForceConfinementOff(true);
  platform::SysTime now = platform::Now();
  LocalTask task;
  task.id = platform::NewUUID();
  task.name = "list notes";
  task.prompt = "list the notes";
  task.workspace = workspace_;
  task.model = "m1";
  task.frequency = "daily";
  task.timezone = "America/New_York";
  task.next_run_at = now - std::chrono::minutes(1);
  task.enabled = true;
  task.revision = 1;
  ASSERT_TRUE(platform::MakeDirs(folder_, 0700).ok());
  ASSERT_TRUE(platform::WriteFile(file_, EncodeSchedules({{task}, {}}), 0600).ok());
  // The touch leaves a trace: if the command ran at all, the file "ran" would exist in the
  // workspace, which the last check rules out.
  gateway_.Enqueue(llm::FakeReply::Json(
      llm::ToolCallReply("call-1", "bash", "{\"command\":\"ls -la && touch ran\"}")));
  gateway_.Enqueue(llm::FakeReply::Json(llm::ChatReply("never asked for")));

  LocalScheduleOptions options;
  options.clock = [now] { return now; };
  ASSERT_TRUE(server_->WithLocalSchedules(folder_, options).ok());
  server_->dispatchLocal(platform::Context::Background(), now);
  ASSERT_EQ(Stored().runs.size(), 1u);
  for (int i = 0; i < 2000 && Stored().runs[0].status == "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server_->StopSchedules();
  // Restored only after StopSchedules has waited for the run, so the setting cannot change under
  // it, and later tests get confinement back.
  platform::ForceConfinementOff(false);

  ScheduleLists lists = Stored();
  ASSERT_EQ(lists.runs.size(), 1u);
  EXPECT_EQ(lists.runs[0].status, "needs_attention");
  EXPECT_EQ(gateway_.Requests().size(), 1u);
  EXPECT_FALSE(platform::FileExists(workspace_ + "/ran"));
}

}  // namespace
}  // namespace api
