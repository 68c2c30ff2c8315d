// The default approved execution of a team-execute turn.
#include "desktop/internal/app/team_run.h"

namespace app {

ApprovedRun runApproved(const platform::Context& ctx, devuvovidu::Runtime& runtime) {
  return runtime.RunApproved(ctx);
}

}  // namespace app
