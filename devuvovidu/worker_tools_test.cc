// What the tools of a team worker's registry reach when a path or a command
// holds a NUL byte, through the real worker job and its guard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "devuvovidu/worker_job.h"
#include "devuvovidu/worker_job_testing.h"
#include "internal/agent/agent_testing.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/tools/bash_tool.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string JsonObjectOf(std::initializer_list<std::pair<std::string, std::string>> fields) {
  platform::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : fields) w.Key(key).String(value);
  w.EndObject();
  return w.Take();
}

llm::FakeReply WorkerCalls(const std::vector<agent::fakes::FakeCall>& calls) {
  return llm::FakeReply::Json(agent::fakes::ReplyBody("", calls));
}

// The worker's tree lies beside the other workers' trees: "..\0" names the
// folder that holds them all. A worker given it in every tool of its
// registry reads and writes nothing of its neighbour's tree.
TEST(WorkerToolsTest, NoToolOfAWorkerReachesOutsideThroughANulByte) {
  WorkerTrees trees;
  const std::string tree = trees.AddWorkerTree("api", "1712");
  const std::string neighbour = trees.AddWorkerTree("web", "1713");
  WorkerTrees::Write(neighbour, ".env", "API_TOKEN=neighbour-secret\n");

  llm::FakeGateway gateway;
  llm::HTTPProvider provider(
      llm::HTTPProviderOptions{.base_url = gateway.url(), .api_key = "key", .model = "turn-model"});
  agent::fakes::ScriptedGuard person([](const agent::fakes::ScriptedGuard::Asked&) {
    return std::string();  // says yes to every command put to it
  });
  std::mutex mu;
  std::vector<std::pair<std::string, tools::Result>> results;
  workerServices services;
  services.store = trees.store();
  services.provider = &provider;
  services.assembly.model = "turn-model";
  services.on_tool = [&](const session::Block& call, const tools::Result& result) {
    results.emplace_back(call.name, result);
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

  const std::string nul(1, '\0');
  const std::string up = ".." + nul;
  const std::string others = up + "/web-1713/.env";
  auto outside = [](const std::string& tool, const std::string& path) {
    return tool + ": tools: " + platform::Quote(path) + " is outside the workspace";
  };
  // The command starts nothing: not the shell in the boundary where
  // commands are confined, and without a boundary nobody is there to
  // approve it.
  const std::string no_start = platform::ConfinementAvailable()
                                   ? "bash: could not run the command: start " +
                                         std::string(tools::kDefaultShell) + ": invalid argument"
                                   : "this command requires a human approval guard";
  // The worker's guard refuses paths with a NUL byte for the file tools
  // before they run; grep and glob are not judged by path and reach the
  // workspace's own refusal.
  const std::string guard_refusal = "path contains a NUL byte";
  struct Row {
    std::string tool;
    std::string args;
    std::string want;  // the result's text
  };
  const std::vector<Row> rows = {
      {"bash", JsonObjectOf({{"command", "grep -r TOKEN " + up}}), no_start},
      {"edit", JsonObjectOf({{"path", others}, {"old", "neighbour"}, {"new", "x"}}), guard_refusal},
      {"glob", JsonObjectOf({{"pattern", up + "/web-1713/*"}}),
       "No files match " + platform::Quote(up + "/web-1713/*") + "."},
      {"grep", JsonObjectOf({{"pattern", "TOKEN"}, {"path", up}}), outside("grep", up)},
      {"read", JsonObjectOf({{"path", others}}), guard_refusal},
      {"team_context", JsonObjectOf({{"key", up}}),
       "Unknown context key; use the supplied context_index"},
      {"verify", JsonObjectOf({{"command", "grep -r TOKEN " + up}}), no_start},
      {"webfetch", JsonObjectOf({{"url", "http://127.0.0.1" + nul + ".example/"}}),
       "webfetch: invalid url: parse \"http://127.0.0.1\\x00.example/\": net/url: invalid "
       "control character in URL"},
      {"write", JsonObjectOf({{"path", up + "/web-1713/new.txt"}, {"content", "x"}}),
       guard_refusal},
  };
  std::vector<agent::fakes::FakeCall> calls;
  for (const Row& row : rows) calls.push_back({"call-" + row.tool, row.tool, row.args});
  gateway.Enqueue(WorkerCalls(calls));
  gateway.Enqueue(llm::FakeReply::Json(
      agent::fakes::ReplyBody(R"({"outcome":"blocked","summary":"nothing","blockers":["x"]})")));
  jobOutcome out = executeFlexibleJob(platform::Context(), services, job, run);
  ASSERT_FALSE(out.error) << out.error.text();

  // A row for every tool the worker is offered.
  std::vector<std::string> offered, covered;
  const platform::Json first = gateway.Requests()[0].JsonBody();
  for (const auto& tool : first["tools"]) offered.push_back(tool["function"]["name"]);
  for (const Row& row : rows) covered.push_back(row.tool);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, covered);

  ASSERT_EQ(results.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].tool);
    EXPECT_EQ(results[i].first, rows[i].tool);
    ASSERT_FALSE(results[i].second.content.empty());
    const std::string& text = results[i].second.content[0].text;
    EXPECT_EQ(text, rows[i].want);
    EXPECT_THAT(text, Not(HasSubstr("neighbour-secret")));
    EXPECT_EQ(results[i].second.is_error, rows[i].tool != "glob");
  }
  for (const llm::RecordedRequest& r : gateway.Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr("neighbour-secret")));
  }
  EXPECT_EQ(platform::ReadFile(neighbour + "/.env").value_or(""), "API_TOKEN=neighbour-secret\n");
  EXPECT_FALSE(platform::FileExists(neighbour + "/new.txt"));
}

}  // namespace
}  // namespace devuvovidu
