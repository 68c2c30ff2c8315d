// Guard: the permission guard that decides, for every tool call a model
// makes, whether it runs, is refused, or waits for the user's answer.
//
// A decision rests on, in order: the answers the user gave earlier with the
// remember flag (per approval scope, see audit::ApprovalScope), the policy's
// decision table, an optional command reviewer for shell commands, and, when
// the outcome is "ask", the user's answer through the Prompter. Every decision
// is logged. A refusal reaches the model as a sentence that tells it not to
// retry. A call the user allowed, now or earlier with the remember flag,
// gets the context's approval mark (platform::Context::MarkPersonApproved);
// one the policy allowed does not, so its command runs confined.
//
// One guard may be used from several threads at once. Its lock is held only
// to copy the policy, read or store the memories and append to the log, never
// while the reviewer or the prompter runs; so two calls of one scope in
// flight together may both ask the user.
#ifndef VARNOC_INTERNAL_PERMISSION_GUARD_H_
#define VARNOC_INTERNAL_PERMISSION_GUARD_H_

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/guard.h"
#include "internal/permission/policy.h"
#include "platform/result.h"

namespace permission {

// The user's answer to one question.
struct PromptAnswer {
  bool granted = false;
  bool remember = false;  // apply the answer to later calls of the same scope
};

// Puts a question to the user and waits for the answer.
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual platform::Result<PromptAnswer> Ask(const platform::Context& ctx,
                                             const Request& request) = 0;
};

// One logged decision.
struct Outcome {
  Effect effect;
  std::string reason;    // may be empty
  bool asked = false;    // the user was asked
  bool granted = false;  // the user said yes
};

// "Permission denied: <tool> was not run because <reason>. Do not retry it;
// continue with what you can do, or explain what you need."
std::string Denial(std::string_view tool, std::string_view reason);

class Guard : public agent::Guard {
 public:
  // A guard with empty memories and log; `prompter` may be null.
  Guard(Policy policy, std::shared_ptr<Prompter> prompter);

  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Returns an empty text when the call may run, a denial text when it may
  // not, or an error: the context's when the turn is cancelled, the
  // prompter's, or an approval error of package audit when the command
  // reviewer stops for the user's explicit approval.
  platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                       std::string_view arguments, bool read_only,
                                       const audit::Transcript* transcript) override;

  // A copy of the log in decision order.
  std::vector<Outcome> Decisions() const;
  // The distinct tool names with a remembered "always", sorted.
  std::vector<std::string> ApprovedTools() const;

  void SetPolicy(Policy policy);
  void SetPrompter(std::shared_ptr<Prompter> prompter);
  Policy CurrentPolicy() const;

 private:
  void Record(Effect effect, std::string reason, bool asked = false, bool granted = false);

  mutable std::mutex mu_;
  Policy policy_;
  std::shared_ptr<Prompter> prompter_;
  std::set<std::string> always_;  // scopes the user allowed and asked to remember
  std::set<std::string> never_;   // scopes the user refused and asked to remember
  std::vector<Outcome> log_;
};

// A new guard, shared by a turn's agent, its sub-agents and the team runtime.
std::shared_ptr<Guard> New(Policy policy, std::shared_ptr<Prompter> prompter);

}  // namespace permission

#endif  // VARNOC_INTERNAL_PERMISSION_GUARD_H_
