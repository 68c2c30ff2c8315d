// Decision: the verdict of the audit on one tool call.
#ifndef VARNOC_INTERNAL_AUDIT_DECISION_H_
#define VARNOC_INTERNAL_AUDIT_DECISION_H_

#include <string>
#include <string_view>
#include <vector>

namespace audit {

inline constexpr std::string_view kSafe = "safe";
inline constexpr std::string_view kRisky = "risky";
inline constexpr std::string_view kRefused = "refused";

struct Decision {
  std::string verdict;               // "safe", "risky" or "refused"
  std::vector<std::string> reasons;  // why
  std::string intent;                // what the user asked for recently (set by Assess only)

  static Decision Safe(std::vector<std::string> reasons);
  static Decision Risky(std::vector<std::string> reasons);
  static Decision Refused(std::vector<std::string> reasons);

  // True for "safe".
  bool Allowed() const { return verdict == kSafe; }
  // True for "refused".
  bool RefusedNow() const { return verdict == kRefused; }
  // The reasons joined by "; ", or the verdict word when there are none.
  std::string Explain() const;
  // A copy whose intent is `task` with white space collapsed and clamped to
  // its last 240 characters (see ClampIntent).
  Decision WithTask(std::string_view task) const;
};

// Every run of white space becomes one space, the ends are trimmed, and a
// result of more than 240 code points becomes "..." and its last 240.
std::string ClampIntent(std::string_view text);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_DECISION_H_
