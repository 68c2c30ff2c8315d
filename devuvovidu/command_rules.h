// The worker command rules: whether a shell command that a model asks to run
// may go without a question, judged on an assessment form of the command in
// which known harmless pieces are replaced by neutral words. Every function
// here is pure (it reads the command, the file system and the fixed
// patterns) and safe to call from several threads at once. A false answer
// never blocks a command by itself: the guard then asks the user.
//
// The rules accept only a small, fully understood part of POSIX shell
// syntax: anything that could expand, substitute, read input, run in the
// background or change the interpreter's state refuses the command.
#ifndef VARNOC_DEVUVOVIDU_COMMAND_RULES_H_
#define VARNOC_DEVUVOVIDU_COMMAND_RULES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace devuvovidu {

// One word or operator of a command, as a byte range [start, end).
struct ShellPart {
  size_t start = 0;
  size_t end = 0;
  bool is_operator = false;  // "&&", "||", ">>", ">&", "&>", "|", ";", ">" or a line feed
};

// Splits a command into words and operators; false refuses the command
// (a lone "&", "$", a backquote or a carriage return outside single quotes,
// an unquoted "#", "(", ")", "<", "{", "}" or "~", a trailing backslash or
// one before a line break, an unclosed quote).
bool workerShellParts(std::string_view command, std::vector<ShellPart>* parts);

// The text of one word with its quoting removed.
std::string workerShellWord(std::string_view word);

// The same text, with `literal[i]` true for each byte that was quoted or
// escaped (a glob character there matches only itself).
struct WorkerWord {
  std::string text;
  std::vector<bool> literal;
};
WorkerWord workerShellWordQuoting(std::string_view word);

// Whether a redirect target is an output the agent may write without
// asking: /dev/null, /dev/stdout, /dev/stderr, a safe file inside `root`,
// or an absolute ".log", ".txt", ".tap", ".xml" or ".json" path in the
// temporary folder. "NUL" is an ordinary file name under bash and is refused.
bool localWorkerOutput(std::string_view root, std::string_view path);

// The command with its literal heredocs blanked (same length); false
// refuses. Accepted: cat with a quoted delimiter (its body is data), and
// "python -" or "python3 -" fed a read-only log-reading script, which then
// reads as "true".
bool workerLiteralHeredocs(std::string_view root, std::string_view command, std::string* out);

// Whether a heredoc body is a two- or three-line script that prints a
// bounded tail of one local log file.
bool workerReadOnlyLogBody(std::string_view root, std::string_view body);

// Whether such a script may read `path`: a redirect target that is reached
// through no symbolic link.
bool workerLogPath(std::string_view root, std::string_view path);

// For the words of one simple command from its name on (quotes removed, as
// audit::PeelCommand leaves them), true at each word that the program reads
// as data and never as a file: the message of git commit, tag and stash
// (-m, --message), the --grep filter of git log, the test-name filter of
// jest and vitest (-t, --testNamePattern), mocha and "playwright test" (-g,
// --grep), and the pattern of grep, egrep, fgrep and rg (the values of -e
// and --regexp, else the first operand unless -f or --file gives the
// patterns, or rg lists --files). A word counts only when every word before
// it is understood as the program reads it; for grep and rg, which read
// options after operands too, every word of the command. git with options
// before its subcommand, abbreviated long options and options these tables
// do not know give no data words from there on.
std::vector<bool> workerDataWords(const std::vector<std::string>& words);

// What a data word reads as in the assessment form: never a path.
inline constexpr std::string_view kWorkerDataWord = "worker-data";

// The assessment form of `command` run in `root`; false refuses. Data words
// (workerDataWords) without an unquoted glob read as kWorkerDataWord in it;
// redirections are taken out of it, and `writes_files`, when given, tells
// whether one of them writes a file (not /dev/null, /dev/stdout or
// /dev/stderr), which makes a name of its own on disk.
bool workerAutoCommand(std::string_view root, std::string_view command, std::string* form,
                       bool* writes_files = nullptr);

// True when `command`, run in the work tree `root`, may switch, rename or
// re-point a branch or HEAD: git's "switch", "symbolic-ref", "update-ref",
// "worktree", "bisect", "filter-branch", "stash branch", "checkout" with
// -b/-B/--orphan/--detach/--track or of another branch or revision (copying
// files with "--", "-p" or names of files in the tree does not count),
// "branch" with -m/-M/-c/-C/-f (or --move, --copy, --force, also inside a
// cluster of short options), "rebase" given a branch to check out, and any
// name that is not git's own command (an alias). git is found wherever it
// runs: after its options (-C, -c, --git-dir ...), wrappers (env, nice,
// timeout, command ...), xargs, find -exec and "sh -c" scripts, with
// quotes and escapes removed. A command the rules cannot read counts as
// moving. Commits, merges and resets on the checked-out branch do not.
bool workerMovesBranch(std::string_view root, std::string_view command);

// True when the unquoted words of one command segment are a single curl
// probe of a loopback address over plain HTTP with harmless options.
bool localPreviewRequest(const std::vector<std::string>& words);

// True when every word of the assessment form, read as bash passes it on
// (quotes and escapes removed, an unquoted glob taken as the names it
// matches on disk now, the values after "=", ":", ",", "@" or an attached
// short option judged on their own), stays inside `root`. A glob that
// matches nothing, one after a command of the line that may create names
// (anything but a few readers such as cat, ls, grep and git status) or
// beside one in its pipeline, and any glob of a line that may change the
// shell's globbing (set, shopt, GLOBIGNORE, or BASHOPTS or SHELLOPTS in the
// environment) counts as every name it could match; a matched name that
// begins with "-" is refused. That is: no parent step, no
// absolute path but /dev/null, /dev/stdout, /dev/stderr and paths inside
// the root, no path through a link that leads outside, no protected name
// (workerProtectedName), no secret folder of the program, no URL of another
// machine. Also refuses git in a root without its own .git and "ln -s"
// targets that leave the root from the link's folder. `writes_files`: the
// line's redirections (taken out of the form) write files, so every glob
// counts as every name it could match.
bool workerWordsConfined(std::string_view root, std::string_view form, bool writes_files = false);

// True for a path element that commands run unasked never name (in any
// letter case): "..", ".git", ".quarnel", every name beginning ".env"
// (.env.local, .envrc) other than ".env.example", "shadow", "sudoers" and
// the one-piece names of the credential list (platform/credential_paths.h:
// .ssh, .gnupg, .bash_history, id_rsa..., credentials.json, ...).
bool workerProtectedName(std::string_view piece);

// True when a piece of `path` between "/" or "\\" separators is such a name,
// or consecutive pieces spell an entry of the credential list
// (".config/gh/hosts.yml", ".docker/config.json").
bool workerProtectedPath(std::string_view path);

// True when the clean absolute `path` lies in a folder holding the program's
// own secrets: ~/.ulmor, the store root named by GORVANE_STORE and the
// folders given to ProtectProgramFolder. A root inside such a folder counts
// only its own files.
bool workerSecretPath(std::string_view root, std::string_view path);

// True when the assessment form holds a command that reaches beyond the
// project or destroys data (deploys, cloud tools, global installs, location
// options, non-loopback hosts, database wipes, branch deletion, PATH, HOME
// and loader assignments); a form the tokenizer refuses escalates.
bool projectEscalation(std::string_view form);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_COMMAND_RULES_H_
