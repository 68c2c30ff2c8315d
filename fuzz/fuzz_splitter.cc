// links: audit
// Random command lines through the shell command reader and the audit's
// checks: nothing may crash, and every part is a trimmed, non-empty stretch.
// The input is also mixed with hostile lines (comments, here-documents,
// ${ cmd; }, program-running assignments, sed and awk scripts), and two
// properties bash guarantees are checked on it: a comment hides the rest of
// its line, and a here-document with a quoted delimiter hides its body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/command_line.h"
#include "internal/audit/script_effects.h"
#include "internal/audit/shell_audit.h"
#include "internal/audit/words.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

constexpr std::string_view kSeeds[] = {
    "echo hi #'\nrm -rf x\n#'",
    "cat <<EOF\necho it's\nEOF\nrm -rf y\n#'",
    "cat <<-'E F'\n\t$(rm x)\n\tE F\nls",
    "cat <<EOF\n$(rm x) `id` ${ wc; }\nEOF\n",
    "(( y = 1<<EOF ))\nrm x\nEOF",
    "echo ${a/<<X}\nrm x\nX}",
    "echo ${ rm -rf x; } ${| sudo ls; }",
    "A=\"x y\" GIT_PAGER='rm -rf x' env -S 'PATH=/tmp git log'",
    "export LD_PRELOAD=x.so; IFS=/ ls",
    "sed -ne '/x/{p;e id' -e '}' f; sed 's/a/b/w out'",
    "awk 'BEGIN{system(\"id\"); print | \"sh\"; print > \"o\"}'",
    "rg --pre ./x foo; sort --compress=sh; man -aP less ls; find . -fprintf o %p",
    "node -pe 1; perl -lne print; ruby -e 1",
};

void Check(std::string_view command) {
  size_t total = 0;
  for (const std::string& part : audit::SplitCommands(command)) {
    if (part.empty() || platform::TrimSpace(part).size() != part.size()) std::abort();
    total += part.size();
    audit::Words assignments;
    audit::Words words = audit::PeelCommand(audit::ShellWords(part), &assignments);
    for (const std::string& a : assignments)
      (void)audit::VariableRunsPrograms(audit::AssignedName(a));
    if (!words.empty()) {
      audit::Words rest(words.begin() + 1, words.end());
      for (std::string_view name : {"sed", "awk", "rg", "sort", "man"}) {
        (void)audit::EffectOfScript(name, rest);
      }
    }
  }
  (void)audit::HasWriteRedirect(command);
  (void)audit::SedScriptEffect(command);
  (void)audit::AwkProgramEffect(command);
  std::string args = "{\"command\":" + platform::JsonString(command) + "}";
  audit::Decision d = audit::AssessBash(args);
  if (d.verdict != "safe" && d.verdict != "risky") std::abort();
  if (d.reasons.size() != 1) std::abort();
  audit::FreshApproval fresh = audit::RequiresFreshApproval("bash", args);
  if (fresh.required == fresh.reason.empty()) std::abort();
  if (!platform::StartsWith(audit::ApprovalScope("bash", args), "bash:")) std::abort();
  (void)total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  Check(command);
  if (size == 0) return 0;
  std::string_view seed = kSeeds[data[0] % (sizeof(kSeeds) / sizeof(kSeeds[0]))];
  std::string_view rest = command.substr(1);
  Check(std::string(seed) + std::string(rest));
  Check(std::string(rest) + "\n" + std::string(seed));

  // A comment hides the rest of its line, whatever it holds.
  std::string line(rest.substr(0, rest.find('\n')));
  if (audit::SplitCommands("ls #" + line) != std::vector<std::string>{"ls"}) std::abort();

  // A quoted delimiter's body is data, whatever it holds.
  if (rest.find("VARNOC_EOF") == std::string_view::npos) {
    std::string doc = "cat <<'VARNOC_EOF'\n" + std::string(rest) + "\nVARNOC_EOF\nrm -rf x";
    std::vector<std::string> want = {"cat <<'VARNOC_EOF'", "rm -rf x"};
    if (audit::SplitCommands(doc) != want) std::abort();
  }
  return 0;
}
