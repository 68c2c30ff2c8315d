// The permission policy: requests, effects and the decision table.
#ifndef VARNOC_INTERNAL_PERMISSION_POLICY_H_
#define VARNOC_INTERNAL_PERMISSION_POLICY_H_

#include <functional>
#include <string>
#include <string_view>

#include "internal/audit/review.h"
#include "internal/audit/transcript.h"
#include "platform/context.h"

namespace permission {

enum class Effect { kAllow, kDeny, kAsk };

// "allow", "deny" or "ask".
std::string_view EffectName(Effect effect);

// One permission question.
struct Request {
  std::string tool;
  std::string arguments;                          // raw JSON, as the model sent it
  bool one_time_only = false;                     // the answer may not be remembered
  std::string risk_reason;                        // why a fresh approval is needed; may be empty
  bool read_only = false;                         // the tool's read-only flag
  const audit::Transcript* transcript = nullptr;  // may be null; valid during the call only

  // The arguments trimmed; empty when that is empty or "{}"; otherwise with
  // white space runs collapsed to one space and cut to 160 characters
  // followed by "...".
  std::string ArgumentsPreview() const;
  // The tool name, then a space and the preview when there is one.
  std::string Summary() const;
};

// Reviews a shell command that would otherwise be put to the user.
using CommandReviewer = std::function<audit::ReviewResult(
    const platform::Context& ctx, std::string_view arguments, const audit::Transcript* transcript)>;

// True when the shell command is an accepted command of the project.
using ProjectCommandCheck = std::function<bool(std::string_view command)>;

// What the table decides, and why.
struct Ruling {
  Effect effect;
  std::string reason;
};

struct Policy {
  bool plan_mode = false;               // the turn may not change anything
  bool auto_mode = false;               // the audit decides instead of asking for every call
  CommandReviewer command_reviewer;     // optional
  ProjectCommandCheck project_command;  // optional

  // The decision table: read-only calls run; plan mode refuses the rest;
  // without auto mode every other call is asked about; in auto mode the
  // audit's verdict and the project-command check decide.
  Ruling Decide(const Request& request) const;
  // The effect of Decide alone.
  Effect EffectFor(const Request& request) const { return Decide(request).effect; }
};

}  // namespace permission

#endif  // VARNOC_INTERNAL_PERMISSION_POLICY_H_
