/*
 * Reads a task's role without throwing on odd shapes, so a malformed task simply counts as not QA.
 */
#include "devuvovidu/task_role.h"

namespace devuvovidu {

std::string TaskRole(const platform::Json& task) {
  if (!task.is_object()) return "";
  auto role = task.find("role");
  return role != task.end() && role->is_string() ? role->get<std::string>() : "";
}

bool IsQATask(const platform::Json& task) { return TaskRole(task) == "qa"; }

}  // namespace devuvovidu
