#include "desktop/internal/api/scheduler.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "desktop/internal/api/server.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace api {

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// The zone of a task, or null for UTC (an empty name, or one the database
// does not know).
const date::time_zone* LoadZone(const std::string& name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

// A local time of `zone` as an instant. A time that occurs twice takes the
// first; one that a change skips is read with the offset in force before
// the change (02:30 on a spring-forward night is 03:30 after it).
platform::SysTime ToSys(const date::time_zone& zone, date::local_time<nanoseconds> local) {
  date::local_info info = zone.get_info(local);
  return platform::SysTime((local - info.first.offset).time_since_epoch());
}

// The stored time stepped by whole multiples of `days` calendar days until
// it lies after now, at the local time of day it had.
platform::SysTime StepDays(platform::SysTime now, platform::SysTime next, int days,
                           const date::time_zone* zone) {
  const nanoseconds step = hours(24) * days;
  // Start a little before the answer (a day's length varies by an hour at
  // most) rather than walking every missed day.
  int64_t k = 1;
  if (now > next) k = std::max<int64_t>(1, (now - next) / step - 1);
  if (zone == nullptr) {
    while (next + step * k <= now) ++k;
    return next + step * k;
  }
  date::local_time<nanoseconds> local = zone->to_local(next);
  auto day = date::floor<date::days>(local);
  nanoseconds time_of_day = local - day;
  for (;; ++k) {
    platform::SysTime candidate =
        ToSys(*zone, day + date::days(static_cast<int64_t>(days) * k) + time_of_day);
    if (candidate > now) return candidate;
  }
}

}  // namespace

platform::SysTime nextLocal(platform::SysTime now, const LocalTask& task) {
  const date::time_zone* zone = LoadZone(task.timezone);
  if (task.frequency == "hourly") return now + hours(1);
  if (task.frequency == "daily") return StepDays(now, task.next_run_at, 1, zone);
  if (task.frequency == "weekly") return StepDays(now, task.next_run_at, 7, zone);
  return task.next_run_at;
}

std::string scheduledToolName(std::string_view connection_id, std::string_view tool) {
  return fmt::format("mcp_{}_{}", connection_id,
                     platform::HexEncode(platform::Sha256(tool).substr(0, 8)));
}

platform::Result<MCPSelection> localMCPSelection(
    const std::optional<std::map<std::string, std::vector<std::string>>>& chosen) {
  MCPSelection out;
  if (!chosen || chosen->empty()) return out;
  if (chosen->size() > 10) return platform::Errorf("choose up to 10 MCP servers");
  for (const auto& [id, tools] : *chosen) {
    if (id.size() != 26 || tools.empty()) {
      return platform::Errorf("select at least one available tool for each MCP server");
    }
    std::set<std::string_view> seen;
    for (const std::string& tool : tools) {
      if (tool.empty() || tool.size() > 100 || !seen.insert(tool).second) {
        return platform::Errorf("choose distinct available MCP tools");
      }
      out.tool_names.push_back(scheduledToolName(id, tool));
    }
    out.connection_ids.push_back(id);
  }
  if (out.tool_names.size() > 40) return platform::Errorf("choose up to 40 MCP tools");
  std::sort(out.connection_ids.begin(), out.connection_ids.end());
  std::sort(out.tool_names.begin(), out.tool_names.end());
  return out;
}

platform::Result<permission::PromptAnswer> localTaskSink::Approval(
    const platform::Context& ctx, const permission::Request& request) {
  attention_.store(true);
  if (cancel_) cancel_();
  platform::Error err = ctx.Err();
  // The run's context is a child of the one the runner was given, so it has
  // ended; should the runner have passed another, the answer is still no.
  if (!err) err = platform::ErrCanceled();
  return err;
}

TurnRequest scheduledRequest(const LocalTask& task, const LocalTaskRun& run,
                             const MCPSelection& selection) {
  TurnRequest request;
  request.workspace = task.workspace;
  request.prompt = task.prompt;
  request.model = task.model;
  request.session_id = run.session_id;
  request.auto_mode = true;
  request.scheduled_file_writes = task.allow_file_writes;
  request.mcp_connection_ids = selection.connection_ids;
  request.scheduled_mcp_tools = selection.tool_names;
  request.scheduled_mcp = !selection.connection_ids.empty();
  request.cloud_project_id = task.cloud_project_id;
  request.cloud_account_id = task.account_id;
  return request;
}

std::string Server::currentAccount() {
  std::shared_ptr<Account> account = acct_;
  if (account == nullptr || !account->SignedIn()) return "";
  platform::Result<platform::Json> profile = account->Profile();
  if (!profile.ok() || !profile->is_object()) return "";
  auto account_id = profile->find("accountId");
  if (account_id == profile->end() || !account_id->is_string()) return "";
  std::string subject;
  if (auto id = profile->find("id"); id != profile->end() && !id->is_null()) {
    subject = id->is_string() ? id->get<std::string>() : platform::WriteJson(*id);
  }
  return subject + "|" + account_id->get<std::string>();
}

