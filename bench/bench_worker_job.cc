// links: devuvovidu
//
// The flexible worker job's own work, without the model: the "before" and
// "after" source listings, the registry of nine tools, the agent's set-up,
// the verdict and the final checkpoint, in a worker tree of 5000 files and
// 40 MiB with 50 changed files each round. The model answers at once from
// memory with a completed report. The baseline is `git add -A && git commit`
// of the same changes in a second worker tree of the same integration tree.
// Target: within 10x of the plain commit; the job commits through
// checkpoint, which adds the listed paths in git calls of 100 (50 calls
// here), and lists the tree three times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "devuvovidu/devuvovidu.h"
#include "devuvovidu/git.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/worker_job.h"
#include "internal/llm/provider.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

constexpr int kFiles = 5000;
constexpr size_t kFileBytes = (size_t{40} << 20) / kFiles;
constexpr int kChanged = 50;
constexpr int kRounds = 5;
const char kTarget[] = "within 10x of git add -A && git commit";

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void Must(const platform::Status& s) {
  if (!s.ok()) Die(s.error().text());
}

std::string Content(std::mt19937& rng, size_t size) {
  static const char* kWords[] = {"return", "const",  "value", "function", "if",
                                 "else",   "for",    "while", "import",   "export",
                                 "class",  "struct", "=",     "{",        "}"};
  std::string out;
  while (out.size() < size) {
    if (rng() % 2 == 0) {
      out += kWords[rng() % 15];
    } else {
      char buf[17];
      std::snprintf(buf, sizeof buf, "%08x%08x", static_cast<unsigned>(rng()),
                    static_cast<unsigned>(rng()));
      out += buf;
    }
    out += rng() % 8 == 0 ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

void Bash(const std::string& script) {
  platform::ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {"-c", "set -e; " + script};
  spec.env = platform::CurrentEnvironment();
  spec.env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  spec.env.push_back("GIT_CONFIG_NOSYSTEM=1");
  spec.env.push_back("GIT_AUTHOR_NAME=bench");
  spec.env.push_back("GIT_AUTHOR_EMAIL=bench@localhost");
  spec.env.push_back("GIT_COMMITTER_NAME=bench");
  spec.env.push_back("GIT_COMMITTER_EMAIL=bench@localhost");
  auto run = platform::RunProcess(platform::Context(), spec);
  if (!run.ok()) Die(run.error().text());
  if (run->exit_code != 0) Die("script failed: " + run->output);
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

// The model, answered from memory: a completed report at once.
class InstantModel : public llm::Provider {
 public:
  platform::Result<llm::Response> Complete(const platform::Context&,
                                           const wire::Request&) override {
    llm::Response r;
    r.message.role = "assistant";
    r.message.content.push_back(
        session::Text(R"({"outcome":"completed","summary":"done","blockers":[]})"));
    r.usage.uncached_input_tokens = 100;
    r.usage.output_tokens = 10;
    return r;
  }
};

}  // namespace

int main() {
  Must(devuvovidu::Init());
  auto dir = platform::MakeTempDir("bench-worker-job-");
  if (!dir.ok()) Die(dir.error().text());
  const std::string project = *dir + "/project";
  std::mt19937 rng(42);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "src/m" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".js";
    Must(platform::MakeDirs(platform::DirName(project + "/" + name), 0755));
    Must(platform::WriteFile(project + "/" + name, Content(rng, kFileBytes), 0644));
    names.push_back(name);
  }
  auto store = devuvovidu::NewStore(project, devuvovidu::ApprovalKey(std::string(32, 'b')));
  if (!store.ok()) Die(store.error().text());
  devuvovidu::State state;
  auto integration = (*store)->prepareExecution(platform::Context(), state);
  if (!integration.ok()) Die(integration.error().text());
  const std::string workers = platform::DirName(*integration) + "/workers";
  const std::string ours_tree = workers + "/api-1";
  const std::string git_tree = workers + "/git-1";
  for (const auto& [tree, branch] : {std::pair{ours_tree, std::string("task-api-1")},
                                     std::pair{git_tree, std::string("task-git-1")}}) {
    auto added = devuvovidu::gitCommand(platform::Context(), *integration,
                                        {"worktree", "add", "-b", branch, tree, "HEAD"});
    if (!added.ok()) Die(added.error().text());
  }

  InstantModel model;
  devuvovidu::workerServices services;
  services.store = *store;
  services.provider = &model;
  services.assembly.model = "bench";
  devuvovidu::flexibleJob job;
  job.id = "api";
  job.root = ours_tree;
  job.branch = "task-api-1";
  job.base_commit = state.execution->base_commit;
  job.task = platform::Json{{"summary", "bench"}, {"role", "implementation"}};
  job.packet = platform::Json{{"task", job.task}, {"workspace", ours_tree}};
  job.context_sources = std::make_shared<devuvovidu::ContextSources>();

  int round = 0;
  int jobs = 0;
  std::vector<double> ratios = bench::Interleaved(
      kRounds,
      [&] {
        devuvovidu::Run run;
        run.id = std::to_string(++jobs);
        run.status = "running";
        run.attempts = 1;
        devuvovidu::jobOutcome out =
            devuvovidu::executeFlexibleJob(platform::Context(), services, job, run);
        if (out.error) Die(out.error.text());
        if (out.run.commit.empty()) Die("the job made no commit: " + out.run.output);
      },
      [&] { Bash("cd " + Q(git_tree) + " && git add -A && git commit -q -m 'Team task git'"); },
      [&](bool ours) {
        // The same 50 changes in the tree about to be timed.
        const std::string& tree = ours ? ours_tree : git_tree;
        std::mt19937 change_rng(1000 + round);
        for (int i = 0; i < kChanged; ++i) {
          Must(platform::WriteFile(tree + "/" + names[(round * 97 + i * 100) % kFiles],
                                   Content(change_rng, kFileBytes), 0644));
        }
        if (!ours) ++round;
      });
  bench::PrintRatio("worker job without the model, 5000 files 40 MiB, 50 changed", ratios, kTarget);

  // Where the job's time goes: one listing, and the checkpoint alone.
  auto seconds = [](const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double listing = seconds([&] {
    if (!devuvovidu::sourceFiles(ours_tree).ok()) Die("listing failed");
  });
  std::mt19937 change_rng(7);
  for (int i = 0; i < kChanged; ++i) {
    Must(platform::WriteFile(ours_tree + "/" + names[i * 100], Content(change_rng, kFileBytes),
                             0644));
  }
  double commit = seconds([&] {
    auto c = devuvovidu::checkpoint(platform::Context(), ours_tree, "Team task api: passed");
    if (!c.ok()) Die(c.error().text());
  });
  std::printf("parts: one source listing %.1f ms, one checkpoint %.1f ms\n", listing * 1e3,
              commit * 1e3);
  Must(platform::RemoveAll(*dir));
  return 0;
}
