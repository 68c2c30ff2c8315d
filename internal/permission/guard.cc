/*
 * Permit settles whether a tool call may run, asking in turn the session's remembered answers, the
 * policy, the command reviewer and finally the person behind the prompter; the first to settle it
 * ends the search. An allowed call yields an empty string, and a cancelled context or failed
 * prompt yields an error. The policy, prompter, remembered scopes and log share mu_, which is held
 * only for short copies and updates, never while the policy, reviewer or prompter runs.
 */
#include "internal/permission/guard.h"

#include <utility>

#include "internal/audit/credentials.h"
#include "internal/audit/review.h"
#include "internal/audit/shell_audit.h"

namespace permission {
namespace {

constexpr std::string_view kApprovedEarlier = "approved earlier in this session";
constexpr std::string_view kDeclinedEarlier = "declined earlier in this session";
constexpr std::string_view kReviewerStopped =
    "Varnoc AI command auditor stopped for explicit user approval";
constexpr std::string_view kReviewerApproved =
    "Varnoc AI command auditor approved: effects and scope match the user request";
constexpr std::string_view kReviewerUnsure =
    "Varnoc AI command auditor needs confirmation: authorization, scope, or effects are uncertain";
constexpr std::string_view kNoChannel = "no approval channel is available";

}  // namespace

// The reason is set after "because" and before a full stop, so it must be a clause without closing
// punctuation, such as "the user declined this call".
std::string Denial(std::string_view tool, std::string_view reason) {
  return "Permission denied: " + std::string(tool) + " was not run because " + std::string(reason) +
         ". Do not retry it; continue with what you can do, or explain what you need.";
}

Guard::Guard(Policy policy, std::shared_ptr<Prompter> prompter)
    : policy_(std::move(policy)), prompter_(std::move(prompter)) {}

std::shared_ptr<Guard> New(Policy policy, std::shared_ptr<Prompter> prompter) {
  return std::make_shared<Guard>(std::move(policy), std::move(prompter));
}

platform::Result<std::string> Guard::Permit(const platform::Context& ctx, std::string_view tool,
                                            std::string_view arguments, bool read_only,
                                            const audit::Transcript* transcript) {
  audit::FreshApproval fresh = audit::RequiresFreshApproval(tool, arguments);
  // Remembered answers are keyed by this scope, not by the raw arguments, so one answer covers
  // every call that maps to the same scope.
  std::string scope = audit::ApprovalScope(tool, arguments);
  bool holds_credentials = !audit::FindCredentials(tool, arguments).empty();
  Request request;
  request.tool = std::string(tool);
  request.arguments = std::string(arguments);
  request.one_time_only = fresh.required;
  request.risk_reason = fresh.reason;
  request.read_only = read_only;
  // The request holds the bare pointer, so the transcript must stay alive until the prompter has
  // answered.
  request.transcript = transcript;

  Policy policy;
  std::shared_ptr<Prompter> prompter;
  bool remembered_always = false;
  bool remembered_never = false;
  {
    // One consistent snapshot serves the whole call: a SetPolicy or SetPrompter made meanwhile
    // applies from the next call on, and the copied shared_ptr keeps a replaced prompter alive
    // while it is asking. The lock must end with this block, because Record takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(mu_);
    policy = policy_;
    prompter = prompter_;
    remembered_always = always_.count(scope) > 0;
    remembered_never = never_.count(scope) > 0;
  }

  bool bash = tool == "bash";
  if (!policy.plan_mode) {
    // With the audit deciding shell commands, each one is judged afresh; and
    // a call that would send a credential is never allowed from memory.
    bool audited_shell =
        policy.auto_mode && (policy.project_command || policy.command_reviewer) && bash;
    if (remembered_always && !request.one_time_only && !audited_shell && !holds_credentials) {
      Record(Effect::kAllow, std::string(kApprovedEarlier));
      ctx.MarkPersonApproved();
      return std::string();
    }
    // The exceptions above limit remembered approvals only; a remembered refusal also holds for
    // one-time, audited and credential-bearing calls.
    if (remembered_never) {
      Record(Effect::kDeny, std::string(kDeclinedEarlier));
      return Denial(tool, "you declined it earlier in this session");
    }
  }

  Ruling ruling = policy.Decide(request);

  // The reviewer sees only bash calls the policy left open; an outright allow or deny from the
  // policy stands.
  if (ruling.effect == Effect::kAsk && policy.auto_mode && !policy.plan_mode && bash &&
      policy.command_reviewer) {
    audit::ReviewResult review = policy.command_reviewer(ctx, arguments, transcript);
    if (review.decision == "stop") {
      // Cancellation is tested first, so a review cut short by it is returned as an error and not
      // logged as a refusal.
      if (ctx.Done()) return ctx.Err();
      Record(Effect::kDeny, std::string(kReviewerStopped));
      return audit::RequireApproval(arguments, review.reviewed_workspace);
    }
    if (review.Allows()) {
      ruling = {Effect::kAllow, std::string(kReviewerApproved)};
    } else {
      ruling.reason = std::string(kReviewerUnsure);
    }
    // If the reviewer was unsure, the person is asked next; this flag keeps that answer out of the
    // remembered sets, and the reviewer's reason goes along with the question.
    request.one_time_only = true;
    request.risk_reason = ruling.reason;
  }

  if (ctx.Done()) return ctx.Err();

  switch (ruling.effect) {
    case Effect::kDeny: {
      std::string reason = ruling.reason.empty() ? "policy refused this tool call" : ruling.reason;
      Record(Effect::kDeny, reason);
      return Denial(tool, reason);
    }
    case Effect::kAllow:
      // The context is not marked as approved by a person here, since a policy or reviewer made
      // the choice.
      Record(Effect::kAllow, ruling.reason);
      return std::string();
    case Effect::kAsk:
      break;
  }

  // With nobody to ask, an open question becomes a refusal.
  if (!prompter) {
    Record(Effect::kDeny, std::string(kNoChannel));
    return Denial(tool, kNoChannel);
  }
  platform::Result<PromptAnswer> answer = prompter->Ask(ctx, request);
  // A failed prompt is neither logged nor remembered, so the next such call can ask again.
  if (!answer.ok()) return answer.error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (answer->remember && !request.one_time_only) {
      (answer->granted ? always_ : never_).insert(scope);
    }
  }
  // Logged as kAsk whatever the answer, with the outcome in the last argument.
  Record(Effect::kAsk, "", true, answer->granted);
  if (answer->granted) {
    ctx.MarkPersonApproved();
    return std::string();
  }
  return Denial(tool, "the user declined this call");
}

std::vector<Outcome> Guard::Decisions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<std::string> Guard::ApprovedTools() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> tools;
  // A scope is cut at its first colon, so "bash:x" gives "bash"; one without a colon is kept
  // whole. The set merges repeated tools and sorts them.
  for (const std::string& scope : always_) tools.insert(scope.substr(0, scope.find(':')));
  return std::vector<std::string>(tools.begin(), tools.end());
}

void Guard::SetPolicy(Policy policy) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_ = std::move(policy);
}

void Guard::SetPrompter(std::shared_ptr<Prompter> prompter) {
  std::lock_guard<std::mutex> lock(mu_);
  prompter_ = std::move(prompter);
}

Policy Guard::CurrentPolicy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return policy_;
}

// Takes mu_ itself, so callers must not hold it.
void Guard::Record(Effect effect, std::string reason, bool asked, bool granted) {
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back({effect, std::move(reason), asked, granted});
}

}  // namespace permission
