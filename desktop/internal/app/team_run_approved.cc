// The default approved execution of a team-execute turn.
#include "desktop/internal/app/team_run.h"

namespace app {

ApprovedRun runApproved(const platform::Context& ctx, devuvovidu::Runtime& runtime) {
  (void)ctx;
  (void)runtime;
  return {"", 0, platform::Error::New("approved team execution is not available in this build")};
}

}  // namespace app
