/*
 * Stores the local schedules as JSON and opens them for the server. Opening takes the lock file,
 * decodes the stored lists, closes off runs that were interrupted, saves once and only then
 * attaches the result to the server. Reading works on copies throughout, so a decoding error never
 * leaves a half-changed task or list behind. The file also holds the counter used to wait for
 * running work and the lock that keeps a second opening out.
 */
#include "desktop/internal/api/local_schedules.h"

#include <memory>
#include <utility>

#include "desktop/internal/api/server.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/json_fields.h"
#include "platform/log.h"

namespace api {

namespace {

using platform::Json;
using platform::Status;

void WriteTime(platform::JsonWriter& w, platform::SysTime t) {
  w.String(platform::FormatRFC3339NanoUTC(t));
}

// A missing member succeeds without touching the target, so a caller that must know whether a time
// was present has to check for the member itself.
Status ReadTime(const Json& object, std::string_view key, platform::SysTime* out) {
  const Json* member = platform::Member(object, key);
  if (member == nullptr) return platform::OkStatus();
  if (!member->is_string()) {
    return platform::Errorf("json: cannot read {} \"{}\" as a time", platform::JsonKind(*member),
                            key);
  }
  platform::Result<platform::SysTime> t = ParseScheduleTime(member->get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  *out = *t;
  return platform::OkStatus();
}

// Unlike the other field readers, this one clears the target when the member is missing, so a task
// read over an older copy does not inherit its tools. The map is built aside and moved in only
// once every name has been checked.
Status ReadToolMap(const Json& object, LocalTask* out) {
  const Json* member = platform::Member(object, "mcp_tools");
  // Absent or null: the task has no chosen tools.
  if (member == nullptr) {
    out->mcp_tools.reset();
    return platform::OkStatus();
  }
  if (!member->is_object()) {
    return platform::Errorf("json: cannot read {} \"mcp_tools\" as an object of lists",
                            platform::JsonKind(*member));
  }
  std::map<std::string, std::vector<std::string>> tools;
  for (const auto& [id, names] : member->items()) {
    std::vector<std::string>& list = tools[id];
    list.clear();
    // The id already has its entry, so {"c1":null} is kept as c1 with an empty list and is written
    // back as {"c1":[]}.
    if (names.is_null()) continue;
    if (!names.is_array()) {
      return platform::Errorf("json: cannot read {} in \"mcp_tools\" as a list",
                              platform::JsonKind(names));
    }
    for (const Json& name : names) {
      if (!name.is_string()) {
        return platform::Errorf("json: cannot read {} in \"mcp_tools\" as a string",
                                platform::JsonKind(name));
      }
      list.push_back(name.get<std::string>());
    }
  }
  out->mcp_tools = std::move(tools);
  return platform::OkStatus();
}

// The year of an RFC 3339 text, or -1 when it does not begin with four digits.
int YearOf(std::string_view text) {
  if (text.size() < 4) return -1;
  int year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    // Shifts the earlier digits left and adds the next: "2024" goes through 2, 20 and 202 to 2024.
    year = year * 10 + (text[i] - '0');
  }
  return year;
}

// Replaces the whole list or nothing: one bad element returns its error and leaves the target as
// it was. A null element does not fail; it becomes a record with default values, because ReadJson
// accepts null without changing its target.
template <typename T>
Status ReadList(const Json& object, std::string_view key, std::vector<T>* out) {
  const Json* member = platform::Member(object, key);
  if (member == nullptr) return platform::OkStatus();
  if (!member->is_array()) {
    return platform::Errorf("json: cannot read {} \"{}\" as a list", platform::JsonKind(*member),
                            key);
  }
  std::vector<T> list;
  for (const Json& element : *member) {
    T record;
    if (Status s = ReadJson(element, &record); !s.ok()) return s;
    list.push_back(std::move(record));
  }
  *out = std::move(list);
  return platform::OkStatus();
}

}  // namespace

platform::Result<platform::SysTime> ParseScheduleTime(std::string_view text) {
  // Checked before the parse, which would compute a time beyond what a
  // SysTime holds.
  int year = YearOf(text);
  // Only whole years inside the range pass, so 1677 and 2262 are refused outright. A result of -1
  // skips this check and leaves the malformed text to the parser, which reports the error.
  if (year >= 0 && (year < 1678 || year > 2261)) {
    return platform::Errorf("parsing time \"{}\": year out of range", text);
  }
  return platform::ParseRFC3339(text);
}

void WriteJson(platform::JsonWriter& w, const LocalTask& task) {
  w.BeginObject();
  w.Key("mcp_tools");
  // No choice is written as null and an empty choice as {}; ReadToolMap turns each back into the
  // same state, so the difference survives a save.
  if (!task.mcp_tools) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [id, names] : *task.mcp_tools) {
      w.Key(id).BeginArray();
      for (const std::string& name : names) w.String(name);
      w.EndArray();
    }
    w.EndObject();
  }
  w.Key("cloud_project_id").String(task.cloud_project_id);
  w.Key("allow_file_writes").Bool(task.allow_file_writes);
  w.Key("id").String(task.id);
  w.Key("name").String(task.name);
  w.Key("prompt").String(task.prompt);
  w.Key("workspace").String(task.workspace);
  w.Key("model").String(task.model);
  w.Key("account_id").String(task.account_id);
  w.Key("frequency").String(task.frequency);
  w.Key("timezone").String(task.timezone);
  w.Key("next_run_at");
  WriteTime(w, task.next_run_at);
  w.Key("enabled").Bool(task.enabled);
  w.Key("revision").Int(task.revision);
  w.EndObject();
}

