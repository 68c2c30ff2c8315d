#include "devuvovidu/team_tool.h"

#include "devuvovidu/runtime.h"

namespace devuvovidu {

tools::Definition Runtime::GetDefinition() const {
  tools::Definition d;
  d.name = std::string(kTeamToolName);
  d.description = "team";
  d.parameters = R"({"type":"object"})";
  d.read_only = true;
  return d;
}

platform::Result<tools::Result> Runtime::Execute(const platform::Context&, std::string_view) {
  return tools::Error("unknown team action");
}

}  // namespace devuvovidu
