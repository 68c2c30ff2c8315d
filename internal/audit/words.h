// Word steps over the words of one simple command (see ShellWords).
#ifndef VARNOC_INTERNAL_AUDIT_WORDS_H_
#define VARNOC_INTERNAL_AUDIT_WORDS_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace audit {

using Words = std::vector<std::string>;

// The last path element of a word: trailing "/" and "\" removed, a leading
// drive ("C:") or network share ("\\host\share") dropped, then the text after
// the last "/" or "\"; "\" when nothing is left.
std::string WordName(std::string_view word);

// The text after the last "/" (the whole word when it has none).
std::string_view AfterLastSlash(std::string_view word);

// Drops leading words that contain "=" and do not begin with "=", appending
// them to `dropped` when given.
Words DropAssignments(Words words, Words* dropped = nullptr);

// Drops the first word and the options after it: every following word that
// begins with "-", together with the value word after an option listed in
// `value_options`; "--" ends the options and is dropped.
Words DropFlags(Words words, std::initializer_list<std::string_view> value_options = {});

// Like DropFlags, then drops one more word when any is left (the duration of
// "timeout").
Words DropFlagsAndOneValue(Words words, std::initializer_list<std::string_view> value_options = {});

// Removes the commands that only run the command after them (env, nice,
// nohup, ionice, stdbuf, builtin, command, caffeinate, timeout) with their
// options, and the shell's reserved words that may stand in front of a
// command (!, {, }, if, then, elif, else, fi, do, done, while, until, time,
// coproc), repeatedly by the first word, until another word comes first.
// After "env", leading assignments are dropped as well.
Words StripWrappers(Words words);

// StripWrappers and DropAssignments applied alternately until neither
// removes anything: the words from the command name on. The assignments
// dropped on the way (in front of the command or given to "env") are
// appended to `assignments` when given.
Words PeelCommand(Words words, Words* assignments = nullptr);

// The variable an assignment word sets ("PATH" of "PATH=/x", "A" of "A+=1"
// and "A[2]=x"); empty when the word names none.
std::string AssignedName(std::string_view word);

// True for the variables that make another program run, or change which one
// runs: GIT_*, LD_PRELOAD, LD_LIBRARY_PATH, PAGER, *_PAGER and MANPAGER
// (every name ending in PAGER), EDITOR,
// VISUAL, BASH_ENV, ENV, PROMPT_COMMAND, PATH, PERL5OPT, PYTHONSTARTUP,
// NODE_OPTIONS and IFS.
bool VariableRunsPrograms(std::string_view name);

// The name (WordName) of the first word that does not begin with "-"; empty
// when there is none.
std::string FirstNonFlag(const Words& words);

// The name of the first word that does not begin with "-" among the words
// after the first word equal to `marker`; empty when there is none.
std::string FirstNonFlagAfter(const Words& words, std::string_view marker);

// True when some word equals one of `flags` or begins with one of them
// followed by "=".
bool ContainsAny(const Words& words, std::initializer_list<std::string_view> flags);

// Like ContainsAny, and a one-letter option such as "-i" also counts when it
// appears inside a cluster of short options ("-ni", "-i.bak", "-pe").
bool ContainsAnyOption(const Words& words, std::initializer_list<std::string_view> flags);

// True when `word` is `flag`, begins with `flag` and "=", or (for a
// one-letter option) is a short-option cluster holding its letter.
bool MatchesOption(std::string_view word, std::string_view flag);

// The distinct texts in the order of first appearance.
std::vector<std::string> Unique(const std::vector<std::string>& texts);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_WORDS_H_
