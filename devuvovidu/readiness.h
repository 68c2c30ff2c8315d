// The computation of the status read on a given state (status.h): indexes,
// gate hashes, readiness rules, ready tasks and the stage. Store::Status
// obtains the state and calls it.
#ifndef VARNOC_DEVUVOVIDU_READINESS_H_
#define VARNOC_DEVUVOVIDU_READINESS_H_

#include "devuvovidu/state.h"
#include "devuvovidu/status.h"

namespace devuvovidu {

class Store;

// The status read of `state` as given; reads the artifact files through
// `store` (and, in scoped mode, the project folder for write paths and
// "composer.json"). Never fails and never writes.
Status ComputeStatus(const Store& store, const State& state);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_READINESS_H_
