// Verification: the configured check command, run after a turn that wrote
// files to see whether the workspace still checks out.
//
//   VerifyOutcome v = verify(ctx, workspace_root, runner.verify);
//   review.verification = {v.passed ? "passed" : "failed", v.output};
//
// The command runs as `/bin/bash -c COMMAND` (a pipeline is judged by its last
// command, as the shell does without options), exactly as
// configured (surrounding spaces included), in the workspace folder, with
// the shell tool's environment (tools::ShellEnvironment) and standard output
// and error combined; given a Confinement, inside it, in a sandbox of its
// own with the turn's shared sandbox held meanwhile
// (boundary::Confinement::RunApart): nothing a command of the turn left
// running can trace the check or answer for it. A run
// is limited to kVerifyTimeLimit (and the caller's own deadline); when the
// limit ends it, the whole process group is killed.
//
// Only one verification runs at a time on the whole machine: a run holds an
// exclusive lock on the file "ulmor-verify.lock" in the temporary folder,
// and a second run fails at once instead of waiting. The lock file is made
// when missing (mode 0600) and never removed.
//
// verify never fails; its texts are:
//   "another check is already running in this workspace: the lock is held"
//   "another check is already running in this workspace: open ...: ..."
//   "verification did not finish within 3m0s"
// and otherwise the trimmed output, at most its last kVerifyOutputBytes
// bytes after a leading "...".
#ifndef VARNOC_DESKTOP_INTERNAL_APP_VERIFY_H_
#define VARNOC_DESKTOP_INTERNAL_APP_VERIFY_H_

#include <chrono>
#include <functional>
#include <string>

#include "internal/boundary/confinement.h"
#include "platform/context.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/result.h"

namespace app {

inline constexpr std::chrono::seconds kVerifyTimeLimit{180};
inline constexpr size_t kVerifyOutputBytes = 4000;
inline constexpr char kVerifyLockName[] = "ulmor-verify.lock";

struct VerifyOutcome {
  bool passed = false;
  std::string output;
};

// Runs `command` in `workspace` (see above). A blank command passes with no
// output and runs nothing.
// `confinement` may be null (the command runs as a person approved it).
VerifyOutcome verify(const platform::Context& ctx, const std::string& workspace,
                     const std::string& command,
                     const boundary::Confinement* confinement = nullptr);

// As verify, with the time limit given (for tests).
VerifyOutcome verifyWithin(const platform::Context& ctx, const std::string& workspace,
                           const std::string& command, std::chrono::nanoseconds limit,
                           const boundary::Confinement* confinement = nullptr);

// Takes the machine-wide verification lock without waiting; the lock is
// released when the returned FileLock is released or destroyed. Fails with
// platform::ErrLockHeld() ("the lock is held") or the open error.
platform::Result<platform::FileLock> lockVerification();

// The child process of one run.
platform::ProcessSpec verificationProcess(const std::string& workspace, const std::string& command);

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_VERIFY_H_
