// Approved execution end to end in flexible mode: a plan saved and approved
// through the store, real git work trees, workers scripted through the fake
// gateway, the release saved and applied to the project folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/run_approved.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/team_testing.h"
#include "devuvovidu/wave_testing.h"
#include "internal/agent/agent_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two end-to-end runs of approved execution through a runtime, with scripted workers standing in
// for the model. The first carries a plan from saved artifacts through both waves to a release
// applied to the project folder; the second makes a task run out of steps and lets the same call
// diagnose and finish it. In both, hooks set before RunApproved collect or steer what happens
// between waves, and the stored state is read afterwards to confirm the returned text. Scripts and
// step limits must therefore be in place before the wave that uses them.
ScriptedWorker Writes(std::string path, std::string content) {
  ScriptedWorker w;
  // Built before path is moved into writes on the next line; in the other order the check would
  // name a moved-from string.
  w.checks = {"test -f " + path};
  w.writes = {{std::move(path), std::move(content)}};
  return w;
}

TEST(RunApprovedFlexibleTest, PlanToAppliedRelease) {
  const auto start = std::chrono::steady_clock::now();
  BrokenGitHome home;
  TempProject project;
  project.Write("a.txt", "base\n");
  std::shared_ptr<Store> store = OpenTestStore(project.root());

  // An ASSERT inside a lambda leaves only the lambda, so the test body goes on after a failed save
  // or approval until it asks HasFatalFailure itself.
  auto save = [&](std::string_view kind, std::string_view id, std::string_view content) {
    auto status = store->Save(kind, id, J(content));
    ASSERT_TRUE(status.ok()) << kind << " " << id << ": " << status.error().text();
  };
  auto approve = [&](std::string_view gate) {
    auto status = store->Status();
    ASSERT_TRUE(status.ok()) << status.error().text();
    // The gate's value is taken from a status read just before, so the approval refers to the
    // artifacts as they stand after the latest save.
    auto approved = store->Approve(gate, status->gates.at(std::string(gate)));
    ASSERT_TRUE(approved.ok()) << gate << ": " << approved.error().text();
  };
  save("brief", "main", R"({"summary":"a shop","scope":["cart"],"open_questions":[]})");
  save("design", "ui", R"({"summary":"pages","prototype_html":"<p>shop</p>"})");
  approve("design");
  save("spec", "app", R"({"summary":"spec","stack":{"runtime":"node"},"open_questions":[],
       "acceptance":[{"id":"cart","expect":"a user can fill a cart"}],
       "deployment":{"start":"node api.js"}})");
  save("task", "api", R"({"summary":"api","role":"implementation","acceptance":["serves"]})");
  save("task", "ui", R"({"summary":"ui","role":"implementation","acceptance":["renders"]})");
  // The dependency on both api and ui keeps qa out of the first wave, although three tasks would
  // fit in one.
  save("task", "qa", R"({"summary":"check","role":"qa","acceptance":["checked"],
       "depends_on":["api","ui"]})");
  save("review", "plan", R"({"summary":"fine","findings":[],"blockers":[]})");
  approve("spec");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  WaveGateway g(store);
  g.Script("api", Writes("api.js", "serve();\n"));
  g.Script("ui", Writes("ui.js", "render();\n"));
  g.Script("qa", Writes("tests/cart_test.js", "test('cart');\n"));
  std::mutex mu;
  std::vector<std::string> dispatches;
  g.runtime().on_tool = [&](const session::Block& call, const tools::Result& result) {
    std::lock_guard<std::mutex> lock(mu);
    // Workers' own tool calls reach this hook too, so only ids starting with "dispatch-" are kept.
    // An error result gets " !" appended, which makes the exact match below fail.
    if (call.call_id.rfind("dispatch-", 0) == 0) {
      dispatches.push_back(call.call_id + " " + call.arguments + (result.is_error ? " !" : ""));
    }
  };
  int before = 0;
  g.runtime().before_dispatch = [&]() {
    ++before;
    return platform::Error();
  };

  ApprovedRun r = g.runtime().RunApproved(platform::Context());
  ASSERT_FALSE(r.error) << r.error.text();
  // Tasks are counted here, not waves: 2 in the first wave and 1 in the second.
  EXPECT_EQ(r.dispatched, 3);
  // Two waves but three calls: the hook runs once more than there are waves.
  EXPECT_EQ(before, 3);
  EXPECT_EQ(r.text,
            "Verified and integrated api.\nVerified and integrated ui.\n"
            "Verified and integrated qa.\n"
            "All tasks passed. Review the release artifact and inspect the application before "
            "accepting delivery.");
  // Both implementation tasks in one wave, QA in the next.
  EXPECT_THAT(dispatches, ElementsAre(R"(dispatch-2 {"action":"run","ids":["api","ui"]})",
                                      R"(dispatch-3 {"action":"run","ids":["qa"]})"));
  // One worker per task; a retry or a diagnosis would have raised the count.
  EXPECT_EQ(g.runtime().workers_used, 3);

  State state = *store->Load();
  for (const char* id : {"api", "ui", "qa"}) {
    EXPECT_EQ(state.runs.at(id).status, "passed") << id;
    EXPECT_EQ(state.runs.at(id).attempts, 1) << id;
  }
  // The release is expected to be the last artifact stored, so anything saved after it would break
  // this lookup.
  const Artifact& release = state.artifacts.back();
  ASSERT_EQ(release.kind, "release");
  EXPECT_EQ(release.id, "verified-delivery");
  auto content = store->Content(release);
  ASSERT_TRUE(content.ok()) << content.error().text();
  // The setup is the spec's "deployment" object carried over whole, not the default text.
  EXPECT_EQ((*content)["setup"], J(R"({"start":"node api.js"})"));
  std::vector<std::string> verified;
  for (const platform::Json& entry : (*content)["verification"]) {
    verified.push_back(entry["task"].get<std::string>() + ":" +
                       entry["checks"][0]["command"].get<std::string>() + ":" +
                       (entry["checks"][0]["passed"].get<bool>() ? "passed" : "failed"));
  }
  EXPECT_THAT(verified, ElementsAre("api:test -f api.js:passed", "ui:test -f ui.js:passed",
                                    "qa:test -f tests/cart_test.js:passed"));
  // Nothing was applied before the user's release approval.
  EXPECT_FALSE(platform::ReadFile(project.Path("api.js")).ok());

  // Approving this gate is what brings the files into the project folder; the read just before
  // shows api.js was still absent there.
  approve("release");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(*platform::ReadFile(project.Path("api.js")), "serve();\n");
  EXPECT_EQ(*platform::ReadFile(project.Path("ui.js")), "render();\n");
  EXPECT_EQ(*platform::ReadFile(project.Path("tests/cart_test.js")), "test('cart');\n");
  // A file no task touched keeps its content when the release is applied.
  EXPECT_EQ(*platform::ReadFile(project.Path("a.txt")), "base\n");
  auto status = store->Status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->stage, "complete");

  // Another call afterwards starts nothing and saves nothing.
  const int64_t revision = store->Load()->revision;
  ApprovedRun again = g.runtime().RunApproved(platform::Context());
  ASSERT_FALSE(again.error) << again.error.text();
  EXPECT_EQ(again.dispatched, 0);
  EXPECT_EQ(store->Load()->revision, revision);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  ::testing::Test::RecordProperty("wall_ms", static_cast<int>(ms));
  // The duration is only recorded and printed; no limit is checked, so a slow machine cannot fail
  // the test.
  std::cout << "end-to-end flexible run: " << ms << " ms\n";
}

