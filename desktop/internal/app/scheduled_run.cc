/*
 * Prepares the parts of a turn that differ for a scheduled run. openTaskFolderRoot decides whether
 * there is a folder handle; buildRegistry and ScheduledGuardChain both read that decision through
 * opened(), so write and edit are granted only when they are the tools bound to the folder. The
 * root therefore comes first, and the same object has to go to both.
 */
#include "desktop/internal/app/scheduled_run.h"

#include <utility>

#include "desktop/internal/app/scheduled_file_tool.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/search_tools.h"
#include "internal/tools/webfetch_tool.h"

namespace app {

TaskFolderRoot::TaskFolderRoot(platform::RootedDir dir)
    : dir_(std::make_shared<platform::RootedDir>(std::move(dir))) {}

TaskFolderRoot& TaskFolderRoot::operator=(TaskFolderRoot&& other) noexcept {
  if (this != &other) {
    // Assigning alone would only drop this reference, and a tool still sharing the old handle
    // would keep its descriptor open.
    Close();
    dir_ = std::move(other.dir_);
  }
  return *this;
}

void TaskFolderRoot::Close() {
  // The tools may still hold the handle; the descriptor goes now all the
  // same, so the folder is never held open past the turn.
  if (dir_) dir_->Close();
  // From here opened() is false, which makes a second Close do nothing.
  dir_.reset();
}

platform::Result<TaskFolderRoot> openTaskFolderRoot(const api::TurnRequest& request,
                                                    const std::string& workspace_root,
                                                    platform::RootedDir::Resolver resolver) {
  if (!request.scheduled_file_writes || request.plan_mode) return TaskFolderRoot();
  platform::Result<platform::RootedDir> dir = platform::RootedDir::Open(workspace_root, resolver);
  if (!dir.ok()) return platform::Wrapf(dir.error(), "opening the scheduled task folder");
  return TaskFolderRoot(std::move(*dir));
}

platform::Result<std::unique_ptr<tools::Registry>> buildRegistry(
    const tools::Workspace& workspace, const TaskFolderRoot& root,
    std::shared_ptr<boundary::Confinement> confinement) {
  auto bash = std::make_shared<tools::BashTool>(workspace);
  bash->WithConfinement(std::move(confinement));
  std::vector<std::shared_ptr<tools::Tool>> built = {
      std::make_shared<tools::ReadTool>(workspace),
      std::make_shared<tools::WriteTool>(workspace),
      std::make_shared<tools::EditTool>(workspace),
      std::make_shared<tools::GlobTool>(workspace),
      std::make_shared<tools::GrepTool>(workspace),
      std::make_shared<tools::WebFetchTool>(),
      bash,
  };
  if (root.opened()) {
    // Swapping in place keeps the registration order.
    for (std::shared_ptr<tools::Tool>& tool : built) {
      tools::Definition def = tool->GetDefinition();
      if (def.name == "write" || def.name == "edit") {
        tool = std::make_shared<scheduledFileTool>(root.handle(), workspace.Root(), std::move(def));
      }
    }
  }
  auto registry = std::make_unique<tools::Registry>();
  for (std::shared_ptr<tools::Tool>& tool : built) {
    platform::Status s = registry->Register(std::move(tool));
    if (!s.ok()) return s.error();
  }
  return registry;
}

ScheduledGuardChain::ScheduledGuardChain(agent::Guard& permission, const TaskFolderRoot& root,
                                         const api::TurnRequest& request)
    : outermost_(&permission) {
  // outermost_ already points at the permission guard, so returning here leaves it unwrapped even
  // when the root is open, as in a team run with file writes.
  if (request.plan_mode || request.team_mode) return;
  if (root.opened()) {
    // Each guard refers to what was outermost before it. With both in use a call goes through
    // mcp_, then file_, then the permission guard; a copied chain would still point into this
    // object.
    file_.emplace(*outermost_);
    outermost_ = &*file_;
  }
  if (request.scheduled_mcp) {
    mcp_.emplace(*outermost_, request.scheduled_mcp_tools);
    outermost_ = &*mcp_;
  }
}

}  // namespace app
