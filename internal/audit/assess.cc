#include "internal/audit/assess.h"

#include <vector>

#include "internal/audit/arguments.h"
#include "internal/audit/credentials.h"
#include "internal/audit/shell_audit.h"
#include "platform/text.h"

namespace audit {
namespace {

constexpr size_t kRequestsKept = 3;

Decision AssessTool(std::string_view tool, std::string_view arguments) {
  if (tool == "bash") return AssessBash(arguments);
  if (tool == "edit" || tool == "write") return AssessWrite(tool, arguments);
  if (tool == "task") {
    return Decision::Risky({"a subagent can run any tool, so it is judged on its own calls"});
  }
  if (tool == "glob" || tool == "grep" || tool == "read") return Decision::Safe({"reads only"});
  if (tool == "webfetch") {
    return Decision::Risky({"fetches a page the model chose, whose contents are untrusted"});
  }
  return Decision::Risky({platform::Quote(tool) + " is not a tool this auditor knows"});
}

}  // namespace

Decision Assess(std::string_view tool, std::string_view arguments, const Transcript* transcript) {
  std::string request = UserRequest(transcript);
  std::vector<Credential> found = FindCredentials(tool, arguments);
  if (!found.empty()) {
    return Decision::Refused({"this call would send " + Describe(found) + " to " +
                              std::string(tool) + ", which can reach the network"})
        .WithTask(request);
  }
  return AssessTool(tool, arguments).WithTask(request);
}

std::string UserRequest(const Transcript* transcript) {
  if (transcript == nullptr) return "";
  std::vector<std::string> texts;
  for (const Turn& turn : transcript->Turns()) {
    if (turn.source != "user") continue;
    std::string_view text = platform::TrimSpace(turn.text);
    if (!text.empty()) texts.emplace_back(text);
  }
  if (texts.size() > kRequestsKept) texts.erase(texts.begin(), texts.end() - kRequestsKept);
  return platform::Join(texts, " / ");
}

Decision AssessWrite(std::string_view tool, std::string_view arguments) {
  platform::Result<std::string> path = ReadTextArgument(arguments, "path");
  if (!path.ok()) {
    return Decision::Risky({"the arguments could not be read, so the target is unknown"});
  }
  if (platform::TrimSpace(*path).empty()) return Decision::Risky({"no path was given"});
  return Decision::Risky({std::string(tool) + " writes to " + *path});
}

}  // namespace audit