void WriteJson(platform::JsonWriter& w, const LocalTaskRun& run) {
  w.BeginObject();
  w.Key("id").String(run.id);
  w.Key("task_id").String(run.task_id);
  w.Key("session_id").String(run.session_id);
  w.Key("status").String(run.status);
  w.Key("text").String(run.text);
  w.Key("error").String(run.error);
  w.Key("started_at");
  WriteTime(w, run.started_at);
  if (run.completed_at) {
    w.Key("completed_at");
    WriteTime(w, *run.completed_at);
  }
  w.EndObject();
}

Status ReadJson(const Json& value, LocalTask* out) {
  if (value.is_null()) return platform::OkStatus();
  Status s = platform::RequireObject(value, "a local task");
  // Starts from the caller's values, so members missing from the JSON keep them, apart from the
  // tool map. Each read below runs only if the earlier ones succeeded, which returns the first
  // error and leaves the caller's task unchanged.
  LocalTask t = *out;
  using platform::ReadBool;
  using platform::ReadString;
  if (s.ok()) s = ReadToolMap(value, &t);
  if (s.ok()) s = ReadString(value, "cloud_project_id", &t.cloud_project_id);
  if (s.ok()) s = ReadBool(value, "allow_file_writes", &t.allow_file_writes);
  if (s.ok()) s = ReadString(value, "id", &t.id);
  if (s.ok()) s = ReadString(value, "name", &t.name);
  if (s.ok()) s = ReadString(value, "prompt", &t.prompt);
  if (s.ok()) s = ReadString(value, "workspace", &t.workspace);
  if (s.ok()) s = ReadString(value, "model", &t.model);
  if (s.ok()) s = ReadString(value, "account_id", &t.account_id);
  if (s.ok()) s = ReadString(value, "frequency", &t.frequency);
  if (s.ok()) s = ReadString(value, "timezone", &t.timezone);
  if (s.ok()) s = ReadTime(value, "next_run_at", &t.next_run_at);
  if (s.ok()) s = ReadBool(value, "enabled", &t.enabled);
  if (s.ok()) s = platform::ReadInt(value, "revision", &t.revision);
  if (!s.ok()) return s;
  *out = std::move(t);
  return platform::OkStatus();
}

Status ReadJson(const Json& value, LocalTaskRun* out) {
  if (value.is_null()) return platform::OkStatus();
  Status s = platform::RequireObject(value, "a local task run");
  LocalTaskRun r = *out;
  using platform::ReadString;
  if (s.ok()) s = ReadString(value, "id", &r.id);
  if (s.ok()) s = ReadString(value, "task_id", &r.task_id);
  if (s.ok()) s = ReadString(value, "session_id", &r.session_id);
  if (s.ok()) s = ReadString(value, "status", &r.status);
  if (s.ok()) s = ReadString(value, "text", &r.text);
  if (s.ok()) s = ReadString(value, "error", &r.error);
  if (s.ok()) s = ReadTime(value, "started_at", &r.started_at);
  // ReadTime also succeeds when the member is missing, so without this check an unfinished run
  // would be given a default completion time.
  if (s.ok() && platform::Member(value, "completed_at") != nullptr) {
    platform::SysTime completed;
    s = ReadTime(value, "completed_at", &completed);
    if (s.ok()) r.completed_at = completed;
  }
  if (!s.ok()) return s;
  *out = std::move(r);
  return platform::OkStatus();
}

