// The flexible wave, the budget-stop diagnosis and the QA repair of a
// Runtime (runtime.h): each fills the services of its operation (wave.h,
// diagnosis.h, qa_repair.h) from the turn's runtime.
#include <memory>

#include "devuvovidu/diagnosis.h"
#include "devuvovidu/qa_repair.h"
#include "devuvovidu/role_guards.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/wave.h"
#include "devuvovidu/worker_job.h"

namespace devuvovidu {
namespace {

waveServices WaveServicesOf(Runtime& rt) {
  waveServices s;
  s.store = rt.store;
  s.workers_used = &rt.workers_used;
  s.execute = [&rt](const platform::Context& ctx, const flexibleJob& job, Run run) {
    return executeFlexibleJob(ctx, rt, job, std::move(run));
  };
  s.recover = [&rt](const platform::Context& ctx, std::string_view id) {
    return rt.recoverBudgetTask(ctx, id);
  };
  return s;
}

}  // namespace

platform::Result<tools::Result> Runtime::runFlexibleWave(const platform::Context& ctx,
                                                         const std::vector<std::string>& ids) {
  return devuvovidu::runFlexibleWave(ctx, WaveServicesOf(*this), ids);
}

platform::Result<tools::Result> Runtime::repairFromQA(const platform::Context& ctx,
                                                      std::string_view id, std::string_view qa_id) {
  return devuvovidu::repairFromQA(ctx, WaveServicesOf(*this), id, qa_id);
}

platform::Status Runtime::recoverBudgetTask(const platform::Context& ctx, std::string_view id) {
  RuntimeGuard base(this, RuntimeGuard::For::kWorkers);
  diagnosisServices d;
  d.store = store;
  d.recovery_used = &recovery_used;
  d.provider = provider;
  d.assembly = assembly;
  // Without a guard to ask, what needs a person is refused, not allowed.
  d.base_guard = base.target() != nullptr ? &base : nullptr;
  d.on_usage = on_usage;
  d.on_tool = on_tool;
  d.progress_mu = &progress_mu;
  d.app_address = app_address;
  d.project_settings = project_settings;
  return devuvovidu::recoverBudgetTask(ctx, d, id);
}

}  // namespace devuvovidu
