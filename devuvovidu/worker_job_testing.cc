/*
 * Builds real git work trees for tests and logs git calls through a script placed on PATH. The
 * WorkerTrees constructor writes the project, opens its store and prepares the execution under the
 * store's lock. AddWorkerTree branches off the integration tree saved there, and the path it
 * returns is what Write and Commit take. CountingGit changes PATH for the whole process until its
 * destructor restores it.
 */
#include "devuvovidu/worker_job_testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "devuvovidu/git.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace devuvovidu {

WorkerTrees::WorkerTrees(const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, content] : files) project_.Write(path, content);
  store_ = OpenTestStore(project_.root());
  platform::Status s = store_->Locked([&](State& state) -> platform::Status {
    platform::Result<std::string> tree = store_->prepareExecution(platform::Context(), state);
    if (!tree.ok()) return tree.error();
    integration_ = *tree;
    // Errors have returned by now, so this dereference relies on prepareExecution having filled
    // state.execution.
    execution_ = *state.execution;
    return platform::OkStatus();
  });
  // gtest's ASSERT macros cannot be used in a constructor, so a failed setup is reported and the
  // test body still runs.
  EXPECT_TRUE(s.ok()) << s.error().text();
}

std::string WorkerTrees::AddWorkerTree(std::string_view id, std::string_view run_id) {
  std::string tree =
      platform::DirName(integration_) + "/workers/" + std::string(id) + "-" + std::string(run_id);
  std::string branch = "task-" + std::string(id) + "-" + std::string(run_id);
  // HEAD is resolved in the integration tree, so commits made there show up in trees added later.
  // "-b" fails on an existing branch, so each id and run id pair works once.
  auto added = gitCommand(platform::Context(), integration_,
                          {"worktree", "add", "-b", branch, tree, "HEAD"});
  EXPECT_TRUE(added.ok()) << added.error().text();
  return tree;
}

void WorkerTrees::Write(const std::string& tree, std::string_view rel, std::string_view content) {
  std::string path = platform::JoinPath(tree, rel);
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(path), 0755).ok());
  ASSERT_TRUE(platform::WriteFile(path, content, 0644).ok()) << path;
}

void WorkerTrees::Commit(const std::string& tree, const std::vector<std::string>& paths,
                         std::string_view message) {
  // Batches bound the length of the command line: 250 paths become three adds of 100, 100 and 50.
  // With no paths the loop is skipped and --allow-empty still makes a commit.
  for (size_t i = 0; i < paths.size(); i += 100) {
    std::vector<std::string> args = {"add", "--force", "--"};
    for (size_t k = i; k < paths.size() && k < i + 100; ++k) args.push_back(paths[k]);
    auto added = gitCommand(platform::Context(), tree, args);
    ASSERT_TRUE(added.ok()) << added.error().text();
  }
  auto committed = gitCommand(platform::Context(), tree,
                              {"commit", "--allow-empty", "-m", std::string(message)});
  ASSERT_TRUE(committed.ok()) << committed.error().text();
}

CountingGit::CountingGit() {
  const char* path = ::getenv("PATH");
  old_path_ = path != nullptr ? path : "";
  // Look up the real git before PATH changes; otherwise the script would find and exec itself.
  std::string real = FindOnPath("git", platform::CurrentEnvironment());
  dir_.Write("git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + dir_.Path("calls.log") +
                        "\"\nexec " + real + " \"$@\"\n");
  Chmod(dir_.Path("git"), 0755);
  ::setenv("PATH", (dir_.root() + ":" + old_path_).c_str(), 1);
}

CountingGit::~CountingGit() { ::setenv("PATH", old_path_.c_str(), 1); }

std::vector<std::string> CountingGit::Calls() const {
  platform::Result<std::string> log = platform::ReadFile(dir_.Path("calls.log"));
  // The log appears with the first call, so an unreadable file counts as no calls.
  if (!log.ok()) return {};
  std::vector<std::string> calls;
  for (const std::string& line : platform::Split(log.value(), "\n")) {
    if (!line.empty()) calls.push_back(line);
  }
  return calls;
}

}  // namespace devuvovidu
