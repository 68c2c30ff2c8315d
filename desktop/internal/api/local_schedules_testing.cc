/*
 * Sets up a server whose schedules live in a temporary folder and run on a time the test chooses,
 * along with an account that has a fixed profile. SetUp only fixes the paths and the clock; a test
 * then calls Open to seed and open the schedules, and reads the outcome back from disk, not from
 * the server's memory. TearDown stops the schedules before the base fixture is taken down.
 */
#include "desktop/internal/api/local_schedules_testing.h"

#include <utility>

#include "desktop/internal/auth/tokens.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace api {

void ScheduleTest::SetUp() {
  RouteTest::SetUp();
  folder_ = platform::JoinPath(dir_, "schedules");
  file_ = platform::JoinPath(folder_, kSchedulesFile);
  platform::Result<platform::SysTime> start = platform::ParseRFC3339("2025-03-01T12:00:00Z");
  ASSERT_TRUE(start.ok());
  SetNow(*start);
}

void ScheduleTest::TearDown() {
  // A test may have stopped the schedules itself, since a second stop releases nothing.
  if (server_ != nullptr) server_->StopSchedules();
  RouteTest::TearDown();
}

void ScheduleTest::Open(const ScheduleLists& lists, LocalScheduleOptions options) {
  // Empty lists leave the file alone: a first Open lets the server create it, and a later one
  // reads what is already stored.
  if (!lists.tasks.empty() || !lists.runs.empty()) {
    ASSERT_TRUE(platform::MakeDirs(folder_, 0700).ok());
    ASSERT_TRUE(platform::WriteFile(file_, EncodeSchedules(lists), 0600).ok());
  }
  // This replaces any clock the caller put in `options`. It captures the fixture, so the schedules
  // must be stopped before the fixture is destroyed.
  options.clock = [this] { return now(); };
  platform::Status s = server_->WithLocalSchedules(folder_, std::move(options));
  ASSERT_TRUE(s.ok()) << s.error().text();
}

ScheduleLists ScheduleTest::Stored() const {
  platform::Result<ScheduleLists> lists = DecodeSchedules(FileBytes());
  EXPECT_TRUE(lists.ok()) << lists.error().text();
  // Bytes that do not decode mark the test as failed and give empty lists, so check sizes before
  // indexing.
  return lists.ok() ? *lists : ScheduleLists{};
}

std::string ScheduleTest::FileBytes() const {
  platform::Result<std::string> bytes = platform::ReadFile(file_);
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  return bytes.ok() ? *bytes : std::string();
}

LocalTask ScheduleTest::DueTask(std::string name, std::string account) const {
  LocalTask task;
  task.id = platform::NewUUID();
  task.name = std::move(name);
  task.prompt = "tidy the notes";
  task.workspace = workspace_;
  task.model = "m1";
  task.account_id = std::move(account);
  task.frequency = "hourly";
  // At the starting clock of 12:00 this is 11:00, so the task is due without moving the time.
  task.next_run_at = now() - std::chrono::hours(1);
  task.enabled = true;
  task.revision = 1;
  return task;
}

namespace {
platform::Error Unused() { return platform::Error::New("unused"); }
}  // namespace

platform::Result<std::vector<platform::Json>> ProfileAccount::Accounts() { return Unused(); }
platform::Status ProfileAccount::GetJSON(const platform::Context&, std::string_view,
                                         platform::Json*) {
  return Unused();
}
platform::Status ProfileAccount::GetJSONWithTokens(const platform::Context&, const auth::Tokens&,
                                                   std::string_view, platform::Json*) {
  return Unused();
}
platform::Result<auth::Tokens> ProfileAccount::PollDeviceGrant(const platform::Context&,
                                                               std::string_view) {
  return Unused();
}
platform::Result<platform::Json> ProfileAccount::Profile() {
  if (profile.is_null()) return platform::Error::New("no profile");
  return profile;
}
platform::Status ProfileAccount::Save(const auth::Tokens&) { return Unused(); }
platform::Status ProfileAccount::SignOut() { return Unused(); }
platform::Result<auth::DeviceGrant> ProfileAccount::StartDeviceGrant(const platform::Context&,
                                                                     std::string_view) {
  return Unused();
}
platform::Status ProfileAccount::Switch(std::string_view) { return Unused(); }

WorkspaceReply ProfileAccount::WorkspaceJSON(const platform::Context& ctx, std::string_view,
                                             std::string_view, std::string_view, std::string_view,
                                             std::string_view) {
  // Blocks until the context is cancelled or runs out, which lets a test exercise the caller's
  // time limit. With a context that never ends, this call never returns.
  ctx.Wait();
  return {"", 502, ctx.Err()};
}

}  // namespace api
