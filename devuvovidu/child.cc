#include "devuvovidu/child.h"

#include "devuvovidu/runtime.h"

namespace devuvovidu {

const std::string_view kResearchInstruction = "";
const std::string_view kWorkerInstruction = "";
const std::string_view kQAAddition = "";
const std::string_view kFormatRepairInstruction = "";

std::string reportOutcome(std::string_view) { return ""; }

tools::Result Runtime::child(const platform::Context&, std::string_view, std::string_view,
                             const platform::Json*) {
  return tools::Error("child agents are not available yet");
}

}  // namespace devuvovidu
