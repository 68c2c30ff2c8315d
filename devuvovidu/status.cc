/*
 * Computes the status from a state the caller passes, used as it is, or else from the stored one,
 * where the age of the .lock file decides whether its runs still count as live.
 */
#include <sys/stat.h>

#include <cerrno>

#include "devuvovidu/readiness.h"
#include "devuvovidu/store.h"
#include "platform/files.h"

namespace devuvovidu {

using Clock = std::chrono::system_clock;

platform::Result<devuvovidu::Status> Store::Status(const State* given) const {
  if (given != nullptr) {
    devuvovidu::Status status = ComputeStatus(*this, *given);
    status.apply_notice = ApplyNotice(*given);
    return status;
  }
  platform::Result<State> state = Load();
  if (!state.ok()) return state.error();
  platform::Result<std::string> lease = Path(".lock");
  if (!lease.ok()) return lease.error();
  bool live = false;
  struct stat st;
  if (::stat(lease->c_str(), &st) == 0) {
    auto since_epoch =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    Clock::time_point touched(std::chrono::duration_cast<Clock::duration>(since_epoch));
    // A modification time ahead of the clock gives a negative age, which counts as live.
    live = Now() - touched < kLeaseStaleAfter;
  } else if (errno != ENOENT) {
    return platform::PathError("stat", *lease, errno);
  }
  // Reached with `live` false when the lock is absent or stale; must precede ComputeStatus, which
  // reads the marked state.
  if (!live) MarkInterrupted(*state);
  devuvovidu::Status status = ComputeStatus(*this, *state);
  status.apply_notice = ApplyNotice(*state);
  return status;
}

}  // namespace devuvovidu
