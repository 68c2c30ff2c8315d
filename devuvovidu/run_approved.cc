/*
 * Runs the approved tasks of a team plan until none is ready, the dispatch limit is used up or
 * something ends the call early. Each lap of Dispatch::Run checks for a Stop, reads the status
 * afresh and hands ready tasks to a flexible wave or a single scoped task, which either lets the
 * loop go on or fills in the final answer. The lines and the dispatch count gather in the Dispatch
 * object, so an early end can still report earlier work. After the loop, Close tells a finished
 * plan from a blocked one and from a used-up limit, and saves a release when all tasks passed.
 */
#include "devuvovidu/run_approved.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/truncate.h"
#include "internal/llm/service_error.h"
#include "platform/json.h"

namespace devuvovidu {
namespace {

std::string JoinLines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

std::string Verified(std::string_view id) { return fmt::format("Verified and integrated {}.", id); }

// One call: its progress lines and count, and the ways it ends.
class Dispatch {
 public:
  // Both arguments are kept as references, so they must outlive the object; runApproved uses it
  // within a single expression.
  Dispatch(const platform::Context& ctx, const dispatchServices& services)
      : ctx_(ctx), s_(services) {}

  ApprovedRun Run();

 private:
  // Ends the call with the lines so far and `err`.
  ApprovedRun WithLines(platform::Error err) const {
    // dispatched_ goes along with an error too, so the caller learns how many tasks were handed
    // out before the end.
    return ApprovedRun{JoinLines(lines_, "\n"), dispatched_, std::move(err)};
  }
  // Ends the call with empty text and `err`.
  ApprovedRun Plain(platform::Error err) const {
    return ApprovedRun{std::string(), dispatched_, std::move(err)};
  }
  // A status callback, when set, takes the place of the store for these reads. Saving, reading
  // contents and the lease question in WaitsForLease still go to the store.
  platform::Result<devuvovidu::Status> ReadStatus() const {
    return s_.status ? s_.status() : s_.store->Status();
  }
  void Report(const session::Block& call, const tools::Result& result) const {
    if (s_.on_tool) s_.on_tool(call, result);
  }

  // One flexible wave; true to go on with the next iteration, else `*end`
  // holds the call's answer.
  bool FlexibleWave(const devuvovidu::Status& status, ApprovedRun* end);
  // After a Stop: the lines of the wave's tasks that were integrated.
  void StoppedWaveLines(const std::vector<std::string>& wave);
  // The judgement of a wave whose result is an error result.
  bool JudgeFailedWave(const std::vector<std::string>& wave, const tools::Result& result,
                       ApprovedRun* end);
  // One scoped task.
  bool ScopedTask(const devuvovidu::Status& status, ApprovedRun* end);
  // After the loop.
  ApprovedRun Close();
  // Whether some task would be ready but for runs that read "running" or
  // "checking" under another operation's lease.
  bool WaitsForLease(const devuvovidu::Status& status) const;