std::string EncodeSchedules(const ScheduleLists& lists) {
  platform::JsonWriter w;
  w.BeginObject();
  w.Key("tasks").BeginArray();
  for (const LocalTask& task : lists.tasks) WriteJson(w, task);
  w.EndArray();
  w.Key("runs").BeginArray();
  for (const LocalTaskRun& run : lists.runs) WriteJson(w, run);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// Empty text and a JSON null both count as no schedules yet. A missing "tasks" or "runs" member
// likewise leaves that list empty, while a wrong type in either fails the whole decode.
platform::Result<ScheduleLists> DecodeSchedules(std::string_view text) {
  ScheduleLists lists;
  if (text.empty()) return lists;
  platform::Result<Json> value = platform::ParseJson(text);
  if (!value.ok()) return value.error();
  if (value->is_null()) return lists;
  Status s = platform::RequireObject(*value, "the local schedules");
  if (s.ok()) s = ReadList(*value, "tasks", &lists.tasks);
  if (s.ok()) s = ReadList(*value, "runs", &lists.runs);
  if (!s.ok()) return s.error();
  return lists;
}

platform::Result<std::function<void()>> lockSchedules(const std::string& path) {
  platform::Result<platform::FileLock> lock = platform::TryLockFile(path);
  if (!lock.ok()) return lock.error();
  // std::function needs a callable that can be copied, so the lock sits behind a shared pointer
  // and copies of the function refer to the same lock. It must outlive this call, as the lock is
  // held until the function runs.
  auto held = std::make_shared<platform::FileLock>(std::move(*lock));
  return std::function<void()>([held] { held->Release(); });
}

// Must come before the matching Done. In the reverse order Done would leave the count at 0, Add
// would then raise it to 1, and Wait would block with nothing left to lower it.
void WaitGroup::Add() {
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  // Stops at zero, because a negative count would never satisfy the test in Wait.
  if (--count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // Checks the count before sleeping and after each wakeup, so it returns at once when nothing is
  // running and ignores spurious wakeups.
  cv_.wait(lock, [this] { return count_ == 0; });
}

platform::SysTime localSchedules::now() const {
  return options.clock ? options.clock() : platform::Now();
}

Status localSchedules::save() {
  Status s = platform::WriteFileAtomic(path, EncodeSchedules(ScheduleLists{tasks, runs}), 0600,
                                       ".schedule-*");
  // Every caller answers or retries in its own way; the cause is kept here,
  // where the page and the scheduler never show it.
  if (!s.ok()) platform::LogLine("schedules: saving " + path + ": " + s.error().text());
  return s;
}

// The order matters: the folder must exist before the lock file can be created in it, and the lock
// must be held before the file is read, or another instance could save between this read and the
// save below. Until the unlock function is handed to the schedules, each early return has to call
// it.
Status Server::WithLocalSchedules(const std::string& folder, LocalScheduleOptions options) {
  if (Status s = platform::MakeDirs(folder, 0700); !s.ok()) return s;
  platform::Result<std::function<void()>> unlock =
      lockSchedules(platform::JoinPath(folder, kSchedulesLockFile));
  if (!unlock.ok()) return platform::Error::New(std::string(kSchedulesLockedText));

  auto schedules = std::make_shared<localSchedules>();
  schedules->path = platform::JoinPath(folder, kSchedulesFile);
  schedules->options = std::move(options);
  platform::Result<std::string> data = platform::ReadFile(schedules->path);
  // A missing file just means a first start with empty lists. Any other read error has to stop
  // here, since going on would save empty lists over data that could not be read.
  if (!data.ok() && !platform::IsNotExist(data.error())) {
    (*unlock)();
    return data.error();
  }
  if (data.ok() && !data->empty()) {
    platform::Result<ScheduleLists> lists = DecodeSchedules(*data);
    // Returning before the save below is what keeps the undecodable file as it was.
    if (!lists.ok()) {
      (*unlock)();
      return platform::Error::Wrapping(std::string(kSchedulesUnreadableText), lists.error());
    }
    schedules->tasks = std::move(lists->tasks);
    schedules->runs = std::move(lists->runs);
  }
  // A run still "running" belongs to a process that ended during it.
  for (LocalTaskRun& run : schedules->runs) {
    if (run.status != "running") continue;
    run.status = "needs_attention";
    run.error = std::string(kClosedDuringRunText);
    for (LocalTask& task : schedules->tasks) {
      // Turns off the task the run belonged to, so it is stored as disabled until something
      // enables it again. If the task no longer exists, only the run changes.
      if (task.id == run.task_id) task.enabled = false;
    }
  }
  // Saves even when nothing was changed, which creates the file on a first start and shows a write
  // failure at opening. No mutex is needed, as nothing else can reach the object yet.
  if (Status s = schedules->save(); !s.ok()) {
    (*unlock)();
    return s;
  }
  schedules->unlock = std::move(*unlock);
  // Attached last, so a failed opening leaves the server's previous pointer alone.
  schedules_ = std::move(schedules);
  return platform::OkStatus();
}

}  // namespace api
