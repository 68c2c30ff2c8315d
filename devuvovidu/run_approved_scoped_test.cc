// Approved execution of a scoped project through the runtime: each ready
// task in turn through the team tool's "run", with the fake gateway as the
// worker and the fake PHP toolchain as the runner's checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "devuvovidu/run_approved.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/scoped_run_testing.h"
#include "devuvovidu/status.h"
#include "devuvovidu/store.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kCompleted = R"({"outcome":"completed","summary":"done","blockers":[]})";

class RunApprovedScopedTest : public ScopedProjectTest {
 public:
  // The dispatch reports among the runtime's tool reports (the workers'
  // own tool calls are reported too), in order.
  std::vector<std::pair<session::Block, tools::Result>> Dispatches() {
    std::vector<std::pair<session::Block, tools::Result>> out;
    for (auto& report : Reports()) {
      if (report.first.call_id.rfind("dispatch-", 0) == 0) out.push_back(std::move(report));
    }
    return out;
  }

  // A worker that writes `path` and then reports completion.
  void WorkerWrites(std::string_view path) {
    Reply("", {{"w" + std::to_string(++writes_), "write",
                R"({"path":")" + std::string(path) + R"(","content":"<?php\n"})"}});
    Reply(kCompleted);
  }

 private:
  int writes_ = 0;
};

TEST_F(RunApprovedScopedTest, EveryTaskIsVerifiedInTurnAndReportedFromDispatchZero) {
  impl_ = R"({"summary":"Build","role":"implementation","depends_on":["found"],
              "requirements":["a1"],"read":["docs/notes.md","routes/web.php"],
              "write":["app/Order.php"],"acceptance":["ok"],
              "checks":["php artisan test --filter=impl","npm test"]})";
  qa_ = R"({"summary":"Check","role":"qa","depends_on":["impl"],"requirements":["a1"],
            "read":["app","app/Order.php"],"write":[],"acceptance":["ok"],
            "checks":["php artisan test --filter=qa","php -l app/Order.php"]})";
  SetUp();
  ASSERT_EQ(store_->Load()->execution_mode, "scoped");
  WorkerWrites("routes/web.php");
  WorkerWrites("app/Order.php");
  Reply(kCompleted);

  ApprovedRun r = rt_->RunApproved(platform::Context::Background());
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.text,
            "Verified found with all approved checks.\n"
            "Verified impl with all approved checks.\n"
            "Verified qa with all approved checks.\n" +
                std::string(kAllPassedLine));
  EXPECT_EQ(r.dispatched, 3);
  EXPECT_EQ(rt_->workers_used, 3);
  EXPECT_EQ(gateway_.RequestCount(), 5u);

  // Numbered before each task, so the first one is "dispatch-0"; each
  // carries the task's "run" and the team tool's answer for it.
  const auto dispatches = Dispatches();
  ASSERT_EQ(dispatches.size(), 3u);
  const char* ids[] = {"found", "impl", "qa"};
  for (size_t i = 0; i < dispatches.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const session::Block& call = dispatches[i].first;
    EXPECT_EQ(call.type, "tool_call");
    EXPECT_EQ(call.call_id, "dispatch-" + std::to_string(i));
    EXPECT_EQ(call.name, "team");
    EXPECT_EQ(call.arguments, std::string(R"({"action":"run","id":")") + ids[i] + "\"}");
    const tools::Result& result = dispatches[i].second;
    EXPECT_FALSE(result.is_error) << TextOf(result);
    EXPECT_EQ(JsonOf(result)["id"], ids[i]);
    EXPECT_EQ(JsonOf(result)["status"], "passed");
  }

  const State after = *store_->Load();
  for (const char* id : ids) EXPECT_EQ(after.runs.at(id).status, "passed") << id;
  EXPECT_THAT(toolchain_.Calls(),
              ElementsAre("php artisan test --filter=found", "php artisan test --filter=impl",
                          "npm test", "php artisan test --filter=qa", "php -l app/Order.php"));
  platform::Result<devuvovidu::Status> status = store_->Status();
  ASSERT_TRUE(status.ok());
  int releases = 0;
  for (const Artifact& a : status->artifacts) {
    if (a.kind == "release" && a.id == kReleaseID) ++releases;
  }
  EXPECT_EQ(releases, 1);
}

TEST_F(RunApprovedScopedTest, AFailedTaskEndsTheCallAndItsDependentsDoNotRun) {
  // impl's checks: one passes, one is outside the approved prefixes, one
  // fails.
  WorkerWrites("routes/web.php");
  WorkerWrites("app/Order.php");

  ApprovedRun r = rt_->RunApproved(platform::Context::Background());
  const auto dispatches = Dispatches();
  ASSERT_EQ(dispatches.size(), 2u);
  const tools::Result& failed = dispatches[1].second;
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(JsonOf(failed)["status"], "failed");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.text(), "task impl failed; dependent tasks were not run.\n" + TextOf(failed));
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.dispatched, 2);
  EXPECT_EQ(dispatches[0].first.call_id, "dispatch-0");
  EXPECT_EQ(dispatches[1].first.call_id, "dispatch-1");
  EXPECT_EQ(dispatches[1].first.arguments, R"({"action":"run","id":"impl"})");

  // The QA task that depends on impl was not started.
  const State after = *store_->Load();
  EXPECT_EQ(after.runs.at("found").status, "passed");
  EXPECT_EQ(after.runs.at("impl").status, "failed");
  EXPECT_EQ(after.runs.count("qa"), 0u);
  EXPECT_EQ(rt_->workers_used, 2);
  EXPECT_EQ(gateway_.RequestCount(), 4u);
  EXPECT_THAT(toolchain_.Calls(),
              ElementsAre("php artisan test --filter=found", "php artisan test --filter=impl",
                          "npm test --big-fail"));
}

TEST_F(RunApprovedScopedTest, ARefusedTaskEndsTheCallWithTheTeamToolsText) {
  // An input edited by hand after approval: the team tool refuses before
  // any worker, and the call names the task with that refusal.
  p_.Write("routes/web.php", "edited by hand");
  const State before = *store_->Load();

  ApprovedRun r = rt_->RunApproved(platform::Context::Background());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.text(),
            "task found failed; dependent tasks were not run.\n"
            "team: input routes/web.php changed since approval; review and approve spec again");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.dispatched, 1);
  const auto dispatches = Dispatches();
  ASSERT_EQ(dispatches.size(), 1u);
  EXPECT_EQ(dispatches[0].first.call_id, "dispatch-0");
  EXPECT_EQ(dispatches[0].first.arguments, R"({"action":"run","id":"found"})");
  EXPECT_TRUE(dispatches[0].second.is_error);
  EXPECT_EQ(*store_->Load(), before);
  EXPECT_EQ(rt_->workers_used, 0);
  EXPECT_EQ(gateway_.RequestCount(), 0u);
  EXPECT_THAT(toolchain_.Calls(), IsEmpty());
}

}  // namespace
}  // namespace devuvovidu
