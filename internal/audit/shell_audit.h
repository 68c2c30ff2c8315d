// The shell command audit: reads the command lines given to the "bash" tool
// and judges them without running anything. Pure functions over the text
// and the fixed tables; safe to call from any thread.
#ifndef VARNOC_INTERNAL_AUDIT_SHELL_AUDIT_H_
#define VARNOC_INTERNAL_AUDIT_SHELL_AUDIT_H_

#include <string>
#include <string_view>

#include "internal/audit/decision.h"
#include "internal/audit/shell_tables.h"
#include "internal/audit/words.h"

namespace audit {

// The verdict on the "bash" tool's raw JSON arguments (its "command" text):
// "safe" for a command that only reads, otherwise "risky", with one reason.
Decision AssessBash(std::string_view arguments);

// Whether the call needs a fresh approval that may not be remembered, and
// why. Always false with an empty reason for tools other than "bash".
struct FreshApproval {
  bool required = false;
  std::string reason;
};
FreshApproval RequiresFreshApproval(std::string_view tool, std::string_view arguments);

// The key under which an answer about the call may be remembered: the tool's
// name, or for "bash" "bash:" and the command keys of the line joined by "+"
// ("bash:git status+npm run build"), "bash:unreadable" or "bash:empty".
std::string ApprovalScope(std::string_view tool, std::string_view arguments);

// The steps, exposed for the team pipeline and for tests.

// The verdict on a trimmed, non-empty command line.
Decision AssessCommand(std::string_view command);
// The verdict on one simple command of a line.
Decision AssessSimpleCommand(std::string_view part);
// The verdict by a subcommand table, over the words after the command.
Decision AssessSubcommand(std::string_view name, const Words& words, const SubcommandTable& table);

// A finding of the floor checks: found, and why.
struct FloorFinding {
  bool found = false;
  std::string reason;
};
// The credential files the command names ("touches .ssh/, which holds
// credentials"), then the program's own folders (private_folders.h): their
// absolute path, or the part below the home folder when it is dotted or
// nested ("touches /srv/store, which holds credentials").
FloorFinding TouchesSomethingPrivate(std::string_view command);
// Credential files, then, part by part, commands that always need a fresh
// approval (sudo, curl, ...) and assignments to variables that make another
// program run (PATH=..., GIT_PAGER=..., env LD_PRELOAD=..., export EDITOR=...).
FloorFinding OnTheFloor(std::string_view command);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_SHELL_AUDIT_H_
