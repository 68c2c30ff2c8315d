/*
 * Runs a verification command through a shell tool and hands its outcome to a recorder. A command
 * is first screened as text, so that the exit status recorded is that of the checks and not of a
 * pipe, a later command or a background job. A refused command is neither run nor recorded. An
 * accepted one goes to the shell with the caller's other arguments, and its result is recorded
 * before it is returned.
 */
#include "devuvovidu/verify_tool.h"

#include "platform/json.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

constexpr std::string_view kVerifyDescription =
    "Run a real acceptance, test, build, or lint command. Set final:true only for comprehensive "
    "verification of this task after all repairs; a passing final run supersedes earlier failed "
    "attempts without deleting their logs. The runner records actual exit status for independent "
    "QA. Echo, version probes, skipped tests, and installation are not acceptance.";
constexpr std::string_view kVerifyParameters =
    R"({"type":"object","properties":{"command":{"type":"string"},"timeout_ms":{"type":"integer"},"final":{"type":"boolean"}},"required":["command"],"additionalProperties":false})";

// Newlines are absent here because verificationRefusal turns them away before words are looked at.
bool WordBreak(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '&':
    case '|':
    case ';':
    case '(':
    case ')':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

// Whether a word of its own is one that turns a failure into success or runs
// text as a command: "exit", "eval" or the negation "!".
bool HasStatusWord(std::string_view command) {
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && WordBreak(command[i])) ++i;
    size_t start = i;
    while (i < command.size() && !WordBreak(command[i])) ++i;
    // Whole words are compared: "! make" is caught, while "./test_exit" and "a != b" are not.
    // Trailing separators leave an empty word, which matches nothing.
    std::string_view word = command.substr(start, i - start);
    if (word == "exit" || word == "eval" || word == "!") return true;
  }
  return false;
}

// A lone "&" puts a command into the background, so the chain's status is
// no longer its own; "&&", ">&" (as in 2>&1) and "&>" are kept.
bool HasBackground(std::string_view command) {
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] != '&') continue;
    if (i > 0 && command[i - 1] == '>') continue;
    if (i + 1 < command.size() && command[i + 1] == '&') {
      // Steps over the second "&" of a pair; otherwise the one in "a && b", followed by a space,
      // would count as lone.
      ++i;
      continue;
    }
    if (i + 1 < command.size() && command[i + 1] == '>') continue;
    return true;
  }
  return false;
}

}  // namespace

// An empty result means the command is accepted. The first matching test picks the message, so
// "make; ctest | tail" is refused as piped. Searching for a single "|" also refuses "||", which
// could hide a failure, while "&&" passes because a failing link ends the chain with its own
// status.
std::string_view verificationRefusal(std::string_view command) {
  if (platform::TrimSpace(command).empty()) return kBlankVerification;
  if (command.find('|') != std::string_view::npos) return kPipedVerification;
  if (command.find_first_of(";\n\r`") != std::string_view::npos ||
      command.find("$(") != std::string_view::npos ||
      command.find("$'") != std::string_view::npos || HasBackground(command) ||
      HasStatusWord(command)) {
    return kChainedVerification;
  }
  return {};
}

// An exact name wins over one that differs in case, wherever it stands:
// {"command":"a","Command":"b"} gives "a". Among several inexact ones the last visited is taken.
// The pointer refers into args, which must outlive it.
const platform::Json* toolArgument(const platform::Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const platform::Json* exact = nullptr;
  const platform::Json* folded = nullptr;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it.key() == name) {
      exact = &it.value();
    } else if (platform::EqualFoldASCII(it.key(), name)) {
      folded = &it.value();
    }
  }
  return exact != nullptr ? exact : folded;
}

verificationTool::verificationTool(std::shared_ptr<tools::Tool> shell, RecordCheck record)
    : shell_(std::move(shell)), record_(std::move(record)) {}

// Both members share the one tool; a set bash_ is what makes Execute run the command apart.
verificationTool::verificationTool(std::shared_ptr<tools::BashTool> shell, RecordCheck record)
    : shell_(shell), bash_(std::move(shell)), record_(std::move(record)) {}

tools::Definition verificationTool::GetDefinition() const {
  return tools::Definition{.name = "verify",
                           .description = std::string(kVerifyDescription),
                           .parameters = std::string(kVerifyParameters),
                           .defer_load = false,
                           .read_only = false};
}

platform::Result<tools::Result> verificationTool::Execute(const platform::Context& ctx,
                                                          std::string_view arguments) {
  platform::Result<platform::Json> args = platform::ParseJson(arguments);
  if (!args.ok() || !args->is_object()) return tools::Error(std::string(kBlankVerification));
  const platform::Json* command_value = toolArgument(*args, "command");
  if (command_value == nullptr || !command_value->is_string()) {
    return tools::Error(std::string(kBlankVerification));
  }
  const std::string command = command_value->get<std::string>();
  if (std::string_view refusal = verificationRefusal(command); !refusal.empty()) {
    return tools::Error(std::string(refusal));
  }
  const platform::Json* final_value = toolArgument(*args, "final");
  // A missing or non-boolean value counts as false, so "final":"true" as a string does not make a
  // run final.
  const bool final =
      final_value != nullptr && final_value->is_boolean() && final_value->get<bool>();

  // Written from the parsed object that was screened, with every member kept, so timeout_ms
  // reaches the shell too.
  const std::string shell_arguments = platform::WriteJsonInOrder(*args);
  platform::Result<tools::Result> ran = bash_ != nullptr ? bash_->ExecuteApart(ctx, shell_arguments)
                                                         : shell_->Execute(ctx, shell_arguments);
  // Without a result there is no outcome to record. A command that merely fails still gives a
  // result and goes on to the recorder.
  if (!ran.ok()) return ran;
  // A check that the job's end (the user's Stop, a closing program) cut
  // short says nothing about the project: it is not recorded.
  if (ctx.Done()) return ran;
  // If recording fails, the caller gets that error in place of the result, so an unrecorded check
  // is not reported as done.
  if (platform::Status recorded = record_(command, *ran, final); !recorded.ok()) {
    return recorded.error();
  }
  return ran;
}

}  // namespace devuvovidu
