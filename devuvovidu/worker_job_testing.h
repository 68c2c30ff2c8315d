// Fixtures for the tests of the flexible worker job and its pieces: a
// project whose integration work tree is made by prepareExecution, worker
// trees added from it the way a wave adds them, and a git that counts its
// calls.
#ifndef VARNOC_DEVUVOVIDU_WORKER_JOB_TESTING_H_
#define VARNOC_DEVUVOVIDU_WORKER_JOB_TESTING_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/state.h"
#include "devuvovidu/store.h"

namespace devuvovidu {

class WorkerTrees {
 public:
  // A project holding `files` (path, content), its store and its
  // integration work tree.
  explicit WorkerTrees(const std::vector<std::pair<std::string, std::string>>& files = {
                           {"src/app.js", "console.log('app');\n"}, {"README.md", "# app\n"}});

  const TempProject& project() const { return project_; }
  const std::shared_ptr<Store>& store() const { return store_; }
  // The integration work tree (absolute) and its record.
  const std::string& integration() const { return integration_; }
  const ExecutionWorkspace& execution() const { return execution_; }

  // A worker tree "workers/<id>-<run id>" beside the integration tree on the
  // branch "task-<id>-<run id>" at the integration head; absolute.
  std::string AddWorkerTree(std::string_view id, std::string_view run_id);

  // Writes a file below `tree` (parents created).
  static void Write(const std::string& tree, std::string_view rel, std::string_view content);
  // Commits `paths` of `tree` (added with --force) with the team's git.
  static void Commit(const std::string& tree, const std::vector<std::string>& paths,
                     std::string_view message);

 private:
  BrokenGitHome home_;
  TempProject project_;
  std::shared_ptr<Store> store_;
  std::string integration_;
  ExecutionWorkspace execution_;
};

// While alive, a "git" ahead of the real one on PATH that logs each call's
// arguments, one line each, before running the real git.
class CountingGit {
 public:
  CountingGit();
  ~CountingGit();
  CountingGit(const CountingGit&) = delete;
  CountingGit& operator=(const CountingGit&) = delete;

  // The logged calls so far.
  std::vector<std::string> Calls() const;

 private:
  TempProject dir_;
  std::string old_path_;
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_WORKER_JOB_TESTING_H_
