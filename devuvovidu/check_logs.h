// Evidence of verification: every command that a worker, a diagnosis or the
// scoped runner executes leaves its full output in a log of the team folder,
// and every finished run leaves an archived copy of its record. Both are
// written once and never rewritten.
//
//   .quarnel/team/checks/<name>-<attempt>-<number>.log   raw output, cut at
//       200000 bytes plus the truncation note
//   .quarnel/team/runs/<task id>-<run id>.json           the Run record,
//       indented by two spaces, no trailing newline
//
// The writers are Store::recordCheck and Store::archiveRun (store.h).
#ifndef VARNOC_DEVUVOVIDU_CHECK_LOGS_H_
#define VARNOC_DEVUVOVIDU_CHECK_LOGS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace devuvovidu {

// What a check log keeps of the output.
inline constexpr size_t kCheckLogBytes = 200000;
// What a Check's output keeps.
inline constexpr size_t kCheckOutputBytes = 8000;

// The compact output of a check. A phpunit JSON report at the start of the
// output ({"tool": "phpunit", ...}) is re-encoded compact with each failure
// message cut at its stack trace and, beyond 1200 bytes, shortened to its
// first 500 and last 650 bytes; whatever follows the report is dropped. Any
// other output is kept as it is. Either way at most 8000 bytes plus the
// truncation note.
std::string compactCheckOutput(std::string_view output);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_CHECK_LOGS_H_
