#include "internal/audit/decision.h"

#include <utility>

#include "platform/text.h"

namespace audit {
namespace {

constexpr size_t kMaxIntentRunes = 240;

Decision Make(std::string_view verdict, std::vector<std::string> reasons) {
  Decision d;
  d.verdict = std::string(verdict);
  d.reasons = std::move(reasons);
  return d;
}

}  // namespace

Decision Decision::Safe(std::vector<std::string> reasons) {
  return Make(kSafe, std::move(reasons));
}

Decision Decision::Risky(std::vector<std::string> reasons) {
  return Make(kRisky, std::move(reasons));
}

Decision Decision::Refused(std::vector<std::string> reasons) {
  return Make(kRefused, std::move(reasons));
}

std::string Decision::Explain() const {
  if (reasons.empty()) return verdict;
  return platform::Join(reasons, "; ");
}

Decision Decision::WithTask(std::string_view task) const {
  Decision d = *this;
  d.intent = ClampIntent(task);
  return d;
}

std::string ClampIntent(std::string_view text) {
  std::vector<std::string> fields;
  for (std::string_view f : platform::Fields(text)) fields.emplace_back(f);
  std::string joined = platform::Join(fields, " ");
  size_t runes = platform::RuneCount(joined);
  if (runes <= kMaxIntentRunes) return joined;
  size_t skip = platform::CutRunes(joined, runes - kMaxIntentRunes).size();
  return "..." + joined.substr(skip);
}

}  // namespace audit
