#include "desktop/internal/app/verify.h"

#include <fmt/format.h>

#include "internal/tools/bash_tool.h"
#include "platform/files.h"
#include "platform/text.h"

namespace app {

namespace {

// The output is trimmed before its tail is cut, so keep more than the tail
// itself: trailing blank output must not push the text out of the window.
constexpr size_t kKeptTailBytes = 1024 * 1024;

std::string TrimmedTail(const platform::ProcessOutcome& run) {
  std::string trimmed(platform::TrimSpace(run.output));
  if (run.dropped == 0 && trimmed.size() <= kVerifyOutputBytes) return trimmed;
  return "..." + trimmed.substr(trimmed.size() - std::min(trimmed.size(), kVerifyOutputBytes));
}

}  // namespace

platform::ProcessSpec verificationProcess(const std::string& workspace,
                                          const std::string& command) {
  platform::ProcessSpec spec;
  spec.program = std::string(tools::kDefaultShell);
  // Plain "bash -c": a check such as "make test | tail -1" or "grep -q x f |
  // head -1" is judged by its last command, as the shell runs it anywhere.
  spec.args = {"-c", command};
  spec.dir = workspace;
  spec.env = tools::ShellEnvironment();
  spec.keep_tail = kKeptTailBytes;
  return spec;
}

platform::Result<platform::FileLock> lockVerification() {
  return platform::TryLockFile(platform::JoinPath(platform::TempDir(), kVerifyLockName));
}

VerifyOutcome verify(const platform::Context& ctx, const std::string& workspace,
                     const std::string& command, const boundary::Confinement* confinement) {
  return verifyWithin(ctx, workspace, command, kVerifyTimeLimit, confinement);
}

VerifyOutcome verifyWithin(const platform::Context& ctx, const std::string& workspace,
                           const std::string& command, std::chrono::nanoseconds limit,
                           const boundary::Confinement* confinement) {
  if (platform::TrimSpace(command).empty()) return {true, ""};

  platform::Result<platform::FileLock> lock = lockVerification();
  if (!lock.ok()) {
    return {false, "another check is already running in this workspace: " + lock.error().text()};
  }

  // A confined check's own sandbox keeps the limit, so that the time it is
  // held for a command a person approved does not count.
  auto [run_ctx, cancel] = confinement != nullptr ? platform::Context::WithCancel(ctx)
                                                  : platform::Context::WithTimeout(ctx, limit);
  platform::Result<platform::ProcessOutcome> run =
      confinement != nullptr
          ? confinement->RunApart(run_ctx, verificationProcess(workspace, command), limit)
          : platform::RunProcess(run_ctx, verificationProcess(workspace, command));
  VerifyOutcome outcome;
  // A command that ended by itself just as the deadline passed still counts.
  const bool timed_out =
      (run_ctx.Err().Is(platform::ErrDeadlineExceeded()) && (!run.ok() || run->killed)) ||
      (run.ok() && run->timed_out);
  if (timed_out) {
    outcome.output =
        fmt::format("verification did not finish within {}", platform::FormatDuration(limit));
  } else if (run.ok()) {
    outcome.passed = !run->killed && run->exit_code == 0;
    outcome.output = TrimmedTail(*run);
  }
  cancel();
  lock->Release();
  return outcome;
}

}  // namespace app
