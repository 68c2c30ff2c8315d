// What the options and scripts of the read-only commands make them do
// beyond reading: sed scripts with "e", "w" or "W" commands (or the "e" and
// "w" flags of "s"), awk programs that call system() or print into a file or
// a pipe, options that name a program to run (rg --pre, sort
// --compress-program, man -P). A script given in a file cannot be checked
// and counts as one that runs commands.
#ifndef VARNOC_INTERNAL_AUDIT_SCRIPT_EFFECTS_H_
#define VARNOC_INTERNAL_AUDIT_SCRIPT_EFFECTS_H_

#include <string>
#include <string_view>

#include "internal/audit/words.h"

namespace audit {

struct ScriptEffect {
  enum class Kind { kReads, kWrites, kRuns };
  Kind kind = Kind::kReads;
  std::string reason;  // empty for kReads
};

// The effect of the read-only command `name` given the words after it.
ScriptEffect EffectOfScript(std::string_view name, const Words& rest);

// What a sed script does: kWrites for "w"/"W" or the "w" flag of "s", kRuns
// for "e" or the "e" flag of "s", and for a script that cannot be read.
ScriptEffect::Kind SedScriptEffect(std::string_view script);

// What an awk program does: kRuns for system(), a pipe ("|", "|&") or
// @load/@include, kWrites for ">" or ">>" after print or printf.
ScriptEffect::Kind AwkProgramEffect(std::string_view program);

// True when `word` is the long option `flag` or an abbreviation of it that
// getopt accepts ("--in" for "--in-place"), with or without "=value".
bool MatchesLongOption(std::string_view word, std::string_view flag);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_SCRIPT_EFFECTS_H_
