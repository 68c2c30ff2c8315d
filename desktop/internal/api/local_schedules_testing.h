// A local API server with local schedules over a temporary folder and a
// clock the test sets, for the tests of the schedules, the scheduler and
// the local tasks API.
//
//   class DispatchTest : public api::ScheduleTest {};
//   TEST_F(DispatchTest, ...) {
//     Open({.tasks = {DueTask("a")}});
//     server_->dispatchLocal(platform::Context::Background(), now());
//     EXPECT_EQ(Stored().runs.size(), 1u);
//   }
#ifndef VARNOC_DESKTOP_INTERNAL_API_LOCAL_SCHEDULES_TESTING_H_
#define VARNOC_DESKTOP_INTERNAL_API_LOCAL_SCHEDULES_TESTING_H_

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/api/account.h"
#include "desktop/internal/api/local_schedules.h"
#include "desktop/internal/api/server_testing.h"
#include "platform/time.h"

namespace api {

class ScheduleTest : public RouteTest {
 protected:
  void SetUp() override;
  // Stops the schedules, then as RouteTest.
  void TearDown() override;

  // Writes `lists` as schedules.json (when it holds anything) and opens the
  // schedules in folder_ with the test's clock and `options`.
  void Open(const ScheduleLists& lists = {}, LocalScheduleOptions options = {});
  // The lists as schedules.json holds them now.
  ScheduleLists Stored() const;
  std::string FileBytes() const;

  // The test's clock; starts at 2025-03-01T12:00:00Z.
  platform::SysTime now() const { return platform::SysTime(std::chrono::nanoseconds(now_.load())); }
  void SetNow(platform::SysTime t) { now_.store(t.time_since_epoch().count()); }

  // An enabled hourly task on workspace_ for `account`, due an hour ago.
  LocalTask DueTask(std::string name, std::string account = "") const;

  std::string folder_;  // dir_/schedules
  std::string file_;    // folder_/schedules.json

 private:
  std::atomic<int64_t> now_{0};
};

// An account that is signed in (or not) with a fixed profile; its cloud
// workspace answers only when the request's context ends. Every other
// operation fails with "unused".
class ProfileAccount : public Account, public WorkspaceAccount {
 public:
  bool signed_in = true;
  // Profile() answers this, or fails with "no profile" when it is null.
  platform::Json profile;

  platform::Result<std::vector<platform::Json>> Accounts() override;
  platform::Status GetJSON(const platform::Context&, std::string_view, platform::Json*) override;
  platform::Status GetJSONWithTokens(const platform::Context&, const auth::Tokens&,
                                     std::string_view, platform::Json*) override;
  platform::Result<auth::Tokens> PollDeviceGrant(const platform::Context&,
                                                 std::string_view) override;
  platform::Result<platform::Json> Profile() override;
  platform::Status Save(const auth::Tokens&) override;
  platform::Status SignOut() override;
  bool SignedIn() override { return signed_in; }
  platform::Result<auth::DeviceGrant> StartDeviceGrant(const platform::Context&,
                                                       std::string_view) override;
  platform::Status Switch(std::string_view) override;
  std::string Where() override { return ""; }
  WorkspaceReply WorkspaceJSON(const platform::Context& ctx, std::string_view, std::string_view,
                               std::string_view, std::string_view, std::string_view) override;
};

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_LOCAL_SCHEDULES_TESTING_H_
