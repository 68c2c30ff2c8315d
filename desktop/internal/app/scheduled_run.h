// What a scheduled run adds to a turn: the task-folder root, the registry
// whose write and edit tools go through it, and the guards that let the
// granted calls run without a question.
//
// The turn runner's Run uses them in its preparation steps:
//
//   Result<tools::Workspace> ws = tools::NewWorkspace(request.workspace);    // step 1
//   Result<TaskFolderRoot> root = openTaskFolderRoot(request, ws->Root());   // step 2
//   if (!root.ok()) return root.error();
//   Result<std::unique_ptr<tools::Registry>> registry = buildRegistry(*ws, *root);  // step 3
//   if (!registry.ok()) return registry.error();
//   Status cloud = registerCloudTools(ctx, **registry, request, cloud_client);      // step 4
//   if (!cloud.ok()) return cloud.error();
//   permission::Guard guard = ...;                                           // step 5
//   ScheduledGuardChain chain(guard, *root, request);                        // step 6
//   agent::Guard& agent_guard = chain.outermost();
//
// The root is opened only for a scheduled run allowed to write files and not
// in plan mode; otherwise TaskFolderRoot holds nothing and the registry has
// the ordinary write and edit tools. The root closes when the TaskFolderRoot
// is destroyed, so every way out of Run closes it; Close() closes it earlier.
//
// Ownership: the TaskFolderRoot must outlive the registry's use (the turn's
// agent loop); the chain must outlive the agent and the task tool that use
// its outermost guard, and the permission guard must outlive the chain.
#ifndef VARNOC_DESKTOP_INTERNAL_APP_SCHEDULED_RUN_H_
#define VARNOC_DESKTOP_INTERNAL_APP_SCHEDULED_RUN_H_

#include <memory>
#include <optional>
#include <string>

#include "desktop/internal/api/types.h"
#include "desktop/internal/app/scheduled_guards.h"
#include "internal/agent/guard.h"
#include "internal/boundary/confinement.h"
#include "internal/tools/registry.h"
#include "internal/tools/workspace.h"
#include "platform/result.h"
#include "platform/rooted_dir.h"

namespace app {

// The task folder of a scheduled run opened as a root, or nothing.
class TaskFolderRoot {
 public:
  TaskFolderRoot() = default;  // no root
  explicit TaskFolderRoot(platform::RootedDir dir);
  TaskFolderRoot(TaskFolderRoot&&) = default;
  TaskFolderRoot& operator=(TaskFolderRoot&& other) noexcept;
  ~TaskFolderRoot() { Close(); }

  bool opened() const { return dir_ != nullptr; }
  // The handle the scheduled file tools share; null when not opened.
  const std::shared_ptr<platform::RootedDir>& handle() const { return dir_; }
  // Closes the folder's descriptor (the tools holding the handle then fail
  // their calls); closing twice, or with nothing open, is fine.
  void Close();

 private:
  std::shared_ptr<platform::RootedDir> dir_;
};

// Opens the root when `request` is a scheduled run allowed to write files
// and not in plan mode; `workspace_root` is Root() of the turn's workspace.
// Fails with "opening the scheduled task folder: <cause>".
platform::Result<TaskFolderRoot> openTaskFolderRoot(
    const api::TurnRequest& request, const std::string& workspace_root,
    platform::RootedDir::Resolver resolver = platform::RootedDir::Resolver::kAuto);

// A new registry with the built-in tools over the workspace, registered in
// the order read, write, edit, glob, grep, webfetch, bash; when `root` is
// opened, write and edit are scheduledFileTools over it with the replaced
// tools' definitions; bash confines the calls no person approved in
// `confinement` (null: none). Returns the first registration error.
platform::Result<std::unique_ptr<tools::Registry>> buildRegistry(
    const tools::Workspace& workspace, const TaskFolderRoot& root,
    std::shared_ptr<boundary::Confinement> confinement = nullptr);

// The guard chain of a turn's agent: the permission guard, wrapped in a
// scheduledFileGuard when `root` is opened, then in a scheduledMCPGuard over
// the request's scheduled_mcp_tools when it sets scheduled_mcp. Neither is
// used in plan mode or team mode (team mode puts its own planner guard over
// the permission guard).
class ScheduledGuardChain {
 public:
  ScheduledGuardChain(agent::Guard& permission, const TaskFolderRoot& root,
                      const api::TurnRequest& request);
  ScheduledGuardChain(const ScheduledGuardChain&) = delete;
  ScheduledGuardChain& operator=(const ScheduledGuardChain&) = delete;

  // The guard the agent and the task tool get.
  agent::Guard& outermost() { return *outermost_; }

 private:
  std::optional<scheduledFileGuard> file_;
  std::optional<scheduledMCPGuard> mcp_;
  agent::Guard* outermost_;
};

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_SCHEDULED_RUN_H_
