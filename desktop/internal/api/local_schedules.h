// The local schedules: stored prompts that the program runs on a local folder
// at a set frequency while it is open (scheduler.h), managed from the page
// (local_tasks.cc). Both files live in one folder, "schedules" under the
// store root:
//
//   schedules/            mode 0700
//     schedules.json      {"tasks":[...],"runs":[...]}, compact, mode 0600
//     schedules.lock      empty, mode 0600, never removed; its first byte
//                         is locked while a process has the schedules open
//
//   Status s = server->WithLocalSchedules(platform::JoinPath(root, "schedules"));
//   if (!s.ok()) fatal(s.error());        // a second instance stops here
//   server->StartSchedules(ctx);          // once the window runs
//   ...
//   server->StopSchedules();              // after the window has closed
//
// The file holds the tasks in creation order and their runs, newest first
// (at most kMaxLocalRuns). Members the file has beyond these are ignored and
// gone after the next save. Every save replaces the file by renaming a
// complete, synced temporary file (".schedule-<random>") over it, so a crash
// leaves the old content or the new one.
//
// Texts of WithLocalSchedules:
//   "local schedules are already open in another Varnoc AI instance"
//       the lock is held (also by this process) or its file cannot be opened
//   "local schedule history could not be read; existing data was preserved"
//       schedules.json does not decode; the file is left as it was
//   the error of creating the folder, reading the file or the first save
//
// Locks: localSchedules::mu guards the lists, the closed flag and the cancel
// and unlock functions; whoever also needs the server's lock takes mu first.
#ifndef VARNOC_DESKTOP_INTERNAL_API_LOCAL_SCHEDULES_H_
#define VARNOC_DESKTOP_INTERNAL_API_LOCAL_SCHEDULES_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/time.h"

namespace api {

inline constexpr char kSchedulesFile[] = "schedules.json";
inline constexpr char kSchedulesLockFile[] = "schedules.lock";

inline constexpr std::string_view kSchedulesLockedText =
    "local schedules are already open in another Varnoc AI instance";
inline constexpr std::string_view kSchedulesUnreadableText =
    "local schedule history could not be read; existing data was preserved";
// The error of a run that was still "running" when the schedules were opened.
inline constexpr std::string_view kClosedDuringRunText =
    "The app closed during this task. Review its coding history before retrying.";

// The run list keeps the newest runs up to this count.
inline constexpr size_t kMaxLocalRuns = 100;
// A run's reply text is kept up to this many bytes.
inline constexpr size_t kMaxLocalRunText = 1'048'576;

// One stored task; its JSON members in this order.
struct LocalTask {
  // "mcp_tools": MCP connection id to the tool names chosen for scheduled
  // use; null when the page sent none.
  std::optional<std::map<std::string, std::vector<std::string>>> mcp_tools;
  std::string cloud_project_id;    // "cloud_project_id"; empty without MCP tools
  bool allow_file_writes = false;  // "allow_file_writes"
  std::string id;                  // "id", a version 4 UUID
  std::string name;                // "name", 1 to 120 bytes
  std::string prompt;              // "prompt", 1 to 16000 bytes
  std::string workspace;           // "workspace", an absolute folder
  std::string model;               // "model", 1 to 80 bytes
  std::string account_id;          // "account_id", the key of the saving account
  std::string frequency;           // "frequency": "once", "hourly", "daily", "weekly"
  std::string timezone;            // "timezone", an IANA name; empty is UTC
  platform::SysTime next_run_at;   // "next_run_at"
  bool enabled = false;            // "enabled"
  int64_t revision = 0;            // "revision", 1 at creation
};

// One run of a task; its JSON members in this order.
struct LocalTaskRun {
  std::string id;          // "id", a version 4 UUID
  std::string task_id;     // "task_id"
  std::string session_id;  // "session_id", "scheduled-<unix nanoseconds>"
  // "status": "running", "completed", "failed", "cancelled" or
  // "needs_attention".
  std::string status;
  std::string text;                               // "text", the final reply
  std::string error;                              // "error", for the user
  platform::SysTime started_at;                   // "started_at"
  std::optional<platform::SysTime> completed_at;  // "completed_at", left out while none
};

// Times are written as RFC 3339 in UTC with the fraction of the second.
void WriteJson(platform::JsonWriter& w, const LocalTask& task);
void WriteJson(platform::JsonWriter& w, const LocalTaskRun& run);
// Reads the members of a task or run into `out` (keys matched as the field
// readers of platform/json_fields.h match them; unknown keys ignored; null
// leaves a field alone). Fails on a wrong type or a time that is not RFC
// 3339 within the years 1678 to 2261.
platform::Status ReadJson(const platform::Json& value, LocalTask* out);
platform::Status ReadJson(const platform::Json& value, LocalTaskRun* out);
// An RFC 3339 time within the years a SysTime holds.
platform::Result<platform::SysTime> ParseScheduleTime(std::string_view text);

// The two lists as they are stored.
struct ScheduleLists {
  std::vector<LocalTask> tasks;
  std::vector<LocalTaskRun> runs;
};

// {"tasks":[...],"runs":[...]}: compact, no final line break, lists never
// null.
std::string EncodeSchedules(const ScheduleLists& lists);
// The lists of a file's text; an empty text gives empty lists.
platform::Result<ScheduleLists> DecodeSchedules(std::string_view text);

// Opens `path` read-write with close-on-exec (created with mode 0600 when
// missing) and locks its byte 0 without waiting, conflicting with every
// other open of the file, in this process too. The function releases the
// lock and closes the file; it may be called once.
platform::Result<std::function<void()>> lockSchedules(const std::string& path);

// Counts running tasks; Wait returns once the count is 0.
class WaitGroup {
 public:
  void Add();
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// How the schedules tell time; tests replace each.
struct LocalScheduleOptions {
  // The wall clock of ticks, runs and the local tasks API; platform::Now
  // when empty.
  std::function<platform::SysTime()> clock;
  // The scheduler's period.
  platform::Clock::duration tick = std::chrono::seconds(15);
  // The longest a scheduled run may take.
  platform::Clock::duration run_limit = std::chrono::minutes(30);
  // The longest a gateway or account-service check of the local tasks API
  // may take while it holds the schedules lock.
  platform::Clock::duration check_limit = std::chrono::seconds(15);
};

// The opened schedules, one per process, attached to the server.
struct localSchedules {
  // Counts the running local task (0 or 1).
  WaitGroup wg;
  // Counts the scheduler task (0 or 1), so that a stop outlives it.
  WaitGroup ticker;
  bool closed = false;  // guarded by mu
  std::mutex mu;
  std::string path;                 // schedules.json, fixed at opening
  std::vector<LocalTask> tasks;     // guarded by mu
  std::vector<LocalTaskRun> runs;   // guarded by mu
  platform::CancelFunc cancel;      // guarded by mu; the scheduler's context
  platform::CancelFunc run_cancel;  // guarded by mu; empty when no run lives
  std::function<void()> unlock;     // guarded by mu; emptied when used
  LocalScheduleOptions options;     // fixed at opening

  platform::SysTime now() const;
  // Writes the lists to `path` atomically. The caller holds mu (or has not
  // shared the schedules yet).
  platform::Status save();
};

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_LOCAL_SCHEDULES_H_
