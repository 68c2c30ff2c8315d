/*
 * Puts tool schemas into a fixed order in three passes: index them by name, take the ones the
 * order lists, then add the rest. The index holds pointers into the caller's vector, and the
 * schemas are copied only into the result.
 */
#include "internal/assemble/tools.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/text.h"

namespace assemble {

const std::vector<std::string>& BuiltinToolOrder() {
  static const std::vector<std::string> order = {"read", "write", "edit",     "glob",
                                                 "grep", "bash",  "webfetch", "task"};
  return order;
}

platform::Result<std::vector<wire::ToolSchema>> CanonicalizeTools(
    const std::vector<wire::ToolSchema>& schemas, const std::vector<std::string>& order) {
  // std::map keeps the names in byte order, which step 3 needs.
  std::map<std::string, const wire::ToolSchema*> by_name;
  for (const wire::ToolSchema& schema : schemas) {
    if (!by_name.emplace(schema.name, &schema).second) {
      return platform::Errorf("assemble: duplicate tool {}", platform::Quote(schema.name));
    }
  }

  std::vector<wire::ToolSchema> result;
  result.reserve(schemas.size());
  std::set<std::string> named;
  for (const std::string& name : order) {
    // The repeat check comes before the lookup, but a name that has no schema already fails at its
    // first mention, so it is reported as unregistered even when listed twice.
    if (!named.insert(name).second) {
      return platform::Errorf("assemble: tool order lists {} twice", platform::Quote(name));
    }
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      return platform::Errorf("assemble: tool order names unregistered tool {}",
                              platform::Quote(name));
    }
    result.push_back(*it->second);
  }
  for (const auto& [name, schema] : by_name) {
    if (!named.contains(name)) result.push_back(*schema);
  }
  return result;
}

}  // namespace assemble
