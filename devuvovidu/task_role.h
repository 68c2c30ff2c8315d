// The role of a task artifact: "foundation", "implementation" or "qa".
#ifndef VARNOC_DEVUVOVIDU_TASK_ROLE_H_
#define VARNOC_DEVUVOVIDU_TASK_ROLE_H_

#include <string>

#include "platform/json.h"

namespace devuvovidu {

// The "role" text of a task's content; "" when the content is not an object
// or its role is missing or not a text.
std::string TaskRole(const platform::Json& task);

// Whether the task is an independent QA task (role "qa").
bool IsQATask(const platform::Json& task);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_TASK_ROLE_H_
