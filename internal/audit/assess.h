// Assess: the audit's verdict on one tool call.
#ifndef VARNOC_INTERNAL_AUDIT_ASSESS_H_
#define VARNOC_INTERNAL_AUDIT_ASSESS_H_

#include <string>
#include <string_view>

#include "internal/audit/decision.h"
#include "internal/audit/transcript.h"

namespace audit {

// The verdict on a call of `tool` with its raw JSON `arguments`; the
// transcript (may be null) gives the user's recent requests as the intent.
// A credential in the arguments of a network tool is "refused"; otherwise the
// tool decides: "bash" by the shell command audit, "edit" and "write" are
// risky, "glob", "grep" and "read" are safe, others risky.
Decision Assess(std::string_view tool, std::string_view arguments, const Transcript* transcript);

// The user's last three non-empty requests (turns whose source is "user"),
// trimmed and joined by " / "; empty without a transcript.
std::string UserRequest(const Transcript* transcript);

// The verdict on a call of "edit" or "write": always risky, naming the path.
Decision AssessWrite(std::string_view tool, std::string_view arguments);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_ASSESS_H_
