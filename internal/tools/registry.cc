/*
 * Keeps the tools by name and runs them on request. Register checks a tool's definition, rewrites
 * its parameters as canonical JSON and stores both together; lookups, listings and schemas then
 * read that stored entry. One reader-writer lock guards the map: registering takes it exclusively,
 * reading shares it. Execute holds it only while finding the tool.
 */
#include "internal/tools/registry.h"

#include <mutex>

#include "platform/json.h"
#include "platform/text.h"

namespace tools {

namespace {

platform::Status ValidateDefinition(const Definition& def) {
  // Tested on the trimmed name, so a name of blanks alone is reported as missing and not as
  // containing whitespace.
  if (platform::TrimSpace(def.name).empty()) {
    return platform::Error::New("tools: a tool must have a name");
  }
  if (def.name.find_first_of(" \t\n") != std::string::npos) {
    return platform::Errorf("tools: {} must not contain whitespace", platform::Quote(def.name));
  }
  if (platform::TrimSpace(def.description).empty()) {
    return platform::Errorf("tools: {} must have a description", platform::Quote(def.name));
  }
  if (def.parameters.empty()) {
    return platform::Errorf("tools: {} must declare its parameters", platform::Quote(def.name));
  }
  return platform::OkStatus();
}

}  // namespace

platform::Result<std::string> CanonicalJSON(std::string_view parameters) {
  platform::Result<platform::Json> parsed = platform::ParseJson(parameters);
  if (!parsed.ok()) return platform::Wrapf(parsed.error(), "not valid JSON");
  // Valid JSON is not enough: "[]" parses but is refused here, since the parameters must be an
  // object.
  if (!parsed->is_object()) {
    return platform::Error::New("must be a JSON object describing the parameters");
  }
  return platform::WriteJson(*parsed);
}

platform::Status Registry::Register(std::shared_ptr<Tool> tool) {
  if (tool == nullptr) return platform::Error::New("tools: a tool must have a name");
  // Asked once, here. Later reads use the stored copy, so a tool whose definition changes after
  // this keeps the registered one.
  Definition def = tool->GetDefinition();
  platform::Status valid = ValidateDefinition(def);
  if (!valid.ok()) return valid;
  platform::Result<std::string> canonical = CanonicalJSON(def.parameters);
  if (!canonical.ok()) {
    return platform::Wrapf(canonical.error(), "tools: {} parameters", platform::Quote(def.name));
  }
  def.parameters = std::move(*canonical);
  // Taken after the checks, so a slow definition holds up no reader. The duplicate test and the
  // insertion share this one lock: of two tools registering the same name at once, one is stored
  // and the other gets the error.
  std::unique_lock lock(mu_);
  if (tools_.count(def.name) > 0) {
    return platform::Errorf("tools: {} is already registered", platform::Quote(def.name));
  }
  // Copied first because `def` is moved into the entry in the same call, which would leave its
  // name emptied before the map used it as the key.
  std::string name = def.name;
  tools_.emplace(std::move(name), Entry{std::move(tool), std::move(def)});
  return platform::OkStatus();
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return nullptr;
  return it->second.tool;
}

std::unique_ptr<Definition> Registry::GetDefinition(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return nullptr;
  // A copy, so the caller can keep it after the lock is released.
  return std::make_unique<Definition>(it->second.definition);
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) names.push_back(name);
  return names;
}

std::vector<wire::ToolSchema> Registry::Schemas() const {
  std::shared_lock lock(mu_);
  std::vector<wire::ToolSchema> schemas;
  schemas.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) {
    const Definition& d = entry.definition;
    schemas.push_back(wire::ToolSchema{d.name, d.description, d.parameters, d.defer_load});
  }
  return schemas;
}

platform::Result<Result> Registry::Execute(const platform::Context& ctx, std::string_view name,
                                           std::string_view arguments) const {
  // Get has released the lock by the time the tool runs, so a long call doesn't block Register,
  // and the shared pointer keeps the tool alive meanwhile.
  std::shared_ptr<Tool> tool = Get(name);
  if (tool == nullptr) {
    return Error(fmt::format("No tool named {} is available.", platform::Quote(name)));
  }
  // A call without arguments reaches the tool as an empty object. Other text is passed on as it
  // is, so checking it is left to the tool.
  if (arguments.empty()) arguments = "{}";
  return tool->Execute(ctx, arguments);
}

}  // namespace tools
