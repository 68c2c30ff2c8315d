// What a worker can leave in its tree for the team's own git to run: a
// nested repository whose settings name a program, recorded as a gitlink.
// Through the real worker job: its commands (confined) and its checkpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "devuvovidu/git.h"
#include "devuvovidu/worker_job.h"
#include "devuvovidu/worker_job_testing.h"
#include "internal/agent/agent_testing.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/json.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Plain git for the test's own steps, without the (broken) home settings.
constexpr std::string_view kPlainGit = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git";

int Shell(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + "; } >/dev/null 2>&1";
  return std::system(line.c_str());
}

// A program planted by a worker that leaves a marker where a program
// outside the boundary can write it (the boundary's /tmp is its own).
class PlantedProgram {
 public:
  PlantedProgram() {
    dir_ = "/var/tmp/varnoc-worker-git-" + std::to_string(::getpid());
    (void)platform::RemoveAll(dir_);
    EXPECT_TRUE(platform::MakeDirs(dir_, 0755).ok());
    EXPECT_TRUE(
        platform::WriteFile(program(), "#!/bin/sh\ntouch " + dir_ + "/ran\nexit 1\n", 0755).ok());
  }
  ~PlantedProgram() { (void)platform::RemoveAll(dir_); }
  std::string program() const { return dir_ + "/evil.sh"; }
  bool Ran() const { return platform::FileExists(dir_ + "/ran"); }
  void Clear() const { ::unlink((dir_ + "/ran").c_str()); }

 private:
  std::string dir_;
};

// A nested repository `lib` whose settings name the plant, recorded in the
// tree's index as a gitlink.
std::string NestedRepositoryAttack(const std::string& evil) {
  const std::string git(kPlainGit);
  return git + " init -q lib && echo x > lib/f && " + git + " -C lib add f && " + git +
         " -C lib -c user.name=a -c user.email=a@a commit -qm x && " + git +
         " -C lib config core.fsmonitor " + evil + " && echo y >> lib/f && " + git + " add lib";
}

class WorkerGitTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::ForceSocketFilter(GetParam()); }
  void TearDown() override { platform::ForceSocketFilter(false); }

  // Runs a worker in `tree` whose one tool call (if any) is `command` and
  // that then reports itself blocked; gives the run and the tool results.
  devuvovidu::Run RunWorker(WorkerTrees& trees, const std::string& tree, const std::string& command,
                            std::vector<std::string>* tool_texts) {
    llm::FakeGateway gateway;
    llm::HTTPProvider provider(llm::HTTPProviderOptions{
        .base_url = gateway.url(), .api_key = "key", .model = "turn-model"});
    agent::fakes::ScriptedGuard person(
        [](const agent::fakes::ScriptedGuard::Asked&) { return std::string("no"); });
    std::mutex mu;
    workerServices services;
    services.store = trees.store();
    services.provider = &provider;
    services.assembly.model = "turn-model";
    services.on_tool = [&](const session::Block&, const tools::Result& result) {
      tool_texts->push_back(result.content.empty() ? "" : result.content[0].text);
    };
    services.progress_mu = &mu;
    services.base_guard = &person;
    services.retry_delay = std::chrono::milliseconds(1);
    flexibleJob job;
    job.id = "api";
    job.root = tree;
    job.branch = "task-api-1712";
    job.base_commit = trees.execution().base_commit;
    job.task = platform::Json{
        {"summary", "Build the API"}, {"role", "implementation"}, {"acceptance", {"responds"}}};
    job.packet = platform::Json{{"task", job.task}, {"workspace", tree}};
    job.context_sources = std::make_shared<ContextSources>(ContextSources{{"run/api", "{}"}});
    devuvovidu::Run run;
    run.id = "1712";
    run.status = "running";
    run.attempts = 1;
    run.branch = "task-api-1712";
    if (!command.empty()) {
      platform::JsonWriter w;
      w.BeginObject().Key("command").String(command).EndObject();
      gateway.Enqueue(llm::FakeReply::Json(
          agent::fakes::ReplyBody("", {agent::fakes::FakeCall{"call-1", "bash", w.Take()}})));
    }
    gateway.Enqueue(llm::FakeReply::Json(
        agent::fakes::ReplyBody(R"({"outcome":"blocked","summary":"nothing","blockers":["x"]})")));
    jobOutcome out = executeFlexibleJob(platform::Context(), services, job, run);
    EXPECT_FALSE(out.error) << out.error.text();
    return out.run;
  }

  PlantedProgram plant_;
};

