/*
 * Decides whether a team agent's tool call may run, answering with an empty string for yes and a
 * refusal text for no. RoleGuard::Permit goes from the shape of the arguments to the tools with a
 * rule of their own, then to the offered set and last to the base guard, so just read, glob and
 * grep get as far as the base. When that base is a RuntimeGuard, the call then waits for the
 * runtime's permission_mu.
 */
#include "devuvovidu/role_guards.h"

#include <mutex>

#include "devuvovidu/paths.h"
#include "devuvovidu/planner_guard.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/task_role.h"
#include "platform/json.h"

namespace devuvovidu {

platform::Result<std::string> RuntimeGuard::Permit(const platform::Context& ctx,
                                                   std::string_view tool,
                                                   std::string_view arguments, bool read_only,
                                                   const audit::Transcript* transcript) {
  // Taken before target() so that the guard is chosen and asked under one hold of the lock. The
  // guard asked must not come back here for the same runtime on this thread, since std::mutex is
  // not recursive.
  std::lock_guard<std::mutex> lock(runtime_->permission_mu);
  agent::Guard* guard = target();
  if (guard == nullptr) {
    // The turn's guard judges by the project folder's rules, which say
    // nothing about a work tree: without a guard of their own workers get
    // no permission at all.
    if (who_ == For::kWorkers) return std::string(kWorkersWithoutGuard);
    return std::string();
  }
  return guard->Permit(ctx, tool, arguments, read_only, transcript);
}

agent::Guard* RuntimeGuard::target() const {
  if (who_ == For::kWorkers) return runtime_->worker_guard;
  return runtime_->guard;
}

std::set<std::string, std::less<>> childOfferedTools(std::string_view role,
                                                     const platform::Json* task) {
  if (role == "research") return {"read", "glob", "grep", "team", "webfetch"};
  if (task != nullptr && IsQATask(*task)) return {"read", "glob", "grep"};
  return {"read", "glob", "grep", "write", "edit"};
}

// offered_ is computed from role_, not from the parameter, which has been moved from by then. This
// relies on role_ being declared before offered_ in the class.
RoleGuard::RoleGuard(std::string root, agent::Guard* base, std::string role,
                     const platform::Json* task)
    : root_(std::move(root)),
      base_(base),
      role_(std::move(role)),
      offered_(childOfferedTools(role_, task)) {
  if (task != nullptr) task_ = *task;
}

platform::Result<std::string> RoleGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                                std::string_view arguments, bool read_only,
                                                const audit::Transcript* transcript) {
  // Done before the tool rules because they look up fields and need an object.
  platform::Result<platform::Json> args = platform::ParseJson(arguments);
  if (!args.ok() || !args->is_object()) return std::string(kInvalidToolArguments);
  if (tool == "team") {
    auto action = args->find("action");
    if (role_ == "research" && action != args->end() && action->is_string() &&
        (*action == "reference" || *action == "status")) {
      return std::string();
    }
    return std::string(kChildrenNoWorkflow);
  }
  if (tool == "task" || tool == "bash") return std::string(kChildNoShell);
  if (tool == "write" || tool == "edit") {
    if (role_ != "worker") return std::string(kResearchReadOnly);
    std::string path;
    auto p = args->find("path");
    if (p != args->end() && p->is_string()) path = p->get<std::string>();
    bool approved = false;
    if (task_.is_object()) {
      auto write = task_.find("write");
      if (write != task_.end() && write->is_array()) {
        for (const platform::Json& entry : *write) {
          // Compared byte for byte: with src/app.js on the list, ./src/app.js stays unapproved.
          if (entry.is_string() && entry.get<std::string>() == path) approved = true;
        }
      }
    }
    if (!approved || !SafeTaskPath(path)) return std::string(kWorkerOutOfScope);
    // The checks above see just the text of the path. A listed linked/x.js passes them although
    // linked may point out of the project, so links are judged here, and the error's text becomes
    // the refusal.
    platform::Result<std::string> safe = SafeWorkerPath(root_, path);
    if (!safe.ok()) return safe.error().text();
    return std::string();
  }
  if (tool == "webfetch") {
    if (role_ != "research") return std::string(kWorkerNoFetch);
    // fetch_add returns the count before this call: the sixth fetch gives 5 + 1 = 6 and passes,
    // the seventh 6 + 1 = 7 and is refused. Counting and testing in one atomic step keeps parallel
    // fetches from sharing a number.
    if (fetches_.fetch_add(1) + 1 > kResearchFetchBudget) {
      return std::string(kResearchFetchBudgetReached);
    }
    return CredentialFetchDenial(arguments, transcript);
  }
  // Whatever the registry holds, a child uses only the tools it was offered.
  if (offered_.count(tool) == 0) return std::string(kChildToolNotOffered);
  if (base_ == nullptr) return std::string();
  return base_->Permit(ctx, tool, arguments, read_only, transcript);
}

}  // namespace devuvovidu