void Server::StartSchedules(const platform::Context& ctx) {
  std::shared_ptr<localSchedules> s = schedules_;
  if (s == nullptr) return;
  auto [child, cancel] = platform::Context::WithCancel(ctx);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->closed || s->cancel) {
      cancel();
      return;
    }
    s->cancel = cancel;
    s->ticker.Add();
  }
  std::thread([self = shared_from_this(), s, child = child] {
    // The first tick comes one period after the start.
    while (!platform::SleepFor(child, s->options.tick) && !child.Done()) {
      self->dispatchLocal(child, s->now());
    }
    s->ticker.Done();
  }).detach();
}

void Server::dispatchLocal(const platform::Context& ctx, platform::SysTime now) {
  std::shared_ptr<localSchedules> s = schedules_;
  if (s == nullptr) return;
  std::string key = currentAccount();
  std::lock_guard<std::mutex> schedules_lock(s->mu);
  std::lock_guard<std::mutex> server_lock(mu_);
  if (s->closed || !turns_.empty() || local_running_) return;
  auto due = std::find_if(s->tasks.begin(), s->tasks.end(), [&](const LocalTask& task) {
    return task.enabled && task.next_run_at <= now && task.account_id == key;
  });
  if (due == s->tasks.end()) return;

  LocalTaskRun run;
  run.id = platform::NewUUID();
  run.task_id = due->id;
  run.session_id = fmt::format("scheduled-{}", now.time_since_epoch().count());
  run.status = "running";
  run.started_at = now;

  std::vector<LocalTask> saved_tasks = s->tasks;
  std::vector<LocalTaskRun> saved_runs = s->runs;
  LocalTask before = *due;
  if (due->frequency == "once") due->enabled = false;
  due->next_run_at = nextLocal(now, before);
  due->revision += 1;
  s->runs.insert(s->runs.begin(), run);
  if (s->runs.size() > kMaxLocalRuns) s->runs.resize(kMaxLocalRuns);
  if (!s->save().ok()) {
    // Nothing starts; the task is due again at the next tick.
    s->tasks = std::move(saved_tasks);
    s->runs = std::move(saved_runs);
    return;
  }

  local_running_ = true;
  auto [run_ctx, run_cancel] =
      platform::Context::WithDeadline(ctx, platform::Clock::now() + s->options.run_limit);
  s->run_cancel = run_cancel;
  s->wg.Add();
  std::thread([self = shared_from_this(), run_ctx = run_ctx, run_cancel = run_cancel,
               before = std::move(before), run = std::move(run)]() mutable {
    self->runLocal(std::move(run_ctx), std::move(run_cancel), std::move(before), std::move(run));
  }).detach();
}

void Server::runLocal(platform::Context ctx, platform::CancelFunc cancel, LocalTask task,
                      LocalTaskRun run) {
  std::shared_ptr<localSchedules> s = schedules_;
  auto sink = std::make_shared<localTaskSink>(cancel);
  platform::Result<MCPSelection> selection = localMCPSelection(task.mcp_tools);
  std::optional<platform::Result<TurnResult>> outcome;
  if (selection.ok())
    outcome.emplace(run_->Run(ctx, scheduledRequest(task, run, *selection), sink));
  // Whether the run was cut short is decided when it returns: a stop that
  // comes while its end is being recorded does not make a finished run
  // "cancelled".
  bool ended_early = ctx.Done();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    auto found = std::find_if(s->runs.begin(), s->runs.end(),
                              [&](const LocalTaskRun& r) { return r.id == run.id; });
    if (found != s->runs.end()) {
      bool failed =
          !outcome || !outcome->ok() || !(*outcome)->error.empty() || (*outcome)->pause.has_value();
      found->completed_at = s->now();
      found->text = (outcome && outcome->ok())
                        ? std::string(platform::CutBytesUTF8((*outcome)->text, kMaxLocalRunText))
                        : std::string();
      found->status = "completed";
      if (sink->attention()) {
        found->status = "needs_attention";
        found->error = std::string(kNeedsApprovalText);
        for (LocalTask& t : s->tasks) {
          if (t.id == run.task_id) t.enabled = false;
        }
      } else if (ended_early) {
        found->status = "cancelled";
      } else if (failed) {
        found->status = "failed";
        found->error = std::string(kLocalRunFailedText);
      }
      // A failed save keeps the record in memory for the next one.
      (void)s->save();
    }
    s->run_cancel = nullptr;
    {
      std::lock_guard<std::mutex> server_lock(mu_);
      local_running_ = false;
    }
  }
  s->wg.Done();
  cancel();
}

void Server::StopSchedules() {
  std::shared_ptr<localSchedules> s = schedules_;
  if (s == nullptr) return;
  std::function<void()> unlock;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->closed = true;
    if (s->cancel) s->cancel();
    if (s->run_cancel) s->run_cancel();
    unlock = std::move(s->unlock);
    s->unlock = nullptr;
  }
  s->wg.Wait();
  s->ticker.Wait();
  if (unlock) unlock();
}

}  // namespace api
