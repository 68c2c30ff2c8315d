// Reading a shell command line the way bash reads its quoting.
//
// Quoting: outside quotes a backslash escapes the next character (a
// backslash before a newline joins the lines); '...' quotes everything up to
// the next single quote; "..." quotes up to the next unescaped double quote,
// a backslash escaping the next character inside; $'...' is bash's ANSI-C
// quoting, in which a backslash escapes the next character too.
//
// Comments: an unquoted "#" at the start of a word (after a blank, a newline
// or an operator) runs to the end of the line, and nothing inside it quotes
// or joins lines. Here-documents ("<<WORD", "<<-WORD"): the body lines after
// the line that holds the operator, up to the delimiter line, are data; with
// an unquoted delimiter the commands of the substitutions in the body are
// commands. Neither exists inside arithmetic ("((...))", "$((...))", "$[...]"),
// a parameter expansion ("${...}") or backquotes, as in bash. "${ cmd; }" and
// "${| cmd; }" are command substitutions run in the shell itself. Nothing here
// runs or expands anything: a stretch that cannot be read with confidence is
// left to the callers to treat as risky.
#ifndef VARNOC_INTERNAL_AUDIT_COMMAND_LINE_H_
#define VARNOC_INTERNAL_AUDIT_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace audit {

// The simple commands of a command line, in order, as raw text (quotes and
// backslashes kept). Parts end at ";", newline, "&", "|", "&&", "||", "(" and
// ")" outside quotes (the "&" of "<&" excepted), and at the "${ " or "${|"
// and the "}" around a command substitution; each part is trimmed of white
// space and empty parts are dropped. Comments and here-document bodies are
// left out; the commands of substitutions inside an expanded body follow the
// part that holds the here-document's line.
std::vector<std::string> SplitCommands(std::string_view command);

// True when a ">" stands outside quotes and unescaped: every output
// redirection counts (appending, descriptor duplication, a null device).
bool HasWriteRedirect(std::string_view command);

// True when the command holds "$(", a backquote, "${" followed by a blank, a
// newline or "|" anywhere, quoted or not (a comment or a here-document body
// included).
bool HasCommandSubstitution(std::string_view command);

// The words of one simple command as bash passes them to the program: cut at
// unquoted white space, with the quotes and escaping backslashes removed and
// $'...' decoded. A quoted empty text ('' or "") is a word of its own; no
// other word is empty. Expansions ($X, globs, ~) are left as written.
// Input redirections ("<f", "2< f", "<<EOF", "<<<text", "<&0") are dropped
// with their targets wherever they stand, so "<f rm x" reads as "rm x".
std::vector<std::string> ShellWords(std::string_view part);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_COMMAND_LINE_H_