  const platform::Context& ctx_;
  const dispatchServices& s_;
  std::vector<std::string> lines_;
  int64_t dispatched_ = 0;
};

// The status is read again on each lap because a dispatch changes which tasks are ready. A lap
// that goes on has dispatched at least one task, so the loop must reach the limit in the end.
ApprovedRun Dispatch::Run() {
  while (dispatched_ < kApprovedBatchLimit) {
    if (ctx_.Done()) return WithLines(ctx_.Err());
    if (s_.before_dispatch) {
      // Handed back exactly as it came: the runner knows it by its type.
      platform::Error err = s_.before_dispatch();
      if (err) return WithLines(std::move(err));
    }
    platform::Result<devuvovidu::Status> status = ReadStatus();
    if (!status.ok()) return Plain(status.error());
    // Readiness errors end the call before the ready list is looked at, even if some tasks are
    // listed as ready.
    if (!status->errors.empty()) {
      return Plain(
          platform::Errorf("resolve readiness errors: {}", JoinLines(status->errors, "; ")));
    }
    if (status->ready.empty()) break;
    ApprovedRun end;
    const bool go_on =
        IsFlexible(*status) ? FlexibleWave(*status, &end) : ScopedTask(*status, &end);
    if (!go_on) return end;
  }
  return Close();
}

bool Dispatch::FlexibleWave(const devuvovidu::Status& status, ApprovedRun* end) {
  platform::Result<std::vector<std::string>> serial = serialTasks(*s_.store, status);
  if (!serial.ok()) {
    *end = Plain(serial.error());
    return false;
  }
  auto is_serial = [&](const std::string& id) {
    return std::find(serial->begin(), serial->end(), id) != serial->end();
  };
  // Not empty here: Run has checked that a task is ready and that the limit leaves room for at
  // least one more.
  const std::vector<std::string> wave = formWave(status.ready, is_serial, dispatched_);
  if (!s_.wave) {
    *end = Plain(platform::Error::New("flexible execution is not available"));
    return false;
  }
  platform::Result<tools::Result> result = s_.wave(ctx_, wave);
  // Counted before the outcome is known, so failed waves use up the limit as well. The new count
  // also numbers the call: a first wave of three is dispatch-3, a following wave of two
  // dispatch-5.
  dispatched_ += static_cast<int64_t>(wave.size());
  if (ctx_.Done()) {
    // A Stop: the wave is not judged and no coordinator is asked. The lines
    // name what the wave integrated before it ended; an error the Stop
    // caused (a git command it cut off) is not the call's answer.
    if (result.ok()) Report(waveDispatchCall(dispatched_, wave), *result);
    StoppedWaveLines(wave);
    *end = WithLines(ctx_.Err());
    return false;
  }
  if (!result.ok()) {
    *end = Plain(result.error());
    return false;
  }
  Report(waveDispatchCall(dispatched_, wave), *result);
  if (!result->is_error) {
    for (const std::string& id : wave) lines_.push_back(Verified(id));
    return true;
  }
  return JudgeFailedWave(wave, *result, end);
}

void Dispatch::StoppedWaveLines(const std::vector<std::string>& wave) {
  // The wave's own result does not say task by task what was integrated, so the status is read
  // again. If that fails, the lines are left out and the Stop remains the answer.
  platform::Result<devuvovidu::Status> status = ReadStatus();
  if (!status.ok()) return;
  for (const std::string& id : wave) {
    auto it = status->runs.find(id);
    // A run reads "passed" only once the wave integrated it.
    if (it != status->runs.end() && it->second.status == "passed") {
      lines_.push_back(Verified(id));
    }
  }
}

// Tries the explanations in a fixed order: a quota pause, then step limits that leave room for
// another attempt, then step limits that do not, and last a review by the coordinator. Just the
// second returns true and lets the loop go on.
bool Dispatch::JudgeFailedWave(const std::vector<std::string>& wave, const tools::Result& result,
                               ApprovedRun* end) {
  platform::Result<devuvovidu::Status> status = ReadStatus();
  if (!status.ok()) {
    *end = Plain(status.error());
    return false;
  }
  // The pointer leads into the status read above and is good as long as that lives. Null means the
  // task has no run, which the tests below must allow for.
  auto run_of = [&](const std::string& id) -> const devuvovidu::Run* {
    auto it = status->runs.find(id);
    return it == status->runs.end() ? nullptr : &it->second;
  };
  // A loop of its own, ahead of the judgement: one paused task ends the call, wherever it stands
  // in the wave and however the others ended.
  for (const std::string& id : wave) {
    const devuvovidu::Run* run = run_of(id);
    if (run != nullptr && run->status == "paused" && run->stop_reason == "quota") {
      llm::ServiceError quota;
      quota.code = std::string(llm::kCodeRequestLimit);
      quota.message = std::string(kQuotaPauseMessage);
      quota.window = run->quota_window;
      quota.resets_at = run->quota_reset;
      quota.can_retry = false;
      *end = WithLines(quota.ToError());
      return false;
    }
  }
  // Starts true when the call may still dispatch. One task that neither passed nor stopped at its
  // step limit with attempts left makes it false for the whole wave; passed tasks leave it alone.
  bool budget_stop = dispatched_ < kApprovedBatchLimit;
  for (const std::string& id : wave) {
    const devuvovidu::Run* run = run_of(id);
    if (run != nullptr && run->status == "passed") {
      lines_.push_back(Verified(id));
      continue;
    }
    if (run == nullptr || run->status != "failed" || run->stop_reason != "step_limit" ||
        run->attempts >= kApprovedAttemptLimit) {
      budget_stop = false;
    }
  }
  if (budget_stop) {
    // Those tasks are ready again; the next wave diagnoses them first.
    lines_.push_back(std::string(kBudgetStopLine));
    return true;
  }
  // Reached when the wave cannot simply go round again. One task that stopped at its step limit is
  // enough for this ending, even beside tasks that failed in another way.
  std::vector<std::string> stops;
  for (const std::string& id : wave) {
    const devuvovidu::Run* run = run_of(id);
    if (run == nullptr || run->stop_reason != "step_limit") continue;
    stops.push_back(fmt::format(
        "{} reached its {}-call attempt limit after {} attempt(s). Preserved branch: {}.", id,
        run->step_limit, run->attempts, run->branch));
  }
  if (!stops.empty()) {
    *end = WithLines(platform::Errorf(
        "automatic recovery stopped at its approved budget. {} Review saved worker reports and "
        "diagnoses before retrying; dependent tasks were not run",
        JoinLines(stops, " ")));
    return false;
  }
  *end = WithLines(NewExecutionReview(std::string(kExecutionReviewOpening) +
                                      truncate(resultText(result), kExecutionReviewLimit)));
  return false;
}

bool Dispatch::ScopedTask(const devuvovidu::Status& status, ApprovedRun* end) {
  // One task per lap, the first ready one; the others wait for the next status read.
  const std::string& id = status.ready.front();
  const session::Block call = taskDispatchCall(dispatched_, id);
  if (!s_.execute) {
    *end = Plain(platform::Error::New("scoped execution is not available"));
    return false;
  }
  // The arguments come from the same block that is reported below, so the reported call is the one
  // that ran.
  platform::Result<tools::Result> result = s_.execute(ctx_, call.arguments);
  // Reported ahead of the Stop check, so a result that did arrive is not lost. The call carries
  // the count before this task, which makes the first one dispatch-0.
  if (result.ok()) Report(call, *result);
  dispatched_ += 1;
  if (ctx_.Done()) {
    *end = WithLines(ctx_.Err());
    return false;
  }
  if (!result.ok()) {
    *end = Plain(result.error());
    return false;
  }
  if (result->is_error) {
    *end = Plain(platform::Errorf("task {} failed; dependent tasks were not run.\n{}", id,
                                  resultText(*result)));
    return false;
  }
  lines_.push_back(fmt::format("Verified {} with all approved checks.", id));
  return true;
}

// Asks what would be ready if the unfinished runs were treated as interrupted. If something would
// be, the plan is held up by another operation and not stuck, and Close answers that the team is
// busy.
bool Dispatch::WaitsForLease(const devuvovidu::Status& status) const {
  // The status read shows runs "running" or "checking" while the lease is
  // young, also when the operation that holds it is a crashed process's.
  State shown = status;
  bool unfinished = false;
  for (const auto& [id, run] : shown.runs) {
    if (run.status == "running" || run.status == "checking") unfinished = true;
  }
  // Without an unfinished run there is nothing for a lease to hold back, so the second status read
  // is saved.
  if (!unfinished) return false;
  // Works on the copy; the status that Close holds keeps its runs as they were read.
  MarkInterrupted(shown);
  platform::Result<devuvovidu::Status> after = s_.store->Status(&shown);
  return after.ok() && !after->ready.empty();
}

// Reads the status once more, because the last dispatch may have finished the plan just as the
// limit was reached. That case must end as passed and not with the batch limit line.
ApprovedRun Dispatch::Close() {
  platform::Result<devuvovidu::Status> status = ReadStatus();
  if (!status.ok()) return Plain(status.error());
  closingRead read = readClosing(*s_.store, *status);
  // all_passed is cleared by tasks alone, so it says nothing about a plan without any; has_task
  // rules that plan out.
  if (read.has_task && read.all_passed) {
    // A release that already exists is left alone, so calling again on a finished plan gives the
    // same line without a second save.
    if (!read.has_release) {
      // The store leaves the runs as they are for a release.
      platform::Result<devuvovidu::Status> saved =
          s_.store->Save("release", kReleaseID, std::move(read.release));
      if (!saved.ok()) return Plain(saved.error());
    }
    lines_.push_back(std::string(kAllPassedLine));
  } else if (status->ready.empty()) {
    if (WaitsForLease(*status)) return Plain(ErrTeamBusy());
    return Plain(platform::Error::New(std::string(kNoReadyTasks)));
  } else {
    // Tasks are still ready here, so the limit is what ended the loop. That is no failure: the
    // call returns its lines without an error, as it does for a finished plan.
    lines_.push_back(std::string(kBatchLimitLine));
  }
  return WithLines(platform::Error());
}

}  // namespace

ApprovedRun runApproved(const platform::Context& ctx, const dispatchServices& services) {
  // Checked before Dispatch is built, since its methods use the store without asking whether it is
  // there.
  if (!services.store) return ApprovedRun{"", 0, platform::Error::New("team store unavailable")};
  return Dispatch(ctx, services).Run();
}

// Picks the next wave in the order of `ready`. If b is serial, the list a, b, c gives the wave a,
// c and leaves b for a later one, while b, a, c gives b alone.
std::vector<std::string> formWave(const std::vector<std::string>& ready,
                                  const std::function<bool(const std::string&)>& serial,
                                  int64_t dispatched) {
  std::vector<std::string> wave;
  // The caller must leave room for at least one, since the size is tested after an id is added.
  // With one dispatch left, an ordinary first task fills the wave.
  const int64_t room = kApprovedBatchLimit - dispatched;
  for (const std::string& id : ready) {
    if (serial(id)) {
      // A serial task runs alone: only into an empty wave, which it closes.
      if (!wave.empty()) continue;
      wave.push_back(id);
      break;
    }
    wave.push_back(id);
    if (wave.size() >= kApprovedWaveSize || static_cast<int64_t>(wave.size()) >= room) break;
  }
  return wave;
}

// Returns the ready tasks whose content has "serial" set to the boolean true; a string or a number
// does not count. An unreadable task is an error and not a guess, because running it beside others
// could break its demand to run alone.
platform::Result<std::vector<std::string>> serialTasks(const Store& store,
                                                       const devuvovidu::Status& status) {
  std::vector<std::string> serial;
  for (const std::string& id : status.ready) {
    bool is_serial = false;
    for (const Artifact& a : status.artifacts) {
      if (a.kind != "task" || a.id != id) continue;
      platform::Result<platform::Json> content = store.Content(a);
      if (!content.ok()) return content.error();
      if (content->is_object()) {
        auto it = content->find("serial");
        if (it != content->end() && it->is_boolean() && it->get<bool>()) is_serial = true;
      }
    }
    if (is_serial) serial.push_back(id);
  }
  return serial;
}

// For the ids a and b the arguments are an object with action "run" and the array ids holding a
// and b. The block describes the wave for on_tool; the wave itself gets the ids directly.
session::Block waveDispatchCall(int64_t n, const std::vector<std::string>& ids) {
  platform::JsonWriter w;
  w.BeginObject().Key("action").String("run").Key("ids").BeginArray();
  for (const std::string& id : ids) w.String(id);
  w.EndArray().EndObject();
  session::Block call;
  call.type = "tool_call";
  call.call_id = fmt::format("dispatch-{}", n);
  call.name = "team";
  call.arguments = w.str().empty() ? "{}" : w.Take();
  return call;
}

// Differs from the wave's call in carrying a single "id" instead of an "ids" array. ScopedTask
// passes these arguments on to execute, so their shape matters for the run and not just for the
// report.
session::Block taskDispatchCall(int64_t n, std::string_view id) {
  platform::JsonWriter w;
  w.BeginObject().Key("action").String("run").Key("id").String(id).EndObject();
  session::Block call;
  call.type = "tool_call";
  call.call_id = fmt::format("dispatch-{}", n);
  call.name = "team";
  call.arguments = w.str().empty() ? "{}" : w.Take();
  return call;
}

// Gathers in one pass what Close needs for its decision and the content of a release. The release
// is built in any case, but it is complete only if all_passed still holds, which Close checks
// before saving it.
closingRead readClosing(const Store& store, const devuvovidu::Status& status) {
  closingRead out;
  platform::Json setup = std::string(kDefaultSetup);
  platform::Json verification = platform::Json::array();
  for (const Artifact& a : status.artifacts) {
    if (a.kind == "release") {
      out.has_release = true;
    } else if (a.kind == "spec") {
      // A spec that cannot be read leaves the setup as it was.
      platform::Result<platform::Json> content = store.Content(a);
      if (!content.ok() || !content->is_object()) continue;
      auto it = content->find("deployment");
      // With several specs, the last one that names a deployment wins; a null deployment counts as
      // none.
      if (it != content->end() && !it->is_null()) setup = *it;
    } else if (a.kind == "task") {
      out.has_task = true;
      auto run = status.runs.find(a.id);
      if (run == status.runs.end() || run->second.status != "passed") {
        // The walk goes on after a task that has not passed, because has_release may depend on an
        // artifact further down the list.
        out.all_passed = false;
        continue;
      }
      platform::Json checks = platform::Json::array();
      for (const Check& c : run->second.checks) {
        platform::Json check = platform::Json::object();
        check["command"] = c.command;
        check["passed"] = c.passed;
        checks.push_back(std::move(check));
      }
      // One entry per passed task, in the order of the artifacts. A task that passed at its second
      // attempt gets attempts 2 and the checks held in its run.
      platform::Json entry = platform::Json::object();
      entry["task"] = a.id;
      entry["attempts"] = run->second.attempts;
      entry["checks"] = std::move(checks);
      verification.push_back(std::move(entry));
    }
  }
  platform::Json limitations = platform::Json::array();
  for (std::string_view l : kReleaseLimitations) limitations.push_back(std::string(l));
  out.release = platform::Json::object();
  out.release["summary"] = std::string(kReleaseSummary);
  out.release["setup"] = std::move(setup);
  out.release["verification"] = std::move(verification);
  out.release["limitations"] = std::move(limitations);
  return out;
}

}  // namespace devuvovidu
