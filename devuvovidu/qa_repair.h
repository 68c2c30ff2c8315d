// QA repair: when an independent QA run recorded failing checks, the
// coordinator sends the implementation task back to work (the team tool's
// "repair"). The implementation run is reopened from the QA run's commit,
// so that the new regression tests come along, with the QA report as its
// brief, and one flexible wave runs it (wave.h).
//
//   platform::Result<tools::Result> r = repairFromQA(ctx, wave_services, "api", "api-qa");
//
// The checks and the reopening run as one operation under the team store's
// hold; the wave takes the hold again by itself. Every refusal comes before
// anything changes:
//   "repair requires an unchanged approved flexible plan"
//   "invalid repair target or worker budget exhausted"
//   "repair requires recorded QA findings and an existing approved
//    implementation task"
//   "QA repair budget reached; review findings before another attempt"
//   "QA repair requires an actual failed recorded check"
//   "QA source changed since findings were recorded"
//   "QA branch contains application changes; repair cannot reuse it"
// and the format errors of git_refs.h for the QA run's commit, branch and
// tree. Once the reopened run is stored, the wave's error is the answer and
// the run stays as stored.
#ifndef VARNOC_DEVUVOVIDU_QA_REPAIR_H_
#define VARNOC_DEVUVOVIDU_QA_REPAIR_H_

#include <cstdint>
#include <string_view>

#include "devuvovidu/store.h"
#include "devuvovidu/wave.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/result.h"

namespace devuvovidu {

inline constexpr std::string_view kQARepairBrief =
    "Repair only defects exposed by QA within this task's existing approved outcomes. Preserve "
    "and pass the QA regression tests; do not weaken existing tests or change requirements. QA "
    "report: ";

// The checks and the reopened implementation run, under one hold.
platform::Status reopenForRepair(Store& store, int64_t workers_used, std::string_view id,
                                 std::string_view qa_id);

// reopenForRepair, then a wave of the implementation task alone.
platform::Result<tools::Result> repairFromQA(const platform::Context& ctx,
                                             const waveServices& services, std::string_view id,
                                             std::string_view qa_id);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_QA_REPAIR_H_
