// "verify": runs a worker's acceptance command through its shell tool and
// records the outcome as a check of the run, which is what decides whether
// the task passed.
//
// A verification records a passing check only for a command whose exit
// status can really fail, so before anything runs (and with nothing
// recorded) it refuses:
//   - a blank command: "Verification requires a command.";
//   - any "|" (also in "||"): kPipedVerification;
//   - a ";", a lone "&" (background), a line feed or carriage return, a
//     backquote, "$(" or "$'", or "exit", "eval" or "!" as a word of its
//     own: kChainedVerification. "&&" chains and the redirections "2>&1"
//     and "&>" stay allowed.
// Otherwise the command runs through the shell tool with the call's
// arguments ("timeout_ms" reaches it; it ignores "final"; a bash tool runs
// it apart, see below) and the record
// operation gets the command, the shell's result (a failed check when it is
// an error result) and the final flag. A failed record ends the agent's
// turn with its error. A verify tool belongs to one agent.
#ifndef VARNOC_DEVUVOVIDU_VERIFY_TOOL_H_
#define VARNOC_DEVUVOVIDU_VERIFY_TOOL_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/tools/bash_tool.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

inline constexpr std::string_view kBlankVerification = "Verification requires a command.";
inline constexpr std::string_view kPipedVerification =
    "Varnoc AI verification requires an unpiped command on Windows so a failed test cannot be "
    "hidden by an output filter.";
inline constexpr std::string_view kChainedVerification =
    "Varnoc AI verification requires one command or an && chain, without ;, &, line breaks, "
    "command substitution, !, eval or exit, so a failed check cannot be recorded as passing.";

// Records one verification: (command as given, the shell's result, final).
using RecordCheck = std::function<platform::Status(std::string_view command,
                                                   const tools::Result& result, bool final)>;

class verificationTool : public tools::Tool {
 public:
  verificationTool(std::shared_ptr<tools::Tool> shell, RecordCheck record);
  // Over a bash tool, the command runs through its ExecuteApart: a confined
  // check runs in a sandbox of its own, with the run's shared sandbox held
  // meanwhile, so that no process an earlier command left running traces
  // the check's shell and changes the status recorded for it.
  verificationTool(std::shared_ptr<tools::BashTool> shell, RecordCheck record);

  tools::Definition GetDefinition() const override;
  platform::Result<tools::Result> Execute(const platform::Context& ctx,
                                          std::string_view arguments) override;

 private:
  const std::shared_ptr<tools::Tool> shell_;
  const std::shared_ptr<tools::BashTool> bash_;  // the same shell, when it is one
  const RecordCheck record_;
};

// The refusal text for a verification command, or empty when it may run.
std::string_view verificationRefusal(std::string_view command);

// The member `name` of a call's arguments the way the tools decode them: an
// exact key wins, else the last key equal to it ignoring ASCII case; null
// when there is none. The guard and verify read the command the shell will
// run.
const platform::Json* toolArgument(const platform::Json& args, std::string_view name);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_VERIFY_TOOL_H_
