// Flexible waves with real git and workers scripted through a fake gateway.
#include "devuvovidu/wave.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <condition_variable>
#include <mutex>

#include "devuvovidu/git.h"
#include "devuvovidu/wave_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

std::string Task(const std::string& summary, const std::string& extra = "") {
  return R"({"summary":")" + summary + R"(","role":"implementation","acceptance":["works"])" +
         extra + "}";
}

ScriptedWorker Writes(std::string path, std::string content) {
  ScriptedWorker w;
  w.writes = {{std::move(path), std::move(content)}};
  w.checks = {"test -f a.txt"};
  return w;
}

platform::Json ResultJson(const tools::Result& r) {
  auto parsed = platform::ParseJson(r.content.at(0).text);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? *parsed : platform::Json();
}

TEST(WaveTest, TwoWorkersChangingOneFileFirstMergedSecondConflicts) {
  WaveProject p({{"one", Task("one")}, {"two", Task("two")}});
  p.Change([&](State& state) { p.ApproveInto(state, "release"); });
  const std::string integration = p.Integration();
  p.Change([](State& state) { state.execution->verified_files = {{"a.txt", "x"}}; });
  WaveGateway g(p.store());
  g.Script("one", Writes("a.txt", "one\n"));
  g.Script("two", Writes("a.txt", "two\n"));

  auto result = g.runtime().runFlexibleWave(platform::Context(), {"one", "two"});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(result->is_error);
  platform::Json out = ResultJson(*result);
  ASSERT_EQ(out["results"].size(), 2u);
  EXPECT_EQ(out["workspace"], integration);
  const State state = p.Stored();
  EXPECT_EQ(out["branch"], state.execution->branch);
  EXPECT_EQ(g.runtime().workers_used, 2);

  // Whoever finished first was merged; the other conflicted.
  const std::string first = out["results"][0]["id"], second = out["results"][1]["id"];
  EXPECT_EQ(out["results"][0]["merged"], true);
  EXPECT_EQ(out["results"][0]["status"], "passed");
  EXPECT_EQ(out["results"][1]["merged"], false);
  EXPECT_EQ(out["results"][1]["status"], "failed");
  const devuvovidu::Run& merged = state.runs.at(first);
  const devuvovidu::Run& conflicted = state.runs.at(second);
  EXPECT_TRUE(merged.merged);
  EXPECT_EQ(conflicted.status, "failed");
  EXPECT_THAT(conflicted.output,
              StartsWith(std::string(kMergeConflictOutput) + "git merge --no-edit --no-ff " +
                         conflicted.branch + ": "));
  EXPECT_THAT(conflicted.output, HasSubstr("CONFLICT"));
  EXPECT_EQ(out["results"][1]["output"], conflicted.output);

  // The integration holds the first task's file at the merge commit, with
  // the team's identity; both branches are kept.
  EXPECT_EQ(*platform::ReadFile(integration + "/a.txt"), first == "one" ? "one\n" : "two\n");
  EXPECT_EQ(state.execution->commit, PlainGit(integration, {"rev-parse", "HEAD"}));
  EXPECT_EQ(PlainGit(integration, {"log", "-1", "--format=%an|%cn|%s"}),
            "Varnoc AI Team|Varnoc AI Team|Merge branch '" + merged.branch + "' into " +
                state.execution->branch);
  EXPECT_EQ(PlainGit(integration, {"log", "-1", "--format=%an|%cn|%s", conflicted.branch}),
            "Varnoc AI Team|Varnoc AI Team|Team task " + second + ": passed");
  EXPECT_EQ(PlainGit(integration, {"status", "--porcelain"}), "");

  // Each run is archived, without a trailing newline, and names its file.
  for (const devuvovidu::Run* run : {&merged, &conflicted}) {
    const std::string id = run == &merged ? first : second;
    EXPECT_EQ(run->archive, ".quarnel/team/runs/" + id + "-" + run->id + ".json");
    auto bytes = platform::ReadFile(p.project().Path(run->archive));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->back(), '}');
    EXPECT_EQ(ModeOf(p.project().Path(run->archive)), 0600u);
    EXPECT_EQ(run->attempts, 1);
    EXPECT_TRUE(RE2::FullMatch(run->workspace, R"(execution/\d+/workers/[a-z]+-\d+)"));
  }
  // Starting the wave withdrew the release approval and the verified files.
  EXPECT_EQ(state.approvals.count("release"), 0u);
  EXPECT_EQ(state.approvals.count("spec"), 1u);
  EXPECT_TRUE(state.execution->verified_files.empty());
  EXPECT_THAT(*platform::ReadFile(p.Team("state.json")),
              ::testing::Not(HasSubstr("verified_files")));
}

TEST(WaveTest, WorkersRunInParallel) {
  WaveProject p({{"one", Task("one")}, {"two", Task("two")}, {"three", Task("three")}});
  WaveGateway g(p.store());
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  bool all_asked = false;
  auto hold_first = [&](int step, const llm::RecordedRequest&) {
    if (step != 0) return;
    std::unique_lock<std::mutex> lock(mu);
    ++asked;
    cv.notify_all();
    // Serial workers would never get here three times: the first would
    // wait for ever (bounded, so that a fault fails instead of hanging).
    all_asked =
        all_asked || cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked == 3; });
  };
  for (const char* id : {"one", "two", "three"}) {
    ScriptedWorker w = Writes(std::string(id) + ".txt", id);
    w.before = hold_first;
    g.Script(id, w);
  }
  auto result = g.runtime().runFlexibleWave(platform::Context(), {"one", "two", "three"});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(all_asked);
  EXPECT_FALSE(result->is_error) << result->content.at(0).text;
  const State state = p.Stored();
  for (const char* id : {"one", "two", "three"}) {
    EXPECT_EQ(state.runs.at(id).status, "passed") << id;
    EXPECT_TRUE(state.runs.at(id).merged) << id;
  }
}

}  // namespace
}  // namespace devuvovidu
