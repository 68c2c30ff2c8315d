/*
 * Takes one ready task through a complete run and leaves its record archived and persisted.
 * scopedTaskRun collects the task and contracts in a WorkerPacket, which EncodePacket turns into
 * the worker's prompt and encodes again whenever new evidence is added. The run record lives
 * inside the State and is filled in place by RunChecks and the later steps, so each Persist stores
 * it as it stands. Failures to record or store end the function with an error, while a failed
 * bootstrap, check or worker becomes the run's outcome and still reaches the archive and the final
 * save.
 */
#include "devuvovidu/scoped_run.h"

#include <algorithm>
#include <string>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/json_result.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/store.h"
#include "devuvovidu/task_role.h"
#include "devuvovidu/truncate.h"
#include "devuvovidu/worker_job.h"
#include "platform/error.h"

namespace devuvovidu {
namespace {

// Reviews, evidence, releases and the other tasks are thereby left out of the worker's packet.
bool IsContractKind(std::string_view kind) {
  return kind == "brief" || kind == "design" || kind == "spec" || kind == "integration";
}

// Checks under the task's check name, numbered from `number`.
struct CheckRecorder {
  // Held by reference, so the store must outlive the recorder.
  const Store& store;
  std::string name;  // "<task id>-<run id>"
  int64_t attempt;

