// Registry: the tools of one agent, offered to the model and run by name.
//
// Registration validates a tool's definition and keeps a copy whose
// parameters are in canonical form (compact JSON, keys sorted at every
// level); the tool's own definition keeps its declared bytes. Tools are never
// removed.
//
// Thread safety: Register takes the write lock; Get, Names and Schemas the
// read lock. Execute holds no lock while the tool runs, so calls may overlap
// and a registration may happen during a call.
#ifndef VARNOC_INTERNAL_TOOLS_REGISTRY_H_
#define VARNOC_INTERNAL_TOOLS_REGISTRY_H_

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/tool.h"
#include "internal/wire/tool_schema.h"
#include "platform/context.h"
#include "platform/result.h"

namespace tools {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds the tool under its name. Fails, changing nothing, with
  // "tools: a tool must have a name", "tools: %q must not contain whitespace",
  // "tools: %q must have a description", "tools: %q must declare its
  // parameters", "tools: %q parameters: <cause>" or "tools: %q is already
  // registered".
  platform::Status Register(std::shared_ptr<Tool> tool);

  // The tool registered under `name`, or null.
  std::shared_ptr<Tool> Get(std::string_view name) const;

  // The registered definition (with canonical parameters), or null.
  std::unique_ptr<Definition> GetDefinition(std::string_view name) const;

  // The registered names in byte order.
  std::vector<std::string> Names() const;

  // One schema per tool, sorted by name: name, description, canonical
  // parameters and the deferred-loading flag.
  std::vector<wire::ToolSchema> Schemas() const;

  // Runs the named tool. An unknown name gives the error result "No tool
  // named %q is available."; empty arguments are passed as "{}". The tool's
  // result and error come back unchanged.
  platform::Result<Result> Execute(const platform::Context& ctx, std::string_view name,
                                   std::string_view arguments) const;

 private:
  struct Entry {
    std::shared_ptr<Tool> tool;
    Definition definition;
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> tools_;
};

// The parameters in canonical form, or "not valid JSON: <cause>" /
// "must be a JSON object describing the parameters".
platform::Result<std::string> CanonicalJSON(std::string_view parameters);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_REGISTRY_H_
