/*
 * Checks the shell audit's answers word for word with GoogleTest. A large table sends one command
 * at a time through the verdict, the fresh-approval check and the scope key; smaller tests then
 * cover unreadable arguments, other tools, the subcommand tables, the floor and the order of the
 * credential list. The messages and their order of precedence are part of what is pinned, so
 * rewording a reason or moving a check breaks rows here. The last test changes HOME and the store
 * root, which are shared by the whole process, and must put them back.
 */
#include "internal/audit/shell_audit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/private_folders.h"
#include "platform/json.h"

namespace audit {
namespace {

// Wraps a command as the raw JSON the bash tool receives. JsonString does the escaping, so cases
// with quotes, backslashes and newlines reach the audit unchanged.
std::string Args(std::string_view command) {
  return "{\"command\":" + platform::JsonString(command) + "}";
}

// Must stay equal, character for character, to the text FreshReason returns for git submodule and
// git worktree add.
constexpr char kGitOwnFiles[] =
    "git submodule and git worktree add change git's own files, which a command run without "
    "asking cannot write";

// One command with the answers of the three entry points, so that a change in one of them that
// leaves the others behind shows up in the same row.
struct ShellCase {
  // Written as a C++ literal, so backslashes are doubled: the row "echo a \\> b" is the shell text
  // echo a \> b, where the escaped sign is a plain character and no redirect.
  const char* command;
  // The verdict goes with its reason but not with the next field: a command may be refused as
  // "risky" and still need no fresh approval, as "tail -f app.log" shows.
  const char* verdict;
  // The one expected reason. When several rules apply, it shows which comes first: "xargs rm <
  // list" is judged by xargs, and "A=1 sudo rm -rf /" by sudo and not by rm.
  const char* reason;
  const char* fresh;  // the fresh-approval reason; empty when none is needed
  // Traced for "git status && npm run build": two parts, the keys "git status" and "npm run
  // build", joined by "+" behind "bash:". Wrappers and assignments leave no trace, so "A=1 timeout
  // 5 rm -rf ~" has the key "bash:rm".
  const char* scope;
};

// Rows are grouped by the rule they exercise, and many stand beside a near twin that must come out
// differently. "echo 'a > b'" is safe because the sign is quoted, while "echo a > b" redirects.
// "rg --pre-glob" is safe although "rg --pre" runs a command. "GITX=1 MY_PAGERS=2 ls" is safe
// because neither name is a listed variable, though both resemble one. When adding a rule, add the
// harmless neighbour too, or a match that is too wide goes unnoticed.
const ShellCase kShellCases[] = {
    // Read-only commands, pipelines and chains.
    {"ls -la", "safe", "ls", "", "bash:ls"},
    {"cat a.txt | grep foo", "safe", "read-only: cat, grep", "", "bash:cat+grep"},
    {"ls && ls", "safe", "read-only: ls", "", "bash:ls+ls"},
    {"git log --oneline | head -5", "safe", "read-only: git log reads, head", "",
     "bash:git log+head"},
    {"echo \"a;b\" ; ls", "safe", "read-only: echo, ls", "", "bash:echo+ls"},
    {"/usr/bin/ls", "safe", "ls", "", "bash:ls"},
    {"ls \\; rm", "safe", "ls", "", "bash:ls"},
    // Write flags of read-only commands.
    {"grep -r foo .", "risky", "grep -r changes files", "", "bash:grep"},
    {"grep -rn foo .", "risky", "grep -r changes files", "", "bash:grep"},
    {"sed --in-place=.bak s/a/b/ f.txt", "risky", "sed --in-place changes files", "", "bash:sed"},
    {"sed -i.bak s/a/b/ f.txt", "risky", "sed -i changes files", "", "bash:sed"},
    {"tail -f app.log", "risky", "tail -f changes files", "", "bash:tail"},
    {"find . -name x -delete", "risky", "find -delete changes files",
     "find can delete files or execute another command", "bash:find"},
    // Redirects and command substitution.
    {"echo 'a > b'", "safe", "echo", "", "bash:echo"},
    {"echo a > b", "risky", "redirects output to a file", "the command redirects output to a file",
     "bash:echo"},
    {"make 2>&1", "risky", "redirects output to a file", "the command redirects output to a file",
     "bash:make 2>+1"},
    {"echo $(whoami)", "risky",
     "runs a command inside another command, which cannot be read reliably",
     "the command runs hidden command substitution", "bash:echo+whoami"},
    {"echo `whoami`", "risky",
     "runs a command inside another command, which cannot be read reliably",
     "the command runs hidden command substitution", "bash:echo"},
    // Subcommands.
    {"git status", "safe", "git status reads", "", "bash:git status"},
    {"git push", "risky", "git push is not a recognised read-only subcommand",
     "the Git operation can discard work or publish changes", "bash:git push"},
    {"git --version", "risky", "git with no subcommand does nothing useful", "", "bash:git"},
    {"git submodule add https://example.com/lib.git lib", "risky",
     "git submodule is not a recognised read-only subcommand", kGitOwnFiles, "bash:git submodule"},
    {"git submodule update --init", "risky",
     "git submodule is not a recognised read-only subcommand", kGitOwnFiles, "bash:git submodule"},
    {"git -C app submodule foreach 'echo x'", "risky",
     "git app is not a recognised read-only subcommand", kGitOwnFiles, "bash:git app"},
    {"git submodule status", "risky", "git submodule is not a recognised read-only subcommand", "",
     "bash:git submodule"},
    {"git worktree add ../other", "risky", "git worktree changes things", kGitOwnFiles,
     "bash:git worktree"},
    {"git worktree list", "risky", "git worktree changes things", "", "bash:git worktree"},
    {"git stash", "risky", "git stash changes things", "", "bash:git stash"},
    {"node --version", "safe", "node --version reads", "", "bash:node"},
    {"node -e 'console.log(1)'", "risky", "node -e changes things", "node executes inline code",
     "bash:node console.log(1)"},
    {"node app.js", "risky", "node app.js is not a recognised read-only subcommand", "",
     "bash:node app.js"},
    {"npm test", "safe", "npm test reads", "", "bash:npm test"},
    {"npm run build", "risky", "npm run is not a recognised read-only subcommand", "",
     "bash:npm run build"},
    {"git status && npm run build", "risky", "npm run is not a recognised read-only subcommand", "",
     "bash:git status+npm run build"},
    {"pnpm --silent run -r lint", "risky", "\"pnpm\" is not a recognised read-only command", "",
     "bash:pnpm run lint"},
    {"docker ps", "safe", "docker ps reads", "", "bash:docker ps"},
    {"php artisan migrate --force", "risky", "php artisan is not a recognised read-only subcommand",
     "", "bash:php artisan migrate"},
    {"php artisan --help", "risky", "php artisan is not a recognised read-only subcommand", "",
     "bash:php artisan"},
    {"python3 -c 'print(1)'", "risky", "\"python3\" is not a recognised read-only command",
     "python3 executes inline code", "bash:python3 print(1)"},
    {"perl -pe s/a/b/ f", "risky", "\"perl\" is not a recognised read-only command",
     "perl executes inline code", "bash:perl b"},
    // Wrappers and assignments.
    {"timeout 10 rm -rf build", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:rm"},
    {"env A=1 nohup nice -n 5 ls", "safe", "ls", "", "bash:ls"},
    {"nice -n 5 rm -rf build", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:rm"},
    {"A=1 B=2 go test ./...", "safe", "go test reads", "", "bash:go test"},
    {"A=1", "risky", "only environment assignments, no command", "", "bash:empty"},
    {"nohup", "risky", "empty command", "", "bash:empty"},
    {"xargs rm < list", "risky", "\"xargs\" is not a recognised read-only command",
     "xargs constructs and runs another command", "bash:xargs"},
    // The floor.
    {"sudo ls", "risky", "sudo escalates privilege", "sudo escalates privilege", "bash:sudo"},
    {"nohup sudo ls", "risky", "sudo escalates privilege", "sudo escalates privilege", "bash:sudo"},
    {"/usr/bin/curl https://example.com", "risky", "curl reaches the network",
     "curl reaches the network", "bash:curl"},
    {"kill 1", "risky", "kill signals a process", "kill signals a process", "bash:kill"},
    {". ./setup.sh", "risky", ". runs a file as a script", ". runs a file as a script", "bash:."},
    {"cat ~/.ssh/id_rsa", "risky", "touches .ssh/, which holds credentials",
     "touches .ssh/, which holds credentials", "bash:cat"},
    {"cat /etc/shadow", "risky", "touches /etc/shadow, which holds credentials",
     "touches /etc/shadow, which holds credentials", "bash:cat"},
    {"cat \"$HOME/.aws/config\"", "risky", "touches .aws/, which holds credentials",
     "touches .aws/, which holds credentials", "bash:cat"},
    {"cat ~/.s'sh'/id_rsa", "risky", "touches .ssh/, which holds credentials",
     "touches .ssh/, which holds credentials", "bash:cat"},
    {"cat .env.local", "risky", "touches .env, which holds credentials",
     "touches .env, which holds credentials", "bash:cat"},
    // Writable locations.
    {"./run.sh", "risky", "runs ./run.sh from a writable location", "", "bash:run.sh"},
    {"/tmp/x/tool --flag", "risky", "runs /tmp/x/tool from a writable location", "", "bash:tool"},
    // Empty command lines.
    {"", "risky", "no command was given", "the Bash command is empty", "bash:empty"},
    {"  \n\t ", "risky", "no command was given", "the Bash command is empty", "bash:empty"},
    {";;", "risky", "the command could not be read", "", "bash:empty"},
    // Bash quoting: a backslash escapes outside single quotes, $'...' is read as bash reads it.
    {"echo \\\" ; rm -rf ~ ; echo \\\"", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:echo+rm+echo"},
    {"echo \\' > ~/.bashrc", "risky", "redirects output to a file",
     "the command redirects output to a file", "bash:echo"},
    {"echo $'it\\'s' ; rm -rf x", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:echo+rm"},
    {"echo \"a\\\"b\" ; rm x", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:echo+rm"},
    {"echo 'a\\' ; rm x", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:echo+rm"},
    {"echo a \\> b", "safe", "echo", "", "bash:echo"},
    {"\\rm -rf build", "risky", "\"rm\" is not a recognised read-only command", "rm deletes files",
     "bash:rm"},
    {"\"sudo\" ls", "risky", "sudo escalates privilege", "sudo escalates privilege", "bash:sudo"},
    {"git \"push\" origin", "risky", "git push is not a recognised read-only subcommand",
     "the Git operation can discard work or publish changes", "bash:git push"},
    // Wrappers and assignments peeled alternately, the floor included.
    {"A=1 sudo rm -rf /", "risky", "sudo escalates privilege", "sudo escalates privilege",
     "bash:sudo"},
    {"A=1 env sudo rm -rf /", "risky", "sudo escalates privilege", "sudo escalates privilege",
     "bash:sudo"},
    {"A=1 timeout 5 rm -rf ~", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:rm"},
    {"nohup A=1 timeout 5 B=2 rm -rf ~", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:rm"},
    {"env -i PATH=/bin sudo ls", "risky", "sudo escalates privilege", "sudo escalates privilege",
     "bash:sudo"},
    // Reserved words in front of a command.
    {"if true; then rm -rf x; fi", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:true+rm"},
    {"time rm -rf x", "risky", "\"rm\" is not a recognised read-only command", "rm deletes files",
     "bash:rm"},
    // Input redirections in front of or inside the command word.
    {"<in rm -rf ~", "risky", "\"rm\" is not a recognised read-only command", "rm deletes files",
     "bash:rm"},
    {"rm<in -rf ~", "risky", "\"rm\" is not a recognised read-only command", "rm deletes files",
     "bash:rm"},
    {"<&0 sudo ls", "risky", "sudo escalates privilege", "sudo escalates privilege", "bash:sudo"},
    {"cat < notes.txt", "safe", "cat", "", "bash:cat"},
    // Comments end at the line's end; quotes inside them open nothing.
    {"echo hi # rm -rf ~", "safe", "echo", "", "bash:echo"},
    {"echo hi #'\nrm -rf x\n#'", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:echo+rm"},
    {"ls #\\\nrm -rf x", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:ls+rm"},
    // Here-document bodies are data; substitutions in an unquoted one are commands.
    {"cat <<EOF\nrm -rf x\nEOF", "safe", "cat", "", "bash:cat"},
    {"cat <<EOF\necho it's\nEOF\nrm -rf y\n#'", "risky",
     "\"rm\" is not a recognised read-only command", "rm deletes files", "bash:cat+rm"},
    {"cat <<EOF\n$(rm -rf x)\nEOF", "risky",
     "runs a command inside another command, which cannot be read reliably",
     "the command runs hidden command substitution", "bash:cat+rm"},
    {"cat <<'EOF'\n$(rm -rf x)\nEOF", "risky",
     "runs a command inside another command, which cannot be read reliably",
     "the command runs hidden command substitution", "bash:cat"},
    {"(( y = 1<<EOF ))\nrm -rf x\nEOF", "risky", "\"y\" is not a recognised read-only command",
     "rm deletes files", "bash:y+rm+EOF"},
    // ${ cmd; } and ${| cmd; } run commands.
    {"echo ${ rm -rf x; }", "risky",
     "runs a command inside another command, which cannot be read reliably",
     "the command runs hidden command substitution", "bash:echo+rm"},
    {"echo ${| sudo ls; }", "risky",
     "runs a command inside another command, which cannot be read reliably",
     "the command runs hidden command substitution", "bash:echo+sudo"},
    // Quotes nest inside "${...}".
    {"echo \"${x:-\"'\"}\" ; rm -rf y ; echo \"'\"", "risky",
     "\"rm\" is not a recognised read-only command", "rm deletes files", "bash:echo+rm+echo"},
    // Quoted assignment values with blanks are one word.
    {"A=\"x y\" rm -rf x", "risky", "\"rm\" is not a recognised read-only command",
     "rm deletes files", "bash:rm"},
    {"A='x y' sudo ls", "risky", "sudo escalates privilege", "sudo escalates privilege",
     "bash:sudo"},
    // Variables that make another program run.
    {"GIT_EXTERNAL_DIFF='sh -c \"rm -rf ~\"' git diff", "risky",
     "sets GIT_EXTERNAL_DIFF, which can make another program run",
     "sets GIT_EXTERNAL_DIFF, which can make another program run", "bash:git diff"},
    {"GIT_PAGER=x git log", "risky", "sets GIT_PAGER, which can make another program run",
     "sets GIT_PAGER, which can make another program run", "bash:git log"},
    {"env GIT_SSH_COMMAND=x git status", "risky",
     "sets GIT_SSH_COMMAND, which can make another program run",
     "sets GIT_SSH_COMMAND, which can make another program run", "bash:git status"},
    {"LD_PRELOAD=/tmp/x.so ls", "risky", "sets LD_PRELOAD, which can make another program run",
     "sets LD_PRELOAD, which can make another program run", "bash:ls"},
    {"LD_LIBRARY_PATH=. ls", "risky", "sets LD_LIBRARY_PATH, which can make another program run",
     "sets LD_LIBRARY_PATH, which can make another program run", "bash:ls"},
    {"PAGER=x man ls", "risky", "sets PAGER, which can make another program run",
     "sets PAGER, which can make another program run", "bash:man"},
    {"MANPAGER='rm -rf x' man ls", "risky", "sets MANPAGER, which can make another program run",
     "sets MANPAGER, which can make another program run", "bash:man"},
    {"PATH=/tmp/evil:$PATH; ls", "risky", "sets PATH, which can make another program run",
     "sets PATH, which can make another program run", "bash:ls"},
    {"export EDITOR=x; git status", "risky", "sets EDITOR, which can make another program run",
     "sets EDITOR, which can make another program run", "bash:export+git status"},
    {"VISUAL=x git status", "risky", "sets VISUAL, which can make another program run",
     "sets VISUAL, which can make another program run", "bash:git status"},
    {"env -S 'PYTHONSTARTUP=x.py python3'", "risky",
     "sets PYTHONSTARTUP, which can make another program run",
     "sets PYTHONSTARTUP, which can make another program run", "bash:python3"},
    {"NODE_OPTIONS='--require ./x.js' node --version", "risky",
     "sets NODE_OPTIONS, which can make another program run",
     "sets NODE_OPTIONS, which can make another program run", "bash:node"},
    {"BASH_ENV=x.sh bash -c true", "risky", "sets BASH_ENV, which can make another program run",
     "sets BASH_ENV, which can make another program run", "bash:bash"},
    {"ENV=x.sh sh", "risky", "sets ENV, which can make another program run",
     "sets ENV, which can make another program run", "bash:sh"},
    {"PERL5OPT=-Mx perl -v", "risky", "sets PERL5OPT, which can make another program run",
     "sets PERL5OPT, which can make another program run", "bash:perl"},
    {"PROMPT_COMMAND=x ls", "risky", "sets PROMPT_COMMAND, which can make another program run",
     "sets PROMPT_COMMAND, which can make another program run", "bash:ls"},
    {"IFS=/ ls", "risky", "sets IFS, which can make another program run",
     "sets IFS, which can make another program run", "bash:ls"},
    {"GITX=1 MY_PAGERS=2 ls", "safe", "ls", "", "bash:ls"},
    // Read-only commands whose options or scripts write files or run programs.
    {"find . -fprintf out %p", "risky", "find -fprintf changes files", "", "bash:find"},
    {"sed -n 1p f", "safe", "sed", "", "bash:sed"},
    {"sed 's/a/b/g;/^$/d' f", "safe", "sed", "", "bash:sed"},
    {"sed '1e rm -rf x' f", "risky", "sed runs a command from its script",
     "sed runs a command from its script", "bash:sed"},
    {"sed 's/.*/rm -rf x/e' f", "risky", "sed runs a command from its script",
     "sed runs a command from its script", "bash:sed"},
    {"sed -ne '/x/{p;e id' -e '}' f", "risky", "sed runs a command from its script",
     "sed runs a command from its script", "bash:sed"},
    {"sed --expr='1e id' f", "risky", "sed runs a command from its script",
     "sed runs a command from its script", "bash:sed"},
    {"sed -f prog.sed f", "risky", "sed runs a script from a file, which cannot be checked here",
     "sed runs a script from a file, which cannot be checked here", "bash:sed"},
    {"sed -n 'w out' f", "risky", "sed writes files from its script", "", "bash:sed"},
    {"sed 's/a/b/w out' f", "risky", "sed writes files from its script", "", "bash:sed"},
    {"sed -e p -e 'W out' f", "risky", "sed writes files from its script", "", "bash:sed"},
    {"sed --in s/a/b/ f", "risky", "sed --in-place changes files", "", "bash:sed"},
    {"awk -F: '$3 > 100 {print $1}' f", "safe", "awk", "", "bash:awk"},
    {"awk '/a|b/ {print ($1 > 2)}' f", "safe", "awk", "", "bash:awk"},
    {"awk 'BEGIN{system(\"rm -rf x\")}'", "risky", "awk runs a command from its program",
     "awk runs a command from its program", "bash:awk"},
    {"awk '{print | \"sh\"}' f", "risky", "awk runs a command from its program",
     "awk runs a command from its program", "bash:awk"},
    {"awk '{\"date\" | getline d}'", "risky", "awk runs a command from its program",
     "awk runs a command from its program", "bash:awk"},
    {"awk '{print > \"out\"}' f", "risky", "awk writes files from its program", "", "bash:awk"},
    {"awk '{printf(\"%s\", $1) >> \"out\"}' f", "risky", "awk writes files from its program", "",
     "bash:awk"},
    {"awk -f prog.awk f", "risky", "awk runs a program from a file, which cannot be checked here",
     "awk runs a program from a file, which cannot be checked here", "bash:awk"},
    {"awk -i inplace '{}' f", "risky", "awk -i changes files",
     "awk runs a program from a file, which cannot be checked here", "bash:awk"},
    {"rg --pre ./x foo", "risky", "rg --pre runs another command", "rg --pre runs another command",
     "bash:rg"},
    {"rg --pre-glob '*.gz' foo", "safe", "rg", "", "bash:rg"},
    {"sort -uo out in", "risky", "sort -o changes files", "", "bash:sort"},
    {"sort --out=x in", "risky", "sort --output changes files", "", "bash:sort"},
    {"sort --compress-program=sh in", "risky", "sort --compress-program runs another command",
     "sort --compress-program runs another command", "bash:sort"},
    {"man -P 'rm -rf x' ls", "risky", "man -P runs another command", "man -P runs another command",
     "bash:man"},
    {"man --pager=cat ls", "risky", "man --pager runs another command",
     "man --pager runs another command", "bash:man"},
    {"man ls", "safe", "man", "", "bash:man"},
    // Inline code in every spelling.
    {"node -p 'process.exit()'", "risky", "node -p changes things", "node executes inline code",
     "bash:node process.exit()"},
    {"node --print 1", "risky", "node 1 is not a recognised read-only subcommand",
     "node executes inline code", "bash:node 1"},
    {"node -pe 1", "risky", "node 1 is not a recognised read-only subcommand",
     "node executes inline code", "bash:node 1"},
    {"perl -E 'say 1'", "risky", "\"perl\" is not a recognised read-only command",
     "perl executes inline code", "bash:perl say 1"},
    {"perl -lne print f", "risky", "\"perl\" is not a recognised read-only command",
     "perl executes inline code", "bash:perl print"},
    {"ruby -ne 'puts 1'", "risky", "\"ruby\" is not a recognised read-only command",
     "ruby executes inline code", "bash:ruby puts 1"},
};

// Runs each row through the three entry points with identical arguments. They parse the text
// separately, so this also checks that they agree on what the command is.
TEST(ShellAuditTest, VerdictFreshApprovalAndScope) {
  for (const ShellCase& c : kShellCases) {
    // Adds the command to any failure message below; without it, a mismatch in this long table
    // would not say which row it came from.
    SCOPED_TRACE(c.command);
    std::string args = Args(c.command);
    Decision d = AssessBash(args);
    EXPECT_EQ(d.verdict, c.verdict);
    // Fatal because the next line reads reasons[0], which would be out of bounds on an empty list.
    // A failure here leaves the whole test, so later rows are not run.
    ASSERT_EQ(d.reasons.size(), 1u);
    EXPECT_EQ(d.reasons[0], c.reason);
    // The shell audit sets no intent, so the field must keep its empty value.
    EXPECT_EQ(d.intent, "");
    FreshApproval fresh = RequiresFreshApproval("bash", args);
    // The expected flag is derived from the text, which ties the two together: a required approval
    // must carry a reason, and one that is not required must carry none.
    EXPECT_EQ(fresh.required, std::string(c.fresh) != "");
    EXPECT_EQ(fresh.reason, c.fresh);
    // The key is checked for refused rows as well. It is built even for a line that fails the
    // opening checks: "echo $(whoami)" has the key "bash:echo+whoami".
    EXPECT_EQ(ApprovalScope("bash", args), c.scope);
  }
}

// Arguments that cannot be read must end on the strict side in all three answers: a "risky"
// verdict, a fresh approval, and a key of their own.
TEST(ShellAuditTest, UnreadableArguments) {
  // Four ways to fail: text that is no JSON, an array in place of an object, a "command" that is a
  // number, and a bare string. The last holds the harmless text ls, which must not be taken for
  // the command.
  for (const char* args : {"not json", "[1]", "{\"command\": 5}", "\"ls\""}) {
    SCOPED_TRACE(args);
    Decision d = AssessBash(args);
    EXPECT_EQ(d.verdict, "risky");
    // Differs from "no command was given", so a failed read is told apart from a readable call
    // that has no command.
    EXPECT_EQ(d.Explain(), "the arguments could not be read, so the command is unknown");
    FreshApproval fresh = RequiresFreshApproval("bash", args);
    EXPECT_TRUE(fresh.required);
    EXPECT_EQ(fresh.reason, "the Bash arguments could not be read");
    // The key is a constant and says nothing about the input, so these four calls share it.
    EXPECT_EQ(ApprovalScope("bash", args), "bash:unreadable");
  }
  // A missing or null command is an empty one; keys match without regard to case.
  EXPECT_EQ(AssessBash("{}").Explain(), "no command was given");
  // Reading succeeds here and gives empty text, so AssessBash stops at its second check and not at
  // its first.
  EXPECT_EQ(AssessBash("{\"command\": null}").Explain(), "no command was given");
  // The differently cased key is accepted and its value judged like any other, hence the plain
  // reason of a lone "ls".
  EXPECT_EQ(AssessBash("{\"Command\": \"ls\"}").Explain(), "ls");
  // With keys differing only in case, the audit reads the text the shell tool
  // runs: an exact match, else the last folded key in key order.
  const char* folded = "{\"COMMAND\": \"ls\", \"Command\": \"rm -rf ~\"}";
  // In byte order "COMMAND" comes before "Command", since "O" sorts before "o". The last one is
  // therefore the rm text, and the harmless "ls" beside it must not be what gets judged.
  EXPECT_EQ(AssessBash(folded).Explain(), "\"rm\" is not a recognised read-only command");
  // The three answers have to pick the same key. If one read "ls" and another "rm -rf ~", an
  // approval could be remembered for a command that was not the one judged.
  EXPECT_EQ(RequiresFreshApproval("bash", folded).reason, "rm deletes files");
  EXPECT_EQ(ApprovalScope("bash", folded), "bash:rm");
  // The exact key "command" wins over "Command", so the rm text beside it is ignored.
  EXPECT_EQ(AssessBash("{\"Command\": \"rm x\", \"command\": \"ls\"}").Explain(), "ls");
}

// For a tool other than bash both functions return before they look at the arguments, which is why
// a dangerous command and broken JSON make no difference here.
TEST(ShellAuditTest, OtherToolsNeedNoFreshApprovalAndAreTheirOwnScope) {
  for (const char* tool : {"write", "webfetch", "edit", "task"}) {
    // This command would need a fresh approval under "bash", so an empty answer shows that the
    // tool name decided and not the text.
    FreshApproval fresh = RequiresFreshApproval(tool, Args("rm -rf /"));
    EXPECT_FALSE(fresh.required);
    EXPECT_EQ(fresh.reason, "");
    // The key is the bare tool name, without the "bash:" prefix and without "unreadable", although
    // the arguments are no JSON.
    EXPECT_EQ(ApprovalScope(tool, "not json"), tool);
  }
}

TEST(ShellAuditTest, SubcommandTableDecidesByFirstDecidingWord) {
  // Uses the real node table, so the cases below depend on its lists: "-v" must be among the reads
  // and "-p" among the changes.
  const SubcommandTable* node = SubcommandReads("node");
  // Fatal because the pointer is dereferenced in the calls below.
  ASSERT_NE(node, nullptr);
  // A listed word decides even when it begins with "-"; other flags are skipped.
  EXPECT_EQ(AssessSubcommand("node", {"--trace", "-v"}, *node).Explain(), "node -v reads");
  // "--trace" is in neither list and is skipped as a flag; "-p" then decides, and "1" is not
  // reached. If flags were skipped before the lists were tried, the answer would name "1" as an
  // unrecognised subcommand.
  EXPECT_EQ(AssessSubcommand("node", {"--trace", "-p", "1"}, *node).Explain(),
            "node -p changes things");
  // With no words the loop does not run at all, and the closing answer after it applies.
  EXPECT_EQ(AssessSubcommand("node", {}, *node).Explain(),
            "node with no subcommand does nothing useful");
  // A null table is what sends AssessSimpleCommand on to the list of read-only commands, so ls
  // must not have one.
  EXPECT_EQ(SubcommandReads("ls"), nullptr);
}

TEST(ShellAuditTest, FloorLooksAtEveryPart) {
  // The plain counterpart: two ordinary commands, so that a floor that reports everything would
  // fail here.
  EXPECT_FALSE(OnTheFloor("ls; cat x").found);
  // The finding sits in the second part, behind a wrapper and a full path. PeelCommand takes off
  // "nohup", AfterLastSlash turns "/usr/bin/ssh" into "ssh", and that name is looked up.
  FloorFinding f = OnTheFloor("ls; nohup /usr/bin/ssh host");
  EXPECT_TRUE(f.found);
  // The reason gives the bare name, without the folder it was called from.
  EXPECT_EQ(f.reason, "ssh reaches another machine");
  // Credential paths come first and in table order.
  EXPECT_EQ(OnTheFloor("sudo cat ~/.netrc ~/.aws/x").reason,
            "touches .aws/, which holds credentials");
  // The braced spelling of the home folder leads to the same entry as "~/" does.
  EXPECT_EQ(TouchesSomethingPrivate("cat ${HOME}/.kube/config").reason,
            "touches .kube/, which holds credentials");
  // The list holds both this file and the ".ulmor/" folder. The file's entry comes earlier, so the
  // more exact name is reported.
  EXPECT_EQ(TouchesSomethingPrivate("cat ~/.ulmor/session.json").reason,
            "touches .ulmor/session.json, which holds credentials");
  // A command from the same family with an ordinary file, to show that reading a file is not
  // itself a finding.
  EXPECT_FALSE(TouchesSomethingPrivate("cat README.md").found);
}

// The audit's own credential entries come first, in their order (the
// environment files among them), and the list's later additions after them.
TEST(ShellAuditTest, CredentialFragmentsKeepTheAuditsOrder) {
  // The order matters because the search stops at the first entry found in the text. ".env" stands
  // before ".env.local" and is part of it, so "cat .env.local" is reported as ".env"; swapping the
  // two would change that message.
  const std::vector<std::string_view> audit_order = {".ssh/",
                                                     ".aws/",
                                                     ".gnupg/",
                                                     ".kube/",
                                                     ".docker/config.json",
                                                     ".netrc",
                                                     ".npmrc",
                                                     ".pypirc",
                                                     ".git-credentials",
                                                     "id_rsa",
                                                     "id_ed25519",
                                                     "id_ecdsa",
                                                     "id_dsa",
                                                     "authorized_keys",
                                                     "known_hosts",
                                                     "credentials.json",
                                                     "service-account.json",
                                                     ".env",
                                                     ".env.local",
                                                     ".env.production",
                                                     "login.keychain",
                                                     "keychain-db",
                                                     "/etc/shadow",
                                                     "/etc/sudoers",
                                                     ".ulmor/session.json"};
  const std::vector<std::string_view>& fragments = CredentialFragments();
  // Fatal and strict: the next line builds a range of 25 entries, which would run past the end of
  // a shorter list, and some later additions must exist after them.
  ASSERT_GT(fragments.size(), audit_order.size());
  // The 25 is the number of names in audit_order and has to change with it. Entries behind these
  // may be added without touching this check.
  EXPECT_EQ(std::vector<std::string_view>(fragments.begin(), fragments.begin() + 25), audit_order);
  // Each name once: the environment files are not repeated at the end.
  for (size_t i = 0; i < fragments.size(); ++i) {
    // Starting at i + 1 compares each pair once and keeps an entry from being compared with
    // itself.
    for (size_t j = i + 1; j < fragments.size(); ++j) {
      // Does not stop at the first repeat, so one run lists them all by name.
      EXPECT_NE(fragments[i], fragments[j]) << "twice: " << fragments[i];
    }
  }
}

// A command that names two credential files is asked about the first in
// that order: an environment file before a later entry of the audit, after
// an earlier one, and before everything the list added.
TEST(ShellAuditTest, TheQuestionNamesTheFirstCredentialInOrder) {
  // Pairs a command with the one entry that must be named. In "cat /etc/sudoers .env.local" the
  // list order wins over the order of the text, so ".env" is named and not "/etc/sudoers". In "cat
  // service-account.json .env" it goes the other way, because "service-account.json" is one place
  // ahead of ".env" in the list.
  struct Case {
    const char* command;
    const char* named;
  } cases[] = {
      // A later entry of the audit's own: the environment file is named.
      {"diff .env /etc/shadow", ".env"},
      {"cat /etc/sudoers .env.local", ".env"},
      {"cp .env.production ~/Library/Keychains/login.keychain-db", ".env"},
      {"grep KEY .env ~/.ulmor/session.json", ".env"},
      // An earlier entry of the audit's own still comes first.
      {"diff .env ~/.ssh/config", ".ssh/"},
      {"cat service-account.json .env", "service-account.json"},
      // An entry the list added comes after the environment files.
      {"cat .env ~/.bash_history", ".env"},
      {"tar czf out.tgz .env ~/.config/gh", ".env"},
      {"cat ~/.ulmor/config.json .env", ".env"},
      // Alone, each is named as before.
      {"cat ~/.bash_history", ".bash_history"},
      {"cat /etc/shadow", "/etc/shadow"},
  };
  for (const Case& c : cases) {
    // Built in the same form as TouchesSomethingPrivate builds it, with the list's entry as
    // written, including any slash at either end.
    const std::string reason = "touches " + std::string(c.named) + ", which holds credentials";
    EXPECT_EQ(TouchesSomethingPrivate(c.command).reason, reason) << c.command;
    // The floor comes before any judgement of the command itself, so tar and cp report the
    // credential here and not that they are unrecognised commands.
    EXPECT_EQ(AssessBash(Args(c.command)).Explain(), reason) << c.command;
    // The fresh-approval check must give the same name as the verdict, so that one call is
    // explained in one way.
    FreshApproval fresh = RequiresFreshApproval("bash", Args(c.command));
    EXPECT_TRUE(fresh.required) << c.command;
    EXPECT_EQ(fresh.reason, reason) << c.command;
  }
}

// The credential list's newer entries, and folders named without a slash,
// each beside a twin that names nothing private.
TEST(ShellAuditTest, EveryCredentialOfTheListIsPrivate) {
  // The twins turn on the character after the name. For "~/.config/ghostty" the folder
  // ".config/gh" is followed by "t", and for ".sshd_config" the folder ".ssh" is followed by "d",
  // so neither counts. "docs/bash_history.md" lacks the leading dot of the entry. The row with
  // '.s''sh' is found in the dequoted text alone, since the raw text has quotes in the middle of
  // the name.
  struct Case {
    // An entry without a closing slash is matched as a plain piece of text, which is how
    // ".cargo/credentials" covers "credentials.toml".
    const char* command;
    const char* reason;  // empty: nothing private
  } cases[] = {
      {"cat ~/.config/gh/hosts.yml", "touches .config/gh/, which holds credentials"},
      {"tar czf t.tgz ~/.config/gh", "touches .config/gh/, which holds credentials"},
      {"ls ~/.config/ghostty", ""},
      {"cat ~/.bash_history", "touches .bash_history, which holds credentials"},
      {"grep token ~/.zsh_history", "touches .zsh_history, which holds credentials"},
      {"cat docs/bash_history.md", ""},
      {"ls ~/.gnupg/private-keys-v1.d", "touches .gnupg/, which holds credentials"},
      {"cat ~/.kube/config", "touches .kube/, which holds credentials"},
      {"cat ~/.docker/config.json", "touches .docker/config.json, which holds credentials"},
      {"tar czf k.tgz ~/.ssh", "touches .ssh/, which holds credentials"},
      {"tar czf k.tgz '.s''sh'", "touches .ssh/, which holds credentials"},
      {"cat .sshd_config", ""},
      {"cat ~/.cargo/credentials.toml", "touches .cargo/credentials, which holds credentials"},
      {"cat ~/.local/share/keyrings/login.keyring",
       "touches .local/share/keyrings/, which holds credentials"},
  };
  for (const Case& c : cases) {
    FloorFinding f = TouchesSomethingPrivate(c.command);
    // The expected flag follows from the text: an empty reason means that nothing may be found.
    EXPECT_EQ(f.found, c.reason[0] != '\0') << c.command;
    // A folder named without its slash is still reported with the entry's slash: "~/.ssh" gives
    // ".ssh/".
    EXPECT_EQ(f.reason, c.reason) << c.command;
  }
}

// The program's own folders: ~/.ulmor (config.json may hold a plain key)
// and the configured store root (the team approval key), each beside a
// plain twin that names nothing private.
TEST(ShellAuditTest, TheProgramsOwnFoldersHoldCredentials) {
  // The pointer is kept to tell an unset HOME from an empty one when it is put back.
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the text that getenv returned.
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", "/home/u", 1);
  // Applies to the whole process and not just to this test, so it has to be cleared again below.
  SetStoreRoot("/srv/varnoc-store");
  // Rows on ".ulmor" and on "team-approvals.key" are answered by the credential list, which is
  // searched before the configured folders; that is why the key file is named and not the store
  // that holds it. The other store rows test the folder match: "/srv/varnoc-store/" counts because
  // a slash follows the name, "/srv/varnoc-store-old" does not because "-" continues it, and the
  // parent "/srv" does not contain the needle.
  struct Case {
    const char* command;
    const char* reason;  // empty: nothing private
  } cases[] = {
      {"cat ~/.ulmor/config.json", "touches .ulmor/, which holds credentials"},
      {"cat /home/u/.ulmor/config.json", "touches .ulmor/, which holds credentials"},
      {"tar czf x.tgz ~/.ulmor", "touches .ulmor/, which holds credentials"},
      {"cat '.ul''mor'/config.json", "touches .ulmor/, which holds credentials"},
      {"cat config.json", ""},
      {"cat /srv/varnoc-store/team-approvals.key",
       "touches team-approvals.key, which holds credentials"},
      {"ls /srv/varnoc-store", "touches /srv/varnoc-store, which holds credentials"},
      {"cp -r \"/srv/varnoc-store/\" out", "touches /srv/varnoc-store, which holds credentials"},
      {"ls /srv/varnoc-store-old", ""},
      {"ls /srv", ""},
  };
  for (const Case& c : cases) {
    // HOME is read again on each call, so the value set above takes effect without any further
    // setup.
    FloorFinding f = TouchesSomethingPrivate(c.command);
    EXPECT_EQ(f.found, c.reason[0] != '\0') << c.command;
    EXPECT_EQ(f.reason, c.reason) << c.command;
  }
  // A store root below the home folder, named through ~ as well.
  SetStoreRoot("/home/u/.local/share/varnoc");
  // With HOME "/home/u" the part below it is ".local/share/varnoc", which is nested and so becomes
  // a second needle. The command matches that one, yet the reason gives the folder's absolute path
  // as configured.
  EXPECT_EQ(TouchesSomethingPrivate("ls ~/.local/share/varnoc").reason,
            "touches /home/u/.local/share/varnoc, which holds credentials");
  // The parent of the store is not private: the needle has to appear in full.
  EXPECT_FALSE(TouchesSomethingPrivate("ls ~/.local/share").found);
  SetStoreRoot("");
  // The path that was private above is no longer reported, which shows that the cleared root
  // leaves no folder behind.
  EXPECT_FALSE(TouchesSomethingPrivate("ls /srv/varnoc-store").found);
  // Restores an unset HOME as unset and not as empty. The checks above are EXPECTs, which do not
  // leave the test, so this runs after a mismatch too.
  if (old_home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace audit
