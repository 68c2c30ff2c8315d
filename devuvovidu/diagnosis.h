// The budget-stop diagnosis: before a wave runs a task whose last run
// stopped at its step budget, a short agent acting for the coordinator
// inspects the preserved work tree (read, glob, grep and verify; 4 steps,
// tool results of 6000 bytes, one retry) and returns a recovery plan:
// "continue" with next steps for the next worker attempt, or "blocked",
// which hands the task back to the coordinator and the user. The plan is
// recorded in the run and in a file of its own (recovery.h).
//
//   diagnosisServices d{.store = store, .recovery_used = &rt.recovery_used,
//                       .provider = provider, .assembly = rt.assembly, ...};
//   platform::Status s = recoverBudgetTask(ctx, d, "api");
//
// The whole diagnosis, model calls included, runs on the caller's task
// under one hold of the team store. The diagnosis budget counts per turn:
// three diagnoses, never given back.
//
// Errors:
//   "task <id> has exhausted its approved attempts or is no longer ready"
//   "preserved worker workspace is unavailable"
//   "execution workspace is unavailable"
//   "worker source changed after coordinator review; review the preserved
//    branch before retrying"
//   "coordinator needs attention for <id>: <summary>"
//   "coordinator recovery budget reached (three diagnostic passes per batch)"
//   "recovery context exceeds budget; refine the task before continuing"
//   the context's error (a cancelled diagnosis records nothing), and the
//   store's, listing, workspace and record errors
#ifndef VARNOC_DEVUVOVIDU_DIAGNOSIS_H_
#define VARNOC_DEVUVOVIDU_DIAGNOSIS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "devuvovidu/store.h"
#include "internal/agent/guard.h"
#include "internal/assemble/config.h"
#include "internal/boundary/reachable.h"
#include "internal/llm/provider.h"
#include "internal/llm/usage.h"
#include "internal/session/message.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/result.h"

namespace devuvovidu {

inline constexpr int64_t kDiagnosisBudget = 3;
inline constexpr int kDiagnosisSteps = 4;
inline constexpr int64_t kDiagnosisToolResultBytes = 6000;
inline constexpr size_t kDiagnosisPacketBytes = 64000;

// The notice the diagnosis log gains before its third model call.
inline constexpr std::string_view kDiagnosisNotice =
    "Two diagnostic calls remain, including this call. Return the recovery JSON now if the "
    "evidence supports concrete worker next steps; leave further implementation debugging to "
    "the worker. Reserve the last call for the final diagnosis.";

// What a diagnosis takes of the turn. Pointers are not owned.
struct diagnosisServices {
  std::shared_ptr<Store> store;        // required
  int64_t* recovery_used = nullptr;    // the turn's diagnosis count; required
  llm::Provider* provider = nullptr;   // required
  assemble::Config assembly;           // the turn's settings, model included
  agent::Guard* base_guard = nullptr;  // asks the user; null refuses
  std::function<void(const llm::Usage&)> on_usage;
  std::function<void(const session::Block& call, const tools::Result& result)> on_tool;
  std::mutex* progress_mu = nullptr;         // held around on_usage and on_tool
  std::chrono::milliseconds retry_delay{0};  // 0: the agent's default
  std::string app_address;                   // the running app (workerConfinement)
  // The project's committed package-manager settings (workerConfinement).
  boundary::ProjectSettingsSource project_settings;
};

platform::Status recoverBudgetTask(const platform::Context& ctx, const diagnosisServices& services,
                                   std::string_view id);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_DIAGNOSIS_H_