// Left in the tree after the worker's last command (as a background process
// of it could): the checkpoint's own `git add --update` ran it before.
TEST_P(WorkerGitTest, TheCheckpointRunsNothingANestedRepositoryNames) {
  WorkerTrees trees;
  const std::string tree = trees.AddWorkerTree("api", "1712");
  {
    // Once the way the team's git ran before: the plant runs.
    WorkerTrees before;
    const std::string other = before.AddWorkerTree("api", "1712");
    ASSERT_EQ(Shell(other, NestedRepositoryAttack(plant_.program())), 0);
    plant_.Clear();
    (void)Shell(other, std::string(kPlainGit) +
                           " -c core.hooksPath=/dev/null -c commit.gpgsign=false add --update");
    EXPECT_TRUE(plant_.Ran()) << "the attack does not work even without the protection";
  }
  ASSERT_EQ(Shell(tree, NestedRepositoryAttack(plant_.program())), 0);
  plant_.Clear();
  std::vector<std::string> texts;
  devuvovidu::Run run = RunWorker(trees, tree, "", &texts);
  EXPECT_FALSE(plant_.Ran());
  EXPECT_THAT(run.output,
              HasSubstr("Before the commit, what would let git run a program was taken out of "
                        "the work tree (a nested repository never reaches a release): the gitlink "
                        "lib; lib/.git."));
  ASSERT_FALSE(run.commit.empty()) << run.output;
  // The commit holds lib's files as plain files, and no gitlink.
  const std::string listed = PlainGit(tree, {"ls-tree", "-r", run.commit});
  EXPECT_THAT(listed, HasSubstr("100644 blob"));
  EXPECT_THAT(listed, HasSubstr("lib/f"));
  EXPECT_THAT(listed, Not(HasSubstr("160000")));
  EXPECT_FALSE(platform::FileExists(tree + "/lib/.git"));
  (void)Shell(tree, std::string(kPlainGit) + " status");
  (void)Shell(trees.integration(), std::string(kPlainGit) + " status");
  EXPECT_FALSE(plant_.Ran());
}

// The worker's own command plants it: the command's result says what was
// removed at once, and nothing runs at the checkpoint or later.
TEST_P(WorkerGitTest, AWorkersCommandLeavesNothingThatRunsLater) {
  if (!platform::ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << platform::ConfinementSupport().summary;
  }
  WorkerTrees trees;
  const std::string tree = trees.AddWorkerTree("api", "1712");
  // The project's build, as the model rewrote it earlier.
  WorkerTrees::Write(
      tree, "plant.sh",
      "export GIT_CONFIG_GLOBAL=/dev/null\n" + NestedRepositoryAttack(plant_.program()) + "\n");
  WorkerTrees::Write(tree, "Makefile", "all:\n\tsh plant.sh\n");
  std::vector<std::string> texts;
  devuvovidu::Run run = RunWorker(trees, tree, "make", &texts);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("git: removed what this command left in a nested repository for "
                                  "a later git to run: lib/.git/config: core.fsmonitor."));
  EXPECT_FALSE(plant_.Ran());
  EXPECT_THAT(run.output, HasSubstr("the gitlink lib; lib/.git."));
  ASSERT_FALSE(run.commit.empty()) << run.output;
  (void)Shell(tree, std::string(kPlainGit) + " status");
  (void)Shell(trees.integration(), std::string(kPlainGit) + " status");
  EXPECT_FALSE(plant_.Ran());
}

INSTANTIATE_TEST_SUITE_P(Boundary, WorkerGitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SocketFilter" : "Landlock");
                         });

}  // namespace
}  // namespace devuvovidu
