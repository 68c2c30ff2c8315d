/*
 * Drives a verify tool over a real bash shell in a temporary worker tree and checks what comes
 * back against what was recorded. A call passes raw JSON arguments to the tool; a command that is
 * not refused runs in the tree, and the recorder then appends to the shared list of checks and
 * writes a log in the team folder. The tests compare the returned result with that list and that
 * folder, so a wrong answer and a wrong record show up separately. The session bus test instead
 * runs two bash tools directly, one with the workers' environment and one without.
 */
#include "devuvovidu/verify_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devuvovidu/git.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/worker_job.h"
#include "devuvovidu/worker_job_testing.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/workspace.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The JSON writer escapes the command, so one that holds double quotes, such as the printf below,
// still arrives as a single string.
std::string BashArgsOf(std::string_view command) {
  platform::JsonWriter w;
  w.BeginObject().Key("command").String(command).EndObject();
  return w.Take();
}

// A verify tool over a worker tree's shell, recording into the team folder
// the way a worker job does.
class VerifyToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Init().ok());
    tree_ = trees_.AddWorkerTree("api", "1712");
    auto ws = tools::NewWorkspace(tree_);
    ASSERT_TRUE(ws.ok());
    // Kept as a BashTool pointer, not a plain Tool, so that the constructor taking a bash tool is
    // chosen and the checks run through ExecuteApart.
    auto bash = std::make_shared<tools::BashTool>(*ws);
    bash->WithEnvironment(workerEnvironment());
    // The recorder gets the address of checks_, and the run name and attempt 2 given here reappear
    // in the log names, as in api-1712-2-1.log.
    tool_ = std::make_unique<verificationTool>(
        bash, workerCheckRecorder(trees_.store(), "api-1712", 2, &checks_));
  }

  // Takes the arguments unparsed, so a test can also send malformed JSON. The context is a fresh
  // one that nothing cancels.
  platform::Result<tools::Result> Verify(std::string_view arguments) {
    return tool_->Execute(platform::Context(), arguments);
  }

  // A folder that cannot be listed reads as no logs, which covers a test in which nothing has
  // created it.
  std::vector<std::string> Logs() {
    auto names = platform::ListDir(trees_.project().Path(".quarnel/team/checks"));
    return names.ok() ? *names : std::vector<std::string>{};
  }

  WorkerTrees trees_;
  std::string tree_;
  std::vector<Check> checks_;
  // Declared after checks_ and therefore destroyed before it, so the recorder's pointer never
  // outlives the list.
  std::unique_ptr<verificationTool> tool_;
};

TEST_F(VerifyToolTest, Definition) {
  tools::Definition d = tool_->GetDefinition();
  EXPECT_EQ(d.name, "verify");
  EXPECT_FALSE(d.read_only);
  EXPECT_FALSE(d.defer_load);
  // Compared as exact text, so a change in key order or spacing fails here too.
  EXPECT_EQ(
      d.parameters,
      R"({"type":"object","properties":{"command":{"type":"string"},"timeout_ms":{"type":"integer"},"final":{"type":"boolean"}},"required":["command"],"additionalProperties":false})");
  EXPECT_THAT(d.description, StartsWith("Run a real acceptance, test, build, or lint command."));
}

