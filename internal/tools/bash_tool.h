// "bash": runs one command line through the shell in the workspace root.
//
// The command runs as `<shell> -o pipefail -c COMMAND` (so a pipeline fails
// when any stage fails), in its own process group, with standard input from
// /dev/null and standard output and standard error combined. At the time
// limit, or when the call's context is cancelled, the whole group is killed;
// output that background children hold open is waited for only briefly.
// The result is the combined output, bounded to 32768 head and 4096 tail
// bytes, then a status line ("Command exited N.", "Command timed out after
// D."); status 141 gets one more line saying that a stage ended by SIGPIPE
// (as in `producer | head`) produced the output shown. It is an error result
// exactly when the exit code is not 0. Execute never returns an error.
//
// With a Confinement (WithConfinement), a call that no person approved (see
// platform::Context's approval mark) runs inside it; where commands cannot
// be confined such a call runs nothing and gives the error result "bash: "
// followed by kUnconfinableCommand; and when the Confinement says the next
// command should be asked (Confinement::AskReason), the call gives an
// approval error (audit/approval.h) whose question is the shell's own
// (audit::ApprovalQuestion, with the working folder) followed by that reason. A
// call a person approved runs outside it, with the sandbox held meanwhile
// (Confinement::RunOutside).
#ifndef VARNOC_INTERNAL_TOOLS_BASH_TOOL_H_
#define VARNOC_INTERNAL_TOOLS_BASH_TOOL_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/boundary/confinement.h"
#include "internal/tools/tool.h"
#include "internal/tools/workspace.h"

namespace tools {

// The shell the tool runs unless told otherwise.
inline constexpr std::string_view kDefaultShell = "/bin/bash";

// The variable holding the program's own API key, which commands never see.
inline constexpr std::string_view kApiKeyVariable = "GORVANE_API_KEY";

// The program's environment less kApiKeyVariable: what commands get unless
// a tool is given an environment of its own.
std::vector<std::string> ShellEnvironment();

class BashTool : public Tool {
 public:
  // Runs kDefaultShell with a limit of 60 seconds per call, with the
  // program's environment less kApiKeyVariable.
  explicit BashTool(Workspace ws);

  // Makes `env` (NAME=value entries) the whole environment of every command;
  // an empty list leaves commands with an empty environment.
  BashTool& WithEnvironment(std::vector<std::string> env);
  // Runs `program` as the shell.
  BashTool& WithShell(std::string program);
  // Confines the calls no person approved; shared by the tools of one run.
  BashTool& WithConfinement(std::shared_ptr<boundary::Confinement> confinement);

  // The environment of every command.
  std::vector<std::string> Environment() const;

  Definition GetDefinition() const override;
  platform::Result<Result> Execute(const platform::Context& ctx,
                                   std::string_view arguments) override;
  // As Execute, but a confined command runs in a sandbox of its own
  // (boundary::Confinement::RunApart), so that nothing an earlier command
  // left running traces it or answers for it: for a check whose status the
  // program records.
  platform::Result<Result> ExecuteApart(const platform::Context& ctx, std::string_view arguments);

  // The time limit of a call: `timeout_ms` when above 0, else `fallback`,
  // never more than 600 seconds.
  static std::chrono::milliseconds TimeLimit(int64_t timeout_ms,
                                             std::chrono::milliseconds fallback);

 private:
  platform::Result<Result> Run(const platform::Context& ctx, std::string_view arguments,
                               bool apart);
  const Workspace ws_;
  std::optional<std::vector<std::string>> environment_;
  std::string shell_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<boundary::Confinement> confinement_;
};

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_BASH_TOOL_H_