// Each stored run's status, stop, attempts, output and checks, for a
// failure's message.
std::string RunsText(const State& state) {
  std::string out;
  for (const auto& [id, run] : state.runs) {
    // Output is cut to 400 bytes to keep the message readable; substr from 0 also accepts shorter
    // or empty output.
    out += "\n" + id + ": " + run.status + " (stop \"" + run.stop_reason + "\", " +
           std::to_string(run.attempts) + " attempt(s)): " + run.output.substr(0, 400);
    for (const Check& check : run.checks) {
      out += "\n  check " + check.command + (check.passed ? " passed: " : " failed: ") +
             check.output.substr(0, 400);
    }
  }
  return out;
}

TEST(RunApprovedFlexibleTest, ABudgetStopIsDiagnosedAndContinuedInTheSameCall) {
  // Text, not a pointer: two pointers in braces would also read as a range
  // of a list, which makes the call ambiguous for g++.
  const std::string task = R"({"summary":"t","role":"implementation","acceptance":["works"]})";
  WaveProject p({{"b", task}, {"c", task}});
  WaveGateway g(p.store());
  ScriptedWorker quick;
  quick.checks = {"test -f a.txt"};
  g.Script("b", quick);
  // c writes files until its three-step budget runs out.
  ScriptedWorker endless;
  // Five writes against a limit of three steps: f0.txt to f2.txt get written, then the budget
  // stops c before it can report.
  for (int i = 0; i < 5; ++i) endless.writes.push_back({"f" + std::to_string(i) + ".txt", "x"});
  g.Script("c", endless);
  ScriptedWorker qa;
  qa.writes = {{"tests/c_test.js", "test('c');\n"}};
  qa.checks = {"test -f tests/c_test.js"};
  g.Script("verify", qa);
  // The diagnosis reads what c wrote, then lets it continue.
  g.Otherwise([](const llm::RecordedRequest& request) {
    // The number of tool results in the request tells the turns apart: with none the reply asks to
    // read f0.txt, and once that result is back the reply is the decision.
    if (ToolResults(request) == 0) return CallReply("r1", "read", {{"path", "f0.txt"}});
    return agent::fakes::ReplyBody(
        R"({"action":"continue","summary":"f0.txt to f2.txt are written; nothing was checked","next_steps":["run the check"]})");
  });
  g.runtime().max_steps = 3;
  int waves = 0;
  g.runtime().before_dispatch = [&]() {
    // Exactly the second call, between the two waves: any earlier and c would never meet its
    // budget stop, any later and the second attempt would again have only three steps.
    if (++waves == 2) {
      // The continued attempt checks its work and reports.
      ScriptedWorker finish;
      // This attempt writes nothing, so its check passes only if f0.txt from the stopped attempt
      // was preserved.
      finish.checks = {"test -f f0.txt"};
      g.Script("c", finish);
      g.runtime().max_steps = 20;
    }
    return platform::Error();
  };

  ApprovedRun r = g.runtime().RunApproved(platform::Context());
  ASSERT_FALSE(r.error) << r.error.text() << RunsText(p.Stored());
  EXPECT_EQ(r.text,
            "Verified and integrated b.\n"
            "Coordinator is diagnosing the budget stop before continuing preserved work.\n"
            "Verified and integrated c.\nVerified and integrated verify.\n"
            "All tasks passed. Review the release artifact and inspect the application before "
            "accepting delivery.");
  // c counts twice: b and c, then c again, then verify. The report ids carry the running total,
  // hence dispatch-2, dispatch-3 and dispatch-4.
  EXPECT_EQ(r.dispatched, 4);
  std::vector<std::string> coordinator;
  for (const std::string& report : g.Reports()) {
    if (report.rfind("dispatch-", 0) == 0 || report.rfind("coordinator-", 0) == 0) {
      coordinator.push_back(report);
    }
  }
  // The diagnosis is reported after the first wave's dispatch and before the second's, so it
  // happens within the second wave.
  EXPECT_THAT(coordinator, ElementsAre("dispatch-2|team", "coordinator-start-c|team",
                                       "dispatch-3|team", "dispatch-4|team"));
  EXPECT_EQ(g.runtime().recovery_used, 1);
  const State state = p.Stored();
  const devuvovidu::Run& c = state.runs.at("c");
  EXPECT_EQ(c.status, "passed");
  // Two attempts stay below kApprovedAttemptLimit (3), so the stop could still be continued
  // automatically.
  EXPECT_EQ(c.attempts, 2);
  EXPECT_EQ(state.artifacts.back().id, "verified-delivery");
}

}  // namespace
}  // namespace devuvovidu
