#include "devuvovidu/worker_guard.h"

#include "devuvovidu/command_rules.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/planner_guard.h"
#include "devuvovidu/project_command.h"
#include "devuvovidu/qa_paths.h"
#include "devuvovidu/verify_tool.h"
#include "internal/audit/assess.h"
#include "platform/json.h"

namespace devuvovidu {
namespace {

// The text member `name` of the call's arguments, or empty.
std::string TextArgument(const platform::Json& args, std::string_view name) {
  const platform::Json* value = toolArgument(args, name);
  if (value == nullptr || !value->is_string()) return "";
  return value->get<std::string>();
}

// {"command": command} for the audit and the person. Not through the
// JSON writer: its escapes of "<", ">" and "&" are for records read by
// browsers, and the person would read "&&" as "\u0026\u0026".
std::string WorkerCommandArguments(std::string_view command) {
  platform::Json object = platform::Json::object();
  object["command"] = std::string(command);
  return object.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
}

}  // namespace

platform::Result<std::shared_ptr<boundary::Confinement>> workerConfinement(
    const std::string& project, const std::string& tree, const std::string& app_address,
    boundary::ProjectSettingsSource settings) {
  boundary::Confinement::Options options;
  options.root = tree;
  options.hidden = {project};
  options.app_address = app_address;
  options.project = std::move(settings);
  return boundary::Confinement::New(std::move(options));
}

flexibleGuard::flexibleGuard(std::string root, bool qa, std::optional<SourceMap> qa_before,
                             agent::Guard* base)
    : root_(std::move(root)), qa_(qa), qa_before_(std::move(qa_before)), base_(base) {}

platform::Result<std::string> flexibleGuard::Permit(const platform::Context& ctx,
                                                    std::string_view tool,
                                                    std::string_view arguments, bool,
                                                    const audit::Transcript* transcript) {
  platform::Result<platform::Json> args = platform::ParseJson(arguments);
  if (!args.ok() || !args->is_object()) return std::string("invalid tool arguments");

  if (tool == "team" || tool == "task") {
    return std::string("workers cannot control workflow state or delegate");
  }
  if (tool == "write" || tool == "edit") {
    const std::string path = TextArgument(*args, "path");
    if (qa_ && !qaWritable(root_, path, qa_before_ ? &*qa_before_ : nullptr)) {
      return std::string(kQAWriteDenial);
    }
    platform::Result<std::string> safe = SafeWorkerPath(root_, path);
    if (!safe.ok()) return safe.error().text();
    return std::string();
  }
  if (tool == "webfetch") {
    ++fetches_;
    if (fetches_ > kWorkerFetchBudget) return std::string("documentation budget reached");
    return CredentialFetchDenial(arguments, transcript);
  }
  if (tool == "bash" || tool == "verify") {
    return PermitCommand(ctx, TextArgument(*args, "command"), transcript);
  }
  if (tool == "read") {
    platform::Result<std::string> safe = SafeWorkerPath(root_, TextArgument(*args, "path"));
    if (!safe.ok()) return safe.error().text();
    return std::string();
  }
  return std::string();
}

platform::Result<std::string> flexibleGuard::PermitCommand(const platform::Context& ctx,
                                                           std::string_view command,
                                                           const audit::Transcript* transcript) {
  // The audit and the user see the command alone, always as a shell call, so
  // bash and verify are judged alike.
  const std::string encoded = WorkerCommandArguments(command);

  audit::Decision decision = audit::Assess("bash", encoded, transcript);
  if (decision.RefusedNow()) return decision.Explain();
  // The wave merges the task branch by name: git that would move the tree
  // off it, or move the branch itself, asks even where the rules would let
  // the command run.
  if (boundary::CommandsConfinable() && !workerMovesBranch(root_, command) &&
      ProjectAutoCommand(root_, command)) {
    return std::string();
  }
  if (base_ == nullptr) return std::string("this command requires a human approval guard");
  return base_->Permit(ctx, "bash", encoded, false, transcript);
}

}  // namespace devuvovidu
