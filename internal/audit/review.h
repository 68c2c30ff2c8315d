// Command reviewer answers and the shell approval question.
#ifndef VARNOC_INTERNAL_AUDIT_REVIEW_H_
#define VARNOC_INTERNAL_AUDIT_REVIEW_H_

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/result.h"

namespace audit {

// A command reviewer's answer about one shell command.
struct ReviewResult {
  std::string reviewed_workspace;  // the folder the reviewer looked at; not part of the JSON form
  std::string decision;            // "decision": "allow" or "stop" have a meaning
  double confidence = 0;           // "confidence"
  std::string risk;                // "risk"
  bool authorized = false;         // "authorized"

  // True only for decision "allow", a confidence from 0.7 to 1, a risk of
  // "low", "medium" or "high", and the authorized flag set.
  bool Allows() const;
};

// Reads the JSON form {"decision", "confidence", "risk", "authorized"};
// missing keys leave their fields empty, a value of the wrong type fails.
platform::Result<ReviewResult> ParseReviewResult(std::string_view json);

// The JSON form of a review (without the workspace).
std::string ReviewResultJson(const ReviewResult& review);

// The question that asks the user to allow the shell command in the "bash"
// arguments, shown redacted, in `workspace` (its line omitted when empty).
// Unreadable arguments give an empty command.
std::string ApprovalQuestion(std::string_view arguments, std::string_view workspace);

// The approval error (see approval.h) carrying ApprovalQuestion.
platform::Error RequireApproval(std::string_view arguments, std::string_view workspace);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_REVIEW_H_
