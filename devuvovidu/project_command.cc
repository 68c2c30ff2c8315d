#include "devuvovidu/project_command.h"

#include <string>

#include "devuvovidu/command_rules.h"
#include "devuvovidu/patterns.h"
#include "internal/audit/shell_audit.h"
#include "platform/json.h"

namespace devuvovidu {

bool ProjectAutoCommand(std::string_view root, std::string_view command) {
  std::string form;
  bool writes_files = false;
  if (!workerAutoCommand(root, command, &form, &writes_files)) return false;
  if (RE2::PartialMatch(form, DangerPattern())) return false;
  if (RE2::PartialMatch(form, SystemFolderPattern())) return false;
  if (!workerWordsConfined(root, form, writes_files)) return false;
  if (projectEscalation(form)) return false;
  platform::JsonWriter arguments;
  arguments.BeginObject().Key("command").String(form).EndObject();
  return !audit::RequiresFreshApproval("bash", arguments.str()).required;
}

}  // namespace devuvovidu
