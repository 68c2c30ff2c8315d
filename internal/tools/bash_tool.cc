/*
 * Turns a JSON argument object into one shell process and the outcome into text for the model.
 * Execute and ExecuteApart both lead to Run, which decodes the arguments, settles whether the call
 * is confined, asks for approval where the boundary wants it, starts the process and builds the
 * text from the bounded output and a status line. Those checks come first, so a call turned away
 * by them has started nothing. Run reads the configured members anew for each call, so the With
 * methods affect the calls made after them.
 */
#include "internal/tools/bash_tool.h"

#include <fmt/format.h>

#include "internal/audit/approval.h"
#include "internal/audit/review.h"
#include "internal/tools/args.h"
#include "internal/tools/bound.h"
#include "internal/tools/schema.h"
#include "platform/process.h"
#include "platform/text.h"

namespace tools {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{60'000};
constexpr std::chrono::milliseconds kMaxTimeout{600'000};
// Output kept around the middle that is cut out anyway: more than the bounds
// need, so that bounding the kept bytes gives the same head and tail.
constexpr size_t kKeepOutput = 256 * 1024;

// 128 + SIGPIPE: with pipefail, `producer | head` ends so whenever head stops
// reading first. The status stays a failure, but the model is told why, so
// that it does not take one of the commonest commands for a broken one.
constexpr int64_t kBrokenPipeStatus = 141;
constexpr std::string_view kBrokenPipeNote =
    "Status 141: a later stage stopped reading, so an earlier one was ended by SIGPIPE; the "
    "output above is what was produced.";

}  // namespace

std::vector<std::string> ShellEnvironment() {
  std::vector<std::string> env;
  for (std::string& entry : platform::CurrentEnvironment()) {
    // An entry without '=' is taken whole as the name, because substr accepts npos as a length.
    // The view points into `entry` and must not be used after the move below.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == kApiKeyVariable) continue;
    env.push_back(std::move(entry));
  }
  return env;
}

BashTool::BashTool(Workspace ws)
    : ws_(std::move(ws)), shell_(kDefaultShell), timeout_(kDefaultTimeout) {}

BashTool& BashTool::WithEnvironment(std::vector<std::string> env) {
  environment_ = std::move(env);
  return *this;
}

BashTool& BashTool::WithShell(std::string program) {
  shell_ = std::move(program);
  return *this;
}

BashTool& BashTool::WithConfinement(std::shared_ptr<boundary::Confinement> confinement) {
  confinement_ = std::move(confinement);
  return *this;
}

std::vector<std::string> BashTool::Environment() const {
  // Tests whether an environment was set, not whether it is empty: an empty list is a valid
  // choice. Without one, the program's environment is read again for each command.
  return environment_.has_value() ? *environment_ : ShellEnvironment();
}

// With a fallback of 60000, 0 and -5 give 60000, 5000 gives 5000 and 700000 gives 600000. The last
// line caps the fallback as well.
std::chrono::milliseconds BashTool::TimeLimit(int64_t timeout_ms,
                                              std::chrono::milliseconds fallback) {
  std::chrono::milliseconds limit = fallback;
  if (timeout_ms > 0) {
    limit = timeout_ms > kMaxTimeout.count() ? kMaxTimeout : std::chrono::milliseconds(timeout_ms);
  }
  return std::min(limit, kMaxTimeout);
}

Definition BashTool::GetDefinition() const {
  return Definition{
      "bash",
      "Run a shell command in the workspace root. Returns the combined output and the exit code. "
      "Pipelines fail when any stage fails. Long output is truncated from the middle; a failing "
      "command is reported as a result, not as an error.",
      ObjectSchema({{"command", "string", "The command to run.", true},
                    {"reason", "string",
                     "Explain why this exact command is needed for the user request. This is not "
                     "user authorization."},
                    {"timeout_ms", "integer", "Optional timeout in milliseconds."}}),
      false, false};
}

platform::Result<Result> BashTool::Execute(const platform::Context& ctx,
                                           std::string_view arguments) {
  return Run(ctx, arguments, false);
}

platform::Result<Result> BashTool::ExecuteApart(const platform::Context& ctx,
                                                std::string_view arguments) {
  return Run(ctx, arguments, true);
}

platform::Result<Result> BashTool::Run(const platform::Context& ctx, std::string_view arguments,
                                       bool apart) {
  std::string command;
  int64_t timeout_ms = 0;
  // "reason" is not decoded, as it has no effect on the run; it stays in the raw arguments, which
  // are handed to the approval question below.
  platform::Status decoded =
      DecodeArgs(arguments, {{"command", &command}, {"timeout_ms", &timeout_ms}});
  if (!decoded.ok()) return Error(BadArguments("bash", decoded.error().text()));
  if (platform::TrimSpace(command).empty()) return Error("bash: a command is required.");
  // A person's approval is carried by the context, so the same tool can run one call confined and
  // the next outside.
  const bool confined = confinement_ != nullptr && !ctx.PersonApproved();
  if (confined && !boundary::CommandsConfinable()) {
    return Error("bash: " + std::string(boundary::kUnconfinableCommand) + ".");
  }

  if (confined) {
    // What the boundary cannot check any more is put to a person.
    if (std::string why = confinement_->AskReason(); !why.empty()) {
      return audit::ApprovalRequiredError(audit::ApprovalQuestion(arguments, ws_.Root()) + "\n\n" +
                                          why);
    }
  }

  const std::chrono::milliseconds limit = TimeLimit(timeout_ms, timeout_);
  // A confined command's sandbox keeps its limit, so that the time the
  // sandbox is held for a command a person approved does not count.
  auto [call_ctx, cancel] =
      confined ? platform::Context::WithCancel(ctx) : platform::Context::WithTimeout(ctx, limit);

  platform::ProcessSpec spec;
  spec.program = shell_;
  spec.args = {"-o", "pipefail", "-c", command};
  spec.dir = ws_.Root();
  spec.env = Environment();
  spec.keep_head = kKeepOutput;
  spec.keep_tail = kKeepOutput;
  // `apart` matters only for a confined call. An approved call still goes through the confinement
  // when there is one, and a plain process is started only without one.
  platform::Result<platform::ProcessOutcome> run =
      confined                  ? (apart ? confinement_->RunApart(call_ctx, spec, limit)
                                         : confinement_->Run(call_ctx, spec, limit))
      : confinement_ != nullptr ? confinement_->RunOutside(call_ctx, spec)
                                : platform::RunProcess(call_ctx, spec);
  // A confined call gets no deadline on its context here, so its limit shows in the outcome's
  // flag; for the others the context's error tells it. Both are read before cancel() changes the
  // context's state.
  const bool timed_out =
      call_ctx.Err().Is(platform::ErrDeadlineExceeded()) || (run.ok() && run->timed_out);
  cancel();
  if (!run.ok()) return Error("bash: could not run the command: " + run.error().text());

  int64_t exit_code = run->exit_code;
  std::string status;
  // Tested before the timeout, so a command that finished with 0 just as the limit passed still
  // counts as a success.
  if (exit_code == 0 && !run->killed) {
    status = "Command exited 0.";
  } else if (timed_out) {
    // Overrides whatever code the ended process left, so that a timeout is an error result even if
    // that code was 0.
    exit_code = -1;
    status = fmt::format("Command timed out after {}.", platform::FormatDuration(limit));
  } else {
    // Killed because the call was cancelled: reported as exit code 1.
    if (run->killed) exit_code = 1;
    status = fmt::format("Command exited {}.", exit_code);
    if (exit_code == kBrokenPipeStatus) {
      status += '\n';
      status += kBrokenPipeNote;
    }
  }

  BoundedText bounded = BoundText(run->output, kOutputHead, kOutputTail);
  // Bytes dropped while the process ran never reached BoundText and have to be added to its count.
  // For 600000 bytes of output, 524288 are kept and 75712 are added here.
  if (run->dropped > 0) {
    bounded.omitted.count += static_cast<int64_t>(run->dropped);
  }
  // Output of nothing but white space is replaced, so that the model does not take a blank text
  // for a lost result.
  std::string text = platform::TrimSpace(bounded.text).empty() ? "(no output)" : bounded.text;
  text = JoinNotice(std::move(text), bounded.omitted);
  text += "\n\n";
  text += status;

  Result r = Text(std::move(text));
  r.omitted = bounded.omitted;
  // Uses the adjusted code, so timed-out (-1) and cancelled (1) commands are errors too.
  r.is_error = exit_code != 0;
  return r;
}

}  // namespace tools
