#include "internal/audit/approval.h"

#include <utility>

namespace audit {

platform::Error ApprovalRequiredError(std::string question) {
  return platform::Error::WithDetail(kApprovalRequiredText, ApprovalRequired{std::move(question)});
}

std::optional<ApprovalRequired> FindApprovalRequired(const platform::Error& err) {
  const ApprovalRequired* found = err.Find<ApprovalRequired>();
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace audit
