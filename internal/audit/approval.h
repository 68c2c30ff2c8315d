// The error by which a guard stops a tool call until the user approves it.
//
//   return audit::ApprovalRequiredError("May I run ...?");
//   ...
//   if (auto a = audit::FindApprovalRequired(err)) Ask(a->question);
//
// The error text is always "explicit user approval is required before this
// activity", whatever the question; the question travels as a typed detail,
// so wrapping the error with more context keeps it findable.
#ifndef VARNOC_INTERNAL_AUDIT_APPROVAL_H_
#define VARNOC_INTERNAL_AUDIT_APPROVAL_H_

#include <optional>
#include <string>

#include "platform/error.h"

namespace audit {

// The detail carried by an approval error.
struct ApprovalRequired {
  std::string question;  // the question to put to the user
};

// The fixed text of every approval error.
inline constexpr const char* kApprovalRequiredText =
    "explicit user approval is required before this activity";

// A new approval error carrying `question`.
platform::Error ApprovalRequiredError(std::string question);

// The approval detail of `err` or of any error it wraps; empty when there is none.
std::optional<ApprovalRequired> FindApprovalRequired(const platform::Error& err);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_APPROVAL_H_
