#include "devuvovidu/project_command.h"

#include <string>

#include "devuvovidu/command_rules.h"
#include "devuvovidu/patterns.h"
#include "internal/audit/shell_audit.h"
#include "platform/json.h"

namespace devuvovidu {

bool ProjectAutoCommand(std::string_view root, std::string_view command) {
  std::string form;
  if (!workerAutoCommand(root, command, &form)) return false;
  if (RE2::PartialMatch(form, DangerPattern())) return false;
  if (RE2::PartialMatch(form, SystemFolderPattern())) return false;
  if (!workerWordsConfined(root, form)) return false;
  if (projectEscalation(form)) return false;
  platform::JsonWriter arguments;
  arguments.BeginObject().Key("command").String(form).EndObject();
  return !audit::RequiresFreshApproval("bash", arguments.str()).required;
}

}  // namespace devuvovidu
