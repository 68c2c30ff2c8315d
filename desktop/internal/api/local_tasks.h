// The local tasks API, the page's way to the local schedules
// (Server::localScheduleAPI):
//
//   GET    /api/local-tasks[/{any id}]  200 {"data":[task...],"runs":[run...]}
//   POST   /api/local-tasks             a task      200 {"data": task}
//   PATCH  /api/local-tasks/{id}        a task      200 {"data": task}
//          (a body without a "name" only sets "enabled")
//   DELETE /api/local-tasks/{id}        {"revision": n}  204, no body
//   POST   /api/local-tasks/{id}/cancel             200 {"ok":true}
//
// A task and a run travel as they are stored (local_schedules.h). Only
// tasks whose "account_id" is the account key are listed or changed; the
// page sends the key in "X-Quarnel-Account". A change must carry the
// task's current "revision"; the stored task gets the next one. The
// schedules' lock is held from the account check until the answer is
// written; the model and MCP checks it makes meanwhile each have at most
// LocalScheduleOptions::check_limit (15 seconds). Every refusal leaves the
// lists as they were. Refusals, {"error": text}, in the order checked:
//   403 "local schedules must be managed from Varnoc AI Desktop"
//   405 "method not allowed"
//   503 "local scheduling is unavailable"
//   409 "the active account changed; reload schedules"
//   404 "no active local task"                        cancel
//   404 "local task not found"
//   409 "stop the running task before changing it"
//   400 "invalid local schedule"                      body of a task
//   409 "this task changed; reload it"                revision
//   422 "this device has 100 local tasks"
//   422 "choose a local folder, model, valid frequency and future start time"
//   422 "choose an accessible local folder before allowing file writes"
//   422 the text of localMCPSelection (scheduler.h)
//   422 "review the selected MCP connections and scheduled access before saving"
//   422 "choose only available MCP tools enabled for scheduled use"
//       (also when the MCP check runs out of time)
//   422 "choose a model available to this account"
//   500 "could not save local schedules"
#ifndef VARNOC_DESKTOP_INTERNAL_API_LOCAL_TASKS_H_
#define VARNOC_DESKTOP_INTERNAL_API_LOCAL_TASKS_H_

#include <cstddef>

namespace api {

// Tasks a device may hold, over all accounts.
inline constexpr size_t kMaxLocalTasks = 100;
// The bytes of a body that a task must end within.
inline constexpr size_t kLocalTaskBodyLimit = 32000;

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_LOCAL_TASKS_H_