TEST_F(VerifyToolTest, RefusalsRunNothingAndRecordNothing) {
  // The arguments are raw literals, so \n and \r reach the tool as JSON escapes and become line
  // breaks only when decoded. Commands ending in a parenthesis need the j delimiter, because )"
  // would close a plain raw literal early.
  struct Case {
    std::string arguments;
    std::string_view refusal;
  } cases[] = {
      {R"({"command":"   "})", kBlankVerification},
      {R"({"command":""})", kBlankVerification},
      {R"({})", kBlankVerification},
      {R"({"command":7})", kBlankVerification},
      {R"(not json)", kBlankVerification},
      {R"({"command":"npm test | tee out.txt"})", kPipedVerification},
      {R"({"command":"npm test || true"})", kPipedVerification},
      {R"({"command":"npm test; true"})", kChainedVerification},
      {R"({"command":"touch ran & true"})", kChainedVerification},
      {R"({"command":"npm test &"})", kChainedVerification},
      {R"({"command":"npm test\ntrue"})", kChainedVerification},
      {R"({"command":"npm test\rtrue"})", kChainedVerification},
      {R"({"command":"exit 0"})", kChainedVerification},
      {R"({"command":"npm test && exit 0"})", kChainedVerification},
      {R"j({"command":"(exit 0)"})j", kChainedVerification},
      {R"({"command":"! npm test"})", kChainedVerification},
      {R"({"command":"eval 'npm test'"})", kChainedVerification},
      {R"({"command":"echo `true`"})", kChainedVerification},
      {R"j({"command":"echo $(true)"})j", kChainedVerification},
      {R"({"command":"echo $'\\x41'"})", kChainedVerification},
  };
  for (const Case& c : cases) {
    auto got = Verify(c.arguments);
    // A refusal is an error result inside an ok answer, unlike a failed record, which makes the
    // answer itself an error.
    ASSERT_TRUE(got.ok()) << c.arguments;
    EXPECT_TRUE(got->is_error) << c.arguments;
    ASSERT_EQ(got->content.size(), 1u);
    EXPECT_EQ(got->content[0].text, c.refusal) << c.arguments;
  }
  EXPECT_TRUE(checks_.empty());
  EXPECT_TRUE(Logs().empty());
  // The "touch ran & true" case would have left this file behind, so its absence shows that the
  // refusal came before the shell.
  EXPECT_FALSE(platform::FileExists(tree_ + "/ran"));
}

TEST_F(VerifyToolTest, ChainsAndRedirectionsRunAndAreRecorded) {
  // The order matters because the cases share one tree: the redirection into .cache must fail
  // before the next case creates that folder.
  struct Case {
    const char* command;
    bool passed;
  } cases[] = {
      {"true && echo chained", true},
      {"echo out 2>&1", true},
      {"echo out &> .cache/v.log && cat .cache/v.log", false},  // no .cache folder: fails
      {"mkdir -p .cache && echo out &> .cache/v.log && cat .cache/v.log", true},
      {"echo 'exit-code' && echo !done", true},  // words that merely contain them
      {"true && false", false},
  };
  for (const Case& c : cases) {
    platform::JsonWriter w;
    w.BeginObject().Key("command").String(c.command).EndObject();
    auto got = Verify(w.str());
    ASSERT_TRUE(got.ok()) << c.command;
    EXPECT_EQ(got->is_error, !c.passed) << c.command << ": " << got->content.at(0).text;
  }
  // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
  ASSERT_EQ(checks_.size(), std::size(cases));
  for (size_t i = 0; i < checks_.size(); ++i) {
    EXPECT_EQ(checks_[i].command, cases[i].command);
    EXPECT_EQ(checks_[i].passed, cases[i].passed) << cases[i].command;
  }
  EXPECT_THAT(checks_[0].output, HasSubstr("chained"));
}

