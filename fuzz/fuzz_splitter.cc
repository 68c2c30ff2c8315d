// links: audit
// Random command lines through the shell command reader and the audit's
// checks: nothing may crash, and every part is a trimmed, non-empty stretch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/audit/command_line.h"
#include "internal/audit/shell_audit.h"
#include "platform/json.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  for (const std::string& part : audit::SplitCommands(command)) {
    if (part.empty() || platform::TrimSpace(part).size() != part.size()) std::abort();
    total += part.size();
    for (const std::string& word : audit::ShellWords(part)) (void)word;
  }
  if (total > command.size()) std::abort();
  (void)audit::HasWriteRedirect(command);
  std::string args = "{\"command\":" + platform::JsonString(command) + "}";
  audit::Decision d = audit::AssessBash(args);
  if (d.verdict != "safe" && d.verdict != "risky") std::abort();
  if (d.reasons.size() != 1) std::abort();
  audit::FreshApproval fresh = audit::RequiresFreshApproval("bash", args);
  if (fresh.required == fresh.reason.empty()) std::abort();
  if (!platform::StartsWith(audit::ApprovalScope("bash", args), "bash:")) std::abort();
  return 0;
}