  platform::Result<Check> Record(int64_t number, std::string_view command,
                                 const tools::Result& result) const {
    // A check passes when its result carries no error flag; the text itself is not judged.
    return store.recordCheck(name, attempt, number, command, resultText(result), !result.is_error);
  }
};

// Runs `commands` in order through the runner's check step and appends
// their records to `run`; true when every one passed. With `stop_on_cancel`
// a cancelled context ends the checks before the next one as a failure;
// a check that the context's end cut short is never recorded.
platform::Result<bool> RunChecks(Runtime& rt, const platform::Context& ctx,
                                 const CheckRecorder& recorder,
                                 const std::vector<std::string>& commands, bool stop_on_cancel,
                                 Run& run) {
  bool all_passed = true;
  // Number 0 belongs to the bootstrap check, so the commands count from 1.
  int64_t number = 1;
  for (const std::string& command : commands) {
    if (stop_on_cancel && ctx.Done()) return false;
    tools::Result result = rt.verify(ctx, command);
    // A check cut short by the context's end says nothing about the
    // project: it is not recorded, and the checks end there.
    if (ctx.Done()) return false;
    platform::Result<Check> check = recorder.Record(number++, command, result);
    if (!check.ok()) return check.error();
    // A failed check does not end the loop: the remaining commands still run, so the evidence
    // covers them too. With no commands at all the answer is true.
    if (!check->passed) all_passed = false;
    run.checks.push_back(std::move(check).value());
  }
  return all_passed;
}

// A text member of a task's content; "" when it is missing or not a text.
std::string TaskText(const platform::Json& content, const char* key) {
  if (!content.is_object()) return "";
  auto it = content.find(key);
  return it != content.end() && it->is_string() ? it->get<std::string>() : "";
}

// True when a task writing `writes` wrote `path`: one of them is the path or
// lies in the folder of that name.
bool Written(const std::vector<std::string>& writes, const std::string& path) {
  return std::any_of(writes.begin(), writes.end(), [&](const std::string& w) {
    // With path "app", the write "app/User.php" matches, but "application/x" does not, because the
    // character after "app" must be a slash.
    return w == path || (w.size() > path.size() && w.starts_with(path) && w[path.size()] == '/');
  });
}

}  // namespace

std::vector<std::string> TaskTexts(const platform::Json& content, std::string_view key) {
  std::vector<std::string> out;
  if (!content.is_object()) return out;
  auto it = content.find(std::string(key));
  if (it == content.end() || !it->is_array()) return out;
  for (const platform::Json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string EncodePacket(const WorkerPacket& packet) {
  platform::JsonWriter w;
  w.BeginObject();
  w.Key("task").Value(packet.task);
  w.Key("contracts").BeginArray();
  for (const PacketContract& c : packet.contracts) {
    w.BeginObject();
    w.Key("kind").String(c.kind);
    w.Key("id").String(c.id);
    w.Key("content").Value(c.content);
    w.EndObject();
  }
  w.EndArray();
  // Optional members are left out when they have no value, not written as null.
  if (packet.previous) {
    const Run& run = *packet.previous;
    w.Key("previous_attempt").BeginObject();
    w.Key("status").String(run.status);
    // The cuts here and on the check outputs below keep a long earlier attempt from using up the
    // packet's byte limit.
    w.Key("summary").String(truncate(run.output, kPreviousSummaryBytes));
    w.Key("checks").BeginArray();
    for (const Check& c : run.checks) {
      w.BeginObject();
      w.Key("command").String(c.command);
      w.Key("passed").Bool(c.passed);
      w.Key("output").String(truncate(c.output, kPreviousCheckBytes));
      w.Key("log").String(c.log);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  if (packet.bootstrap_evidence) {
    w.Key("bootstrap_evidence");
    WriteCheck(w, *packet.bootstrap_evidence);
  }
  if (packet.verification_evidence) {
    w.Key("verification_evidence").BeginArray();
    for (const Check& c : *packet.verification_evidence) WriteCheck(w, c);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

tools::Result ScopedRunAnswer(std::string_view id, const Run& run) {
  tools::Result answer = jsonResultOf([&](platform::JsonWriter& w) {
    w.BeginObject();
    w.Key("id").String(id);
    w.Key("status").String(run.status);
    w.Key("attempts").Int(run.attempts);
    w.Key("output").String(truncate(run.output, kAnswerOutputBytes));
    w.Key("checks").BeginArray();
    // Taken by value so the output can be shortened for the answer while the run record keeps its
    // full text.
    for (Check c : run.checks) {
      c.output = truncate(c.output, c.passed ? kAnswerPassedCheckBytes : kAnswerFailedCheckBytes);
      WriteCheck(w, c);
    }
    w.EndArray();
    w.EndObject();
  });
  // An interrupted run is flagged as an error too, not just a failed one.
  answer.is_error = run.status != "passed";
  return answer;
}

platform::Status scopedTaskRun(Runtime& rt, const platform::Context& ctx, State& state,
                               std::string_view id, tools::Result* result) {
  Store& store = *rt.store;
  platform::Result<devuvovidu::Status> status = store.Status(&state);
  if (!status.ok()) return status.error();
  if (std::find(status->ready.begin(), status->ready.end(), id) == status->ready.end()) {
    return platform::Error::New(
        "task is not ready; inspect gates, dependencies, errors and attempt limit");
  }

  WorkerPacket packet;
  bool found = false;
  for (const Artifact& a : state.artifacts) {
    const bool is_task = a.kind == "task" && a.id == id;
    if (!is_task && !IsContractKind(a.kind)) continue;
    platform::Result<platform::Json> content = store.Content(a);
    if (!content.ok()) return content.error();
    if (is_task) {
      packet.task = std::move(content).value();
      found = true;
    } else {
      // Removed before encoding, so the prototype's HTML does not count towards
      // kWorkerPacketBytes.
      content->erase("prototype_html");
      packet.contracts.push_back({a.kind, a.id, std::move(content).value()});
    }
  }
  if (!found) {
    return platform::Error::New(
        "task is not ready; inspect gates, dependencies, errors and attempt limit");
  }
  const platform::Json& task = packet.task;
  const std::vector<std::string> writes = TaskTexts(task, "write");
  std::vector<std::string> inputs = TaskTexts(task, "read");
  inputs.insert(inputs.end(), writes.begin(), writes.end());
  // These checks come before the record is touched, so a changed input costs neither an attempt
  // nor a worker.
  for (const std::string& path : inputs) {
    platform::Result<std::string> now = store.FileHash(path);
    if (!now.ok()) return now.error();
    auto recorded = state.files.find(path);
    // A path without a recorded fingerprint is treated like a changed one.
    if (recorded == state.files.end() || recorded->second != *now) {
      return platform::Errorf("input {} changed since approval; review and approve spec again",
                              path);
    }
  }

  if (auto earlier = state.runs.find(std::string(id)); earlier != state.runs.end()) {
    // Has to be copied before the record is reset below, which overwrites the earlier run in the
    // same map slot. The attempt count is also continued from this copy: 2 attempts before give 3
    // now.
    packet.previous = earlier->second;
  }
  std::string packet_json = EncodePacket(packet);
  if (packet_json.size() > kWorkerPacketBytes) {
    return platform::Error::New(
        "worker context exceeds beta budget; reduce contracts or release scope");
  }

  // The start: from here the run has spent a worker of the turn's budget.
  Run& run = state.runs[std::string(id)];
  // Clears the checks, output and bootstrap record of the earlier attempt, so none of them pass
  // for results of this one.
  run = Run();
  run.id = std::to_string(timeNow());
  run.status = "running";
  run.attempts = packet.previous ? packet.previous->attempts + 1 : 1;
  // Done before Persist, so the "running" record and the loss of the release approval are stored
  // together.
  store.RemoveApproval(state, "release");
  if (platform::Status s = store.Persist(state); !s.ok()) return s;
  // Counted once the start is stored, and not given back when the bootstrap or the QA checks end
  // the run before a worker is called.
  rt.workers_used++;

  const CheckRecorder recorder{store, std::string(id) + "-" + run.id, run.attempts};
  const bool is_qa = IsQATask(task);
  // Empty means the worker still has to run. A failed bootstrap, failed QA checks or an oversized
  // QA packet fills it, and the steps that follow are then skipped.
  std::optional<tools::Result> outcome;

  const std::string version = TaskText(task, "bootstrap");
  if (!version.empty()) {
    tools::Result boot = rt.bootstrap(ctx, version);
    platform::Result<Check> check =
        recorder.Record(0, "runner: Laravel bootstrap " + version, boot);
    // The bootstrap is recorded before its error flag is looked at, so a failed one leaves
    // evidence as well.
    if (!check.ok()) return check.error();
    run.bootstrap = *check;
    packet.bootstrap_evidence = *check;
    packet_json = EncodePacket(packet);
    if (boot.is_error) {
      outcome = std::move(boot);
    } else {
      // The skeleton may have created inputs of later tasks.
      for (auto& [path, fingerprint] : state.files) {
        platform::Result<std::string> now = store.FileHash(path);
        if (!now.ok()) return now.error();
        fingerprint = *now;
      }
    }
  }

  const std::vector<std::string> checks = TaskTexts(task, "checks");
  if (is_qa && !outcome) {
    platform::Result<bool> passed = RunChecks(rt, ctx, recorder, checks, false, run);
    if (!passed.ok()) return passed.error();
    if (!*passed) {
      outcome =
          tools::Error("QA runner checks failed before independent review; see check evidence");
    } else {
      packet.verification_evidence = run.checks;
      packet_json = EncodePacket(packet);
      // Measured again because the evidence carries the check outputs. The run has already started
      // by now, so exceeding the limit is a failed outcome of the run and not an error return.
      if (packet_json.size() > kWorkerPacketBytes) {
        outcome = tools::Error("QA context exceeds beta budget; refine contracts");
      }
    }
  }

  // Uses the latest encoding of the packet. The task pointer refers into the packet, which lives
  // until this function returns.
  if (!outcome) outcome = rt.child(ctx, "worker", packet_json, &task);
  run.output = truncate(resultText(*outcome), kRunOutputBytes);
  run.status = "checking";

  bool checks_failed = false;
  // QA tasks had their checks before the worker. After a worker that failed, the checks are
  // skipped, since the run is failed anyway.
  if (!is_qa && !outcome->is_error) {
    platform::Result<bool> passed = RunChecks(rt, ctx, recorder, checks, true, run);
    if (!passed.ok()) return passed.error();
    checks_failed = !*passed;
  }
  run.status = !outcome->is_error && !checks_failed ? "passed" : "failed";
  // Comes last so that an ended context overrides even "passed".
  if (ctx.Done()) run.status = "interrupted";

  // Runs for failed and interrupted outcomes too, because the worker may already have written to
  // the project folder. With the old fingerprints, the input check of the next attempt would
  // refuse the task over its own changes.
  for (auto& [path, fingerprint] : state.files) {
    if (!Written(writes, path)) continue;
    platform::Result<std::string> now = store.FileHash(path);
    if (!now.ok()) return now.error();
    fingerprint = *now;
  }

  // Archived before the final save, so a finished status is not stored for a run whose archive
  // failed.
  if (platform::Status s = store.archiveRun(id, run); !s.ok()) return s;
  if (platform::Status s = store.Persist(state); !s.ok()) return s;
  *result = ScopedRunAnswer(id, run);
  // A failed run also returns OK here; the caller learns of it from the error flag in the result.
  return platform::OkStatus();
}

}  // namespace devuvovidu
