/*
 * Builds two coordinator prompts, each a fixed text followed by a line feed and the caller's text,
 * and recognises such a text again later. Building and recognising read the same constants, so an
 * edit to the wording reaches both at once; a text built with the former wording then reads as
 * kNone.
 */
#include "devuvovidu/review_prompts.h"

namespace devuvovidu {
namespace {

// Adjacent literals join without a separator, so each piece carries its own trailing space. The
// last one stops at the colon because WithText adds the line feed.
constexpr std::string_view kDirectionReview =
    "Process the new user direction received during approved Team execution as a normal "
    "coordinator request, not a task failure. Inspect team status and preserve completed "
    "work, checkpoints, budgets, and existing approvals. Scheduling preferences such as "
    "parallel execution do not by themselves change scope or invalidate approval: use the "
    "approved dependencies and ready task waves. Continue approved work with team run when "
    "appropriate. If the request changes outcomes or approved decisions, revise only affected "
    "artifacts and wait for the normal client approval gate. Never invent approval, bypass "
    "dependencies, or dispatch work the user asked to stop. Explain your decision briefly. "
    "User direction:";

constexpr std::string_view kExecutionReview =
    "Review this recorded Team execution failure as the engineering orchestrator. Inspect "
    "team status and the affected task evidence. Keep completed work and current approvals. "
    "For QA findings with actual failing checks, use team repair with id set to the existing "
    "approved implementation task that owns the defect and qa_id set to the failed QA task. "
    "This runs a separate repair worker from the preserved QA branch, retaining regression "
    "tests; then use team run on the QA task for fresh independent verification. Repairs must "
    "stay within existing approved outcomes and must not weaken tests. Respect the "
    "eight-worker batch budget and three repair-round limit. Never claim a failing check "
    "passed. For source tampering, exhausted budgets, missing credentials, or genuine scope "
    "changes, explain the evidence and request only the decision actually needed. Do not dump "
    "raw wave JSON or ask to reapprove an unchanged spec merely because QA found a defect. "
    "Recorded failure:";

std::string WithText(std::string_view prompt, std::string_view text) {
  std::string out;
  // The 1 is the line feed; with the exact size reserved, the three appends need no further
  // allocation.
  out.reserve(prompt.size() + 1 + text.size());
  out.append(prompt);
  out.push_back('\n');
  out.append(text);
  return out;
}

}  // namespace

std::string DirectionReviewPrompt(std::string_view directions) {
  return WithText(kDirectionReview, directions);
}

std::string ExecutionReviewPrompt(std::string_view summary) {
  return WithText(kExecutionReview, summary);
}

ReviewPromptKind ReviewPromptKindOf(std::string_view text) {
  auto opens = [text](std::string_view prompt) {
    // The strict size test comes first because it keeps the index prompt.size() in range. A bare
    // prompt without its line feed is no match, while a prompt built with an empty text is, being
    // one byte longer.
    return text.size() > prompt.size() && text.substr(0, prompt.size()) == prompt &&
           text[prompt.size()] == '\n';
  };
  // The prompts differ from their first word on, so at most one can match and the order of the two
  // tests is free.
  if (opens(kExecutionReview)) return ReviewPromptKind::kExecution;
  if (opens(kDirectionReview)) return ReviewPromptKind::kDirection;
  return ReviewPromptKind::kNone;
}

}  // namespace devuvovidu