// A session bus that is really up (a dbus-daemon of the test's own): a shell
// with the workers' environment cannot reach it, a plain one can.
TEST_F(VerifyToolTest, WorkersCannotReachTheSessionBus) {
  const std::string daemon = FindOnPath("dbus-daemon", platform::CurrentEnvironment());
  if (daemon.empty() || FindOnPath("dbus-send", platform::CurrentEnvironment()).empty()) {
    GTEST_SKIP() << "no dbus-daemon or dbus-send";
  }
  platform::ProcessSpec spec;
  spec.program = daemon;
  // With --fork the started process returns while the daemon lives on, so its pid is printed as
  // well, for the kill at the end. Address and pid both go to standard output, in that order.
  spec.args = {"--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1"};
  spec.env = platform::CurrentEnvironment();
  auto started = platform::RunProcess(platform::Context(), spec);
  ASSERT_TRUE(started.ok() && started->exit_code == 0);
  std::vector<std::string> lines;
  for (std::string_view line : platform::Fields(started->output)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), 2u) << started->output;
  const std::string address = lines[0];
  const int pid = std::stoi(lines[1]);

  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old_bus only tells a
  // variable that was unset from one that was set but empty.
  const std::string saved = old_bus != nullptr ? old_bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  auto ws = tools::NewWorkspace(tree_);
  ASSERT_TRUE(ws.ok());
  auto worker = std::make_shared<tools::BashTool>(*ws);
  // The environment is built after the live address was set, so the worker's shell is tested with
  // a reachable bus in the parent's environment.
  worker->WithEnvironment(workerEnvironment());
  // The control: its success shows that the daemon answers, so the worker's failure must come from
  // its environment.
  auto plain = std::make_shared<tools::BashTool>(*ws);
  const std::string ask = BashArgsOf(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.ListNames");
  auto from_worker = worker->Execute(platform::Context(), ask);
  auto from_plain = plain->Execute(platform::Context(), ask);
  auto shown =
      worker->Execute(platform::Context(), BashArgsOf("printf %s \"$DBUS_SESSION_BUS_ADDRESS\""));
  ::kill(pid, SIGTERM);
  if (old_bus != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // Checked only after the daemon is stopped and the variable restored, because a failing ASSERT
  // leaves the test at once and would skip both.
  ASSERT_TRUE(from_worker.ok() && from_plain.ok() && shown.ok());
  EXPECT_FALSE(from_plain->is_error) << from_plain->content.at(0).text;
  EXPECT_TRUE(from_worker->is_error) << from_worker->content.at(0).text;
  EXPECT_THAT(shown->content.at(0).text, HasSubstr("unix:path=/dev/null"));
}

TEST_F(VerifyToolTest, AFailedCheckIsLoggedUnderItsRunAttemptAndNumber) {
  auto first = Verify(R"({"command":"echo first","final":"true"})");
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->is_error);
  auto second = Verify(R"({"command":"false","final":true})");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->is_error);  // the shell's error result, unchanged
  EXPECT_THAT(second->content.at(0).text, HasSubstr("Command exited 1."));

  ASSERT_EQ(checks_.size(), 2u);
  EXPECT_FALSE(checks_[0].final);  // only the boolean true is final
  EXPECT_TRUE(checks_[1].final);
  EXPECT_FALSE(checks_[1].passed);
  EXPECT_EQ(checks_[1].command, "false");
  // Run api-1712, attempt 2, second check: the passing "echo first" took number 1, so passing and
  // failing checks share one count.
  EXPECT_EQ(checks_[1].log, ".quarnel/team/checks/api-1712-2-2.log");
  EXPECT_THAT(Logs(), testing::UnorderedElementsAre("api-1712-2-1.log", "api-1712-2-2.log"));
  auto log = platform::ReadFile(trees_.project().Path(".quarnel/team/checks/api-1712-2-2.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(*log, second->content.at(0).text);
}

TEST_F(VerifyToolTest, TheTimeLimitReachesTheShell) {
  // The command would succeed after five seconds, so a timeout can only come from the 200 ms
  // limit. Running out of time counts as a failed check and is recorded, unlike the cancelled call
  // in the next test.
  auto got = Verify(R"({"command":"sleep 5","timeout_ms":200})");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->is_error);
  EXPECT_THAT(got->content.at(0).text, HasSubstr("timed out"));
  ASSERT_EQ(checks_.size(), 1u);
  EXPECT_FALSE(checks_[0].passed);
}

TEST_F(VerifyToolTest, ACheckCutShortByTheJobsEndIsNotRecorded) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context());
  const std::string started = platform::JoinPath(tree_, "started");
  // Waits for the file the command creates, so the cancel lands while the shell is running and not
  // before it starts. The cancel function is copied by name because a default capture does not
  // portably cover structured bindings.
  std::thread stopper([&, cancel = cancel] {
    while (!platform::FileExists(started))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto got = tool_->Execute(ctx, R"({"command":"touch started && sleep 60","final":true})");
  // Joined before any assertion can return, since destroying a thread that is still joinable
  // terminates the program.
  stopper.join();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->is_error);  // the shell's own answer reaches the stopping worker
  EXPECT_TRUE(checks_.empty());
  EXPECT_TRUE(Logs().empty());
  // A check that ran to its end before is still recorded.
  ASSERT_TRUE(Verify(R"({"command":"true"})").ok());
  EXPECT_EQ(checks_.size(), 1u);
}

TEST_F(VerifyToolTest, AFailedRecordEndsTheTurn) {
  // The log name of the next check is taken already.
  ASSERT_TRUE(platform::MakeDirs(trees_.project().Path(".quarnel/team/checks"), 0700).ok());
  // No check has been recorded yet, so the next one is number 1 of attempt 2, exactly this name.
  ASSERT_TRUE(platform::WriteFile(trees_.project().Path(".quarnel/team/checks/api-1712-2-1.log"),
                                  "earlier", 0600)
                  .ok());
  auto got = Verify(R"({"command":"true"})");
  // The command itself succeeds; the error comes from the record alone, and the check is not kept
  // in the list either.
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(checks_.empty());
}

}  // namespace
}  // namespace devuvovidu
