// The scoped task run (Runtime::scopedRun, runtime.h): one approved task of
// the legacy scoped mode, run as one worker agent that writes straight into
// the project folder while the runner owns the shell. The team tool's "run"
// calls it inside Store::Locked, after its worker-budget check.
//
// In order: the task must be ready; the contracts are read; every read and
// write path must still have the fingerprint recorded at spec approval;
// the worker packet must fit 96000 bytes. Only then does the run start:
// a new record "running" (attempts one more than before, a new id) is
// persisted, the release approval removed and a worker of the turn's budget
// spent. Then the bootstrap (check number 0) when the task asks for one, the
// runner's checks before a QA worker, the worker, the runner's checks after
// a non-QA worker, the fingerprints of what the task wrote, the run archive
// and the final save. The stored record goes from "running" to "passed",
// "failed" or "interrupted"; "checking" lives only in memory.
//
// The worker packet (its prompt) is one JSON object:
//   task                   the task artifact's content
//   contracts              [{kind, id, content}] of every brief, design,
//                          spec and integration, in state order, without
//                          "prototype_html"
//   previous_attempt       {status, summary, checks: [{command, passed,
//                          output, log}]} when the task ran before
//   bootstrap_evidence     the bootstrap's check record
//   verification_evidence  a QA task's runner checks, all passed
//
// Errors (the team tool answers "team: " and the text), before anything
// changed:
//   "task is not ready; inspect gates, dependencies, errors and attempt limit"
//   "input <path> changed since approval; review and approve spec again"
//   "worker context exceeds beta budget; reduce contracts or release scope"
//   an artifact's Content failure, a FileHash failure
// and after the start, with the stored record left "running": a check log,
// fingerprint, archive or save failure.
//
// Results (the error flag unless "passed"): {id, status, attempts, output,
// checks}, the output cut to 2000 bytes and each check's output to 500
// bytes when it passed, 4000 when it failed. Outcomes of a run without a
// worker: the failed bootstrap's text,
//   "QA runner checks failed before independent review; see check evidence"
//   "QA context exceeds beta budget; refine contracts"
#ifndef VARNOC_DEVUVOVIDU_SCOPED_RUN_H_
#define VARNOC_DEVUVOVIDU_SCOPED_RUN_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/state.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

class Runtime;

// Size limits of the scoped run, in bytes; its packet has the worker's
// limit, kWorkerPacketBytes (worker_job.h).
inline constexpr size_t kPreviousSummaryBytes = 1000;
inline constexpr size_t kPreviousCheckBytes = 2200;
inline constexpr size_t kRunOutputBytes = 48000;
inline constexpr size_t kAnswerOutputBytes = 2000;
inline constexpr size_t kAnswerPassedCheckBytes = 500;
inline constexpr size_t kAnswerFailedCheckBytes = 4000;

// One contract of the packet.
struct PacketContract {
  std::string kind;
  std::string id;
  platform::Json content;  // without "prototype_html"
};

struct WorkerPacket {
  platform::Json task;
  std::vector<PacketContract> contracts;
  std::optional<Run> previous;  // the earlier record, when there is one
  std::optional<Check> bootstrap_evidence;
  std::optional<std::vector<Check>> verification_evidence;
};

// The run itself; Runtime::scopedRun is this function.
platform::Status scopedTaskRun(Runtime& runtime, const platform::Context& ctx, State& state,
                               std::string_view id, tools::Result* result);

// The packet's JSON text, members in the order above.
std::string EncodePacket(const WorkerPacket& packet);

// The run's answer to the coordinator.
tools::Result ScopedRunAnswer(std::string_view id, const Run& run);

// The text entries of a list member of a task's content; other entries, and
// a member that is not a list, give nothing.
std::vector<std::string> TaskTexts(const platform::Json& content, std::string_view key);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_SCOPED_RUN_H_
