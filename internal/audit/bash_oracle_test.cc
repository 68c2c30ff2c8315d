// bash itself as the oracle: each command line runs under /bin/bash with a
// PATH that finds nothing and a command_not_found_handle that only records
// the name, so every command bash would start is written down and none
// runs. The audit must see each of them as the command word of a part, or
// treat the line as one with command substitution.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/audit/command_line.h"
#include "internal/audit/words.h"
#include "platform/process.h"
#include "platform/text.h"

namespace audit {
namespace {

using Names = std::vector<std::string>;

constexpr std::string_view kMark = "\x01ran ";

// The names bash passes to the command-not-found handler, sorted (the
// commands of a pipeline start in any order). The handler writes to
// standard error, which neither pipes nor substitutions capture.
Names RunByBash(const std::string& command) {
  platform::ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {"-c", command};
  spec.env = {"PATH=/nonexistent/varnoc-oracle", "HOME=/nonexistent/varnoc-oracle",
              "BASH_FUNC_command_not_found_handle%%=() { printf '\\001ran %s\\n' \"$1\" >&2; }"};
  platform::Result<platform::ProcessOutcome> out =
      platform::RunProcess(platform::Context::Background(), spec);
  EXPECT_TRUE(out.ok());
  Names names;
  if (!out.ok()) return names;
  for (std::string_view line : platform::Split(out->output, "\n")) {
    if (platform::StartsWith(line, kMark)) names.emplace_back(line.substr(kMark.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every word the audit reads as a wrapper or as the command word of a part.
std::set<std::string> SeenByAudit(const std::string& command) {
  std::set<std::string> seen;
  for (const std::string& part : SplitCommands(command)) {
    Words words = ShellWords(part);
    size_t peeled = words.size() - PeelCommand(words).size();
    for (size_t i = 0; i < words.size() && i <= peeled; ++i) seen.insert(words[i]);
  }
  return seen;
}

TEST(BashOracleTest, AuditSeesEveryCommandBashRuns) {
  struct Case {
    const char* command;
    Names run;  // what bash runs
  } cases[] = {
      // Comments.
      {"echo hi # rm -rf x", {}},
      {"echo hi #'\nrm -rf x\n#'", {"rm"}},
      {"ls #\\\nrm -rf x", {"ls", "rm"}},
      {"ls;#x\nrm y", {"ls", "rm"}},
      {"echo a#b; cat", {"cat"}},
      {"echo $#; wc", {"wc"}},
      {"(( 1 #x )); rm y", {"rm"}},
      // Here-documents.
      {"cat <<EOF\nrm -rf x\nEOF", {"cat"}},
      {"cat <<EOF\necho it's\nEOF\nrm -rf y\n#'", {"cat", "rm"}},
      {"cat <<'E'\n'\nE\nrm x", {"cat", "rm"}},
      {"cat <<-EOF\n\trm x\n\tEOF\nls", {"cat", "ls"}},
      {"cat << \"E F\" ; ls\nrm x\nE F\nwc", {"cat", "ls", "wc"}},
      {"cat <<A <<B\nx\nA\ny\nB\nls", {"cat", "ls"}},
      {"cat <<EOF; echo '\n'\nEOF\nrm x", {"cat", "rm"}},
      {"cat <<EOF\nfoo\\\nEOF\nrm x\nEOF\nls", {"cat", "ls"}},
      {"cat <<'EOF'\nfoo\\\nEOF\nrm x", {"cat", "rm"}},
      {"cat <<EOF\n$(rm x) `id -u`\nEOF", {"rm", "id", "cat"}},
      {"cat <<'EOF'\n$(rm x) `id`\nEOF", {"cat"}},
      {"cat <<\\EOF\n$(rm x)\nEOF", {"cat"}},
      {"cat <<<EOF\nrm x\nEOF", {"cat", "rm", "EOF"}},
      {"(( y = 1<<EOF ))\nrm x\nEOF", {"rm", "EOF"}},
      {"echo ${a/<<X}\nrm x\nX}", {"rm", "X}"}},
      {"echo $[1<<X]\nrm x\nX", {"rm", "X"}},
      {"cat <<EOF\nx\n EOF\nEOF \nrm x\nEOF", {"cat"}},
      {"cat <<E\\\nOF\nx\nEOF\nrm x", {"cat", "rm"}},
      {"cat <<EOF | rm x\nbody\nEOF", {"cat", "rm"}},
      {"echo $(cat <<EOF\n)\nEOF\n); rm x", {"cat", "rm"}},
      {"echo $(ls #)\n); rm x", {"ls", "rm"}},
      {"echo ${x:-#}'; rm x'; echo ${x:-'}'}; rm y", {"rm"}},
      {"case a in a) rm y;; esac", {"rm"}},
      {"echo `ls #`; rm x", {"ls", "rm"}},
      {"echo `cat <<E`\nrm x\nE", {"cat", "rm", "E"}},
      {"cat <<$'E'\nx\nE\nrm y", {"cat", "rm"}},
      {"[[ a == #x ]]; rm y", {}},
      {"a=( #x\n1 ); rm y", {"rm"}},
      {"echo ${x:- #y}; rm z", {"rm"}},
      {"echo \"${x:-\"'\"}\" ; rm -rf y ; echo \"'\"", {"rm"}},
      {"echo \"${x:-'}'}\" ; rm y", {"rm"}},
      {"echo ${x/\"}\"/a} \"${x/'}'/a}\"; rm y", {"rm"}},
      {"echo \"${x:-a'b}\"; rm y'", {}},
      {"x=(a \"b;c\" #'\n'd'); rm y", {"rm"}},
      {"echo \"${x:-\"${y:-\"a;b\"}\"}\" ; rm y", {"rm"}},
      // Assignments and quoting, as the earlier mends read them.
      {"A=\"x y\" rm -rf x", {"rm"}},
      {"A='x y' B=$'a\\tb' sudo ls", {"sudo"}},
      {"echo \\\" ; rm -rf x ; echo \\\"", {"rm"}},
      {"echo $'it\\'s' ; rm -rf x", {"rm"}},
      {"\\rm -rf x; \"sudo\" ls; git \"push\"", {"rm", "sudo", "git"}},
      {"if true; then rm -rf x; fi", {"rm"}},
      {"</dev/null rm -rf x", {"rm"}},
      {"nohup nice -n 5 rm x", {"nohup"}},
      {"ls | grep a && wc || cut", {"ls", "grep", "wc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Names run = RunByBash(c.command);
    Names expected = c.run;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run, expected);
    // A command inside backquotes is covered by the substitution rule (the
    // line is risky and needs a fresh approval) rather than read as a part.
    std::set<std::string> seen = SeenByAudit(c.command);
    bool substitution = HasCommandSubstitution(c.command);
    for (const std::string& name : run) {
      EXPECT_TRUE(seen.count(name) > 0 || substitution)
          << name << " runs but the audit does not see it";
    }
  }
}

}  // namespace
}  // namespace audit
