// The preparation of a flexible wave under its hold (wave.h), shared by the
// files of the wave.
#ifndef VARNOC_DEVUVOVIDU_WAVE_INTERNAL_H_
#define VARNOC_DEVUVOVIDU_WAVE_INTERNAL_H_

#include <map>
#include <string>
#include <vector>

#include "devuvovidu/state.h"
#include "devuvovidu/status.h"
#include "devuvovidu/store.h"
#include "devuvovidu/wave.h"
#include "devuvovidu/worker_job.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

// The jobs of a wave, ready to start: their runs are in the state, which
// is persisted.
struct preparedWave {
  std::string tree;      // the integration work tree, absolute
  std::string snapshot;  // the snapshot repository's folder, absolute
  std::vector<flexibleJob> jobs;
  std::vector<Run> runs;  // the new run of each job
  std::vector<bool> qa;   // the job is an independent QA task
};

// On the held state: the integration tree, the preserve commits of trees
// earlier attempts left uncommitted, the context, one work tree, run and
// packet per task, the raised worker count and the persisted state. The new
// runs enter the state only once every job is ready: a failure (or a Stop)
// before that leaves each task's stored run, and its attempts, as they were
// apart from the preserve commits.
platform::Result<preparedWave> prepareWave(const platform::Context& ctx, const waveServices& s,
                                           State& state, const std::vector<std::string>& ids);

// A Check, and a list of worker actions, as JSON values in their record form.
platform::Json CheckJson(const Check& check);
platform::Json ActionsJson(const std::vector<WorkerAction>& actions);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_WAVE_INTERNAL_H_
