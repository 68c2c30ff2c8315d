/*
 * Answers the page's requests to list, add, change, delete and cancel local tasks. Each request
 * first passes the same gates (origin, method, open schedules, matching account) and then works
 * under the schedules' lock. A change is made in the shared lists and then saved; unless the save
 * succeeds, a guard puts the earlier lists back. A new or fully edited task goes through the
 * field, folder, MCP and model checks, in that order, before it enters the lists.
 */
#include "desktop/internal/api/local_tasks.h"

#include <date/tz.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "desktop/internal/api/cloud_workspace.h"
#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/scheduler.h"
#include "desktop/internal/api/server.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json_fields.h"

namespace api {

namespace {

constexpr std::string_view kFieldsText =
    "choose a local folder, model, valid frequency and future start time";
constexpr std::string_view kUnlistedToolText =
    "choose only available MCP tools enabled for scheduled use";
constexpr std::string_view kModelText = "choose a model available to this account";
constexpr std::string_view kSaveText = "could not save local schedules";

// locate_zone throws for a name it does not know, and loading the zone database can throw as well;
// both count as an invalid zone, so no exception leaves the request. An empty name passes without
// a lookup.
bool ZoneLoads(const std::string& name) {
  if (name.empty()) return true;
  try {
    return date::locate_zone(name) != nullptr;
  } catch (...) {
    return false;
  }
}

// The limits count bytes, not characters: 60 two-byte letters already fill a name's 120. The disk
// is looked at only once the text limits hold, and a start time equal to `now` is refused.
bool FieldsValid(const LocalTask& task, platform::SysTime now) {
  auto within = [](const std::string& text, size_t most) {
    return !text.empty() && text.size() <= most;
  };
  static const std::set<std::string_view> kFrequencies = {"once", "hourly", "daily", "weekly"};
  return within(task.name, 120) && within(task.prompt, 16000) && within(task.model, 80) &&
         task.workspace.starts_with("/") && platform::IsDirectory(task.workspace) &&
         ZoneLoads(task.timezone) && kFrequencies.contains(task.frequency) &&
         task.next_run_at > now;
}

// The path with every symbolic link followed, or nothing.
std::optional<std::string> Resolved(const std::string& path) {
  // With a null second argument realpath allocates the result itself, so it has to be copied and
  // then freed. It returns null for a path that does not exist or cannot be reached.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  ::free(real);
  return out;
}

// The names of {"data": [{"name": text}, ...]}; nothing when the answer has
// another form.
std::optional<std::set<std::string>> ListedNames(std::string_view answer) {
  // An empty set and no value lead to different refusals. With the tool "search" selected, the
  // answer null gives an empty set and then kUnlistedToolText, while the answer [] gives no value
  // and asks the user to review the connections.
  platform::Result<platform::Json> value = platform::ParseJson(answer);
  if (!value.ok()) return std::nullopt;
  std::set<std::string> names;
  if (value->is_null()) return names;
  if (!value->is_object()) return std::nullopt;
  const platform::Json* data = platform::Member(*value, "data");
  if (data == nullptr) return names;
  if (!data->is_array()) return std::nullopt;
  for (const platform::Json& tool : *data) {
    // A null entry is passed over, but a single entry of another kind, such as a number, discards
    // the whole answer.
    if (tool.is_null()) continue;
    if (!tool.is_object()) return std::nullopt;
    std::string name;
    if (!platform::ReadString(tool, "name", &name).ok()) return std::nullopt;
    names.insert(std::move(name));
  }
  return names;
}

// The list of the account's tasks and, in their order, their runs.
std::string ListJSON(const localSchedules& s, const std::string& key) {
  platform::JsonWriter w;
  w.BeginObject().Key("data").BeginArray();
  for (const LocalTask& task : s.tasks) {
    if (task.account_id == key) WriteJson(w, task);
  }
  w.EndArray().Key("runs").BeginArray();
  // A run is tied to the account through its task, so the runs come out grouped by task, and a run
  // whose task is gone or belongs to another account is not listed.
  for (const LocalTask& task : s.tasks) {
    if (task.account_id != key) continue;
    for (const LocalTaskRun& run : s.runs) {
      if (run.task_id == task.id) WriteJson(w, run);
    }
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string DataJSON(const LocalTask& task) {
  platform::JsonWriter w;
  w.BeginObject().Key("data");
  WriteJson(w, task);
  w.EndObject();
  return w.Take();
}

// The "revision" of a DELETE body; 0 without a body or when it does not
// decode.
int64_t RevisionOf(const platform::ServerRequest& r) {
  // Tasks created here start at revision 1 and only count up, so 0 matches none of them and a
  // DELETE without a usable body ends in the 409 for a changed task.
  if (!r.body) return 0;
  platform::Result<platform::Json> value = platform::DecodeFirstJson(*r.body);
  if (!value.ok() || !value->is_object()) return 0;
  int64_t revision = 0;
  if (!platform::ReadInt(*value, "revision", &revision).ok()) return 0;
  return revision;
}

// A task body: its object must end within the first kLocalTaskBodyLimit
// bytes.
platform::Result<LocalTask> DecodeTask(const platform::ServerRequest& r) {
  if (!r.body) return platform::Errorf("no body");
  std::string_view body(*r.body);
  // An object still open at byte 32000 is cut short and fails to decode.
  platform::Result<platform::Json> value =
      platform::DecodeFirstJson(body.substr(0, std::min(body.size(), kLocalTaskBodyLimit)));
  if (!value.ok()) return value.error();
  LocalTask task;
  if (platform::Status s = ReadJson(*value, &task); !s.ok()) return s.error();
  return task;
}

}  // namespace

void Server::localScheduleAPI(platform::ResponseWriter& w, platform::ServerRequest& r) {
  if (!workspaceOrigin(r)) {
    writeError(w, 403, "local schedules must be managed from Varnoc AI Desktop");
    return;
  }
  const std::string& method = r.method;
  if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") {
    writeError(w, 405, "method not allowed");
    return;
  }
  // This copy keeps the schedules, and the mutex locked below, alive until the request ends, even
  // if the server drops its own pointer.
  std::shared_ptr<localSchedules> s = schedules_;
  if (s == nullptr) {
    writeError(w, 503, "local scheduling is unavailable");
    return;
  }
  std::string key = currentAccount();
  if (r.headers.Get("X-Quarnel-Account") != key) {
    writeError(w, 409, "the active account changed; reload schedules");
    return;
  }

  std::lock_guard<std::mutex> lock(s->mu);
  std::string id = r.PathValue("id");
  std::string action = r.PathValue("action");
  // PATCH and DELETE need a task, and a POST that names one can only be a cancel. GET passes with
  // or without an id and lists the same tasks either way.
  if (((method == "PATCH" || method == "DELETE") && id.empty()) ||
      (method == "POST" && !id.empty() && action != "cancel") ||
      (!action.empty() && action != "cancel")) {
    writeError(w, 405, "method not allowed");
    return;
  }
  if (method == "GET") {
    writeRawJSON(w, 200, ListJSON(*s, key));
    return;
  }
  auto running = std::any_of(s->runs.begin(), s->runs.end(), [&](const LocalTaskRun& run) {
    return run.task_id == id && run.status == "running";
  });
  // A task of another account is treated as if it did not exist, so its id gets the same 404 as an
  // unknown one.
  auto owned = std::find_if(s->tasks.begin(), s->tasks.end(), [&](const LocalTask& task) {
    return task.id == id && task.account_id == key;
  });
  if (action == "cancel") {
    // run_cancel takes no task id, so these checks are what tie the call to a running run of this
    // account's task.
    if (running && owned != s->tasks.end() && s->run_cancel) {
      s->run_cancel();
      writeOK(w);
    } else {
      writeError(w, 404, "no active local task");
    }
    return;
  }

  // A change: the lists are put back after every answer but a success.
  ScheduleLists saved{s->tasks, s->runs};
  bool succeeded = false;
  auto refuse = [&](int status, std::string_view text) { writeError(w, status, text); };
  // The destructor runs on every return below and sees the final value of `succeeded` through its
  // reference. The guard is declared after `lock` and so destroyed before it, which means the
  // lists are put back while the mutex is still held.
  struct Restore {
    localSchedules& s;
    ScheduleLists& saved;
    bool& succeeded;
    ~Restore() {
      if (succeeded) return;
      s.tasks = std::move(saved.tasks);
      s.runs = std::move(saved.runs);
    }
  } restore{*s, saved, succeeded};

  // Only a POST gets here without an id; `index` then stays 0 and is not read.
  size_t index = 0;
  if (!id.empty()) {
    if (owned == s->tasks.end()) return refuse(404, "local task not found");
    index = static_cast<size_t>(owned - s->tasks.begin());
    if (running) return refuse(409, "stop the running task before changing it");
  }

  if (method == "DELETE") {
    if (RevisionOf(r) != s->tasks[index].revision) {
      return refuse(409, "this task changed; reload it");
    }
    s->tasks.erase(s->tasks.begin() + static_cast<std::ptrdiff_t>(index));
    // The runs go with their task, since without it they would stay in the file and never be
    // listed.
    std::erase_if(s->runs, [&](const LocalTaskRun& run) { return run.task_id == id; });
    if (!s->save().ok()) return refuse(500, kSaveText);
    succeeded = true;
    w.WriteHeader(204);
    return;
  }

  platform::Result<LocalTask> body = DecodeTask(r);
  if (!body.ok()) return refuse(400, "invalid local schedule");
  LocalTask task = std::move(*body);
  // One reading of the clock serves both the switch below and the field check, so they judge by
  // the same moment.
  platform::SysTime now = s->now();
  if (method == "PATCH" && task.revision != s->tasks[index].revision) {
    return refuse(409, "this task changed; reload it");
  }

  // This switch takes only `enabled` from the body and skips the field, folder, MCP and model
  // checks, so a task can be turned off even when its model or folder is gone.
  if (method == "PATCH" && task.name.empty()) {
    LocalTask& stored = s->tasks[index];
    stored.enabled = task.enabled;
    stored.revision += 1;
    // A start time that has passed is moved so that the task is not due the moment it is switched
    // on: due at 08:00 and enabled at 12:00, it gets 13:00, whatever its frequency. A task being
    // switched off keeps its old time.
    if (stored.enabled && stored.next_run_at <= now) {
      stored.next_run_at = now + std::chrono::hours(1);
    }
    if (!s->save().ok()) return refuse(500, kSaveText);
    succeeded = true;
    writeRawJSON(w, 200, DataJSON(stored));
    return;
  }

  // Account, id and revision from the body are overwritten here and below, so the page cannot
  // choose them. An edit of revision 3 is stored as 4.
  task.account_id = key;
  if (method == "POST") {
    if (s->tasks.size() >= kMaxLocalTasks) return refuse(422, "this device has 100 local tasks");
    task.id = platform::NewUUID();
    task.revision = 1;
  } else {
    task.id = id;
    task.revision = s->tasks[index].revision + 1;
  }
  if (!FieldsValid(task, now)) return refuse(422, kFieldsText);
  if (task.allow_file_writes) {
    // Storing the resolved path ties the task to the folder a link leads to now; pointing the link
    // elsewhere later does not change the stored path.
    std::optional<std::string> real = Resolved(task.workspace);
    if (!real) return refuse(422, "choose an accessible local folder before allowing file writes");
    task.workspace = std::move(*real);
  }
  platform::Result<MCPSelection> selection = localMCPSelection(task.mcp_tools);
  if (!selection.ok()) return refuse(422, selection.error().text());

  // The schedules' lock is held across the two checks below, so the
  // scheduler and the end of a run wait for them: each has a bound of its
  // own beside the request's context.
  if (!selection->connection_ids.empty()) {
    auto [bounded, cancel] = platform::Context::WithTimeout(r.context, s->options.check_limit);
    platform::Result<std::string> answer =
        WorkspaceTools(bounded, task.cloud_project_id, key, selection->connection_ids, true,
                       selection->tool_names);
    cancel();
    // A listing that failed, or did not come in time, is one the user must
    // review.
    if (!answer.ok()) {
      return refuse(422, "review the selected MCP connections and scheduled access before saving");
    }
    std::optional<std::set<std::string>> listed = ListedNames(*answer);
    if (!listed) {
      return refuse(422, "review the selected MCP connections and scheduled access before saving");
    }
    // The names were part of the request, but the answer may still lack some, so each one is
    // looked up.
    for (const std::string& name : selection->tool_names) {
      if (!listed->contains(name)) return refuse(422, kUnlistedToolText);
    }
  } else {
    task.cloud_project_id.clear();
  }
  {
    // This check gets a full limit of its own, so at 15 seconds each the two can hold the lock for
    // about 30. A failed model listing is refused with the same text as an unknown model.
    auto [bounded, cancel] = platform::Context::WithTimeout(r.context, s->options.check_limit);
    platform::Result<std::vector<Model>> models = run_->Models(bounded);
    cancel();
    if (!models.ok() || std::none_of(models->begin(), models->end(),
                                     [&](const Model& m) { return m.id == task.model; })) {
      return refuse(422, kModelText);
    }
  }

  if (method == "POST") {
    s->tasks.push_back(task);
  } else {
    // The stored task is replaced as a whole: a field missing from the body takes its default and
    // does not keep its old value.
    s->tasks[index] = task;
  }
  if (!s->save().ok()) return refuse(500, kSaveText);
  succeeded = true;
  writeRawJSON(w, 200, DataJSON(task));
}

}  // namespace api
