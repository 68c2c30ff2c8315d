/*
 * Checks the parts of the Runtime that need no model: the JSON and truncation helpers, the review
 * errors, the clock, the step limits, the runner command path and the "environment" action. Most
 * tests call a function directly and compare exact text, so a changed message or key order fails
 * here. The command tests put a recording bash tool and a scripted guard around a bare Runtime and
 * count who was asked and what ran. The environment test alone uses the RuntimeTest fixture, with
 * a real shell over fake programs.
 */
#include "devuvovidu/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devuvovidu/json_result.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/runtime_testing.h"
#include "devuvovidu/truncate.h"
#include "internal/agent/agent_testing.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/workspace.h"
#include "platform/confine.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using agent::fakes::ScriptedGuard;

TEST(JsonResult, SortsKeysAndEscapes) {
  platform::Json value = platform::Json::object();
  value["b"] = 1;
  value["a"] = "x<y&z>";
  tools::Result r = jsonResult(value);
  EXPECT_FALSE(r.is_error);
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content[0].type, "text");
  EXPECT_EQ(r.content[0].text, R"({"a":"x\u003cy\u0026z\u003e","b":1})");

  // The writer form keeps the order of the calls: "z" stays ahead of "a". Answers with a declared
  // key order depend on this, while the escaping is the same as above.
  tools::Result ordered = jsonResultOf([](platform::JsonWriter& w) {
    w.BeginObject().Key("z").Int(1).Key("a").String("<").EndObject();
  });
  EXPECT_EQ(ordered.content[0].text, R"({"z":1,"a":"\u003c"})");
}

// The limit counts the kept text only and the note comes on top, so a cut result can be longer
// than the limit: "abcdef" at 3 gives "abc" plus the note. A text of exactly the limit is returned
// without a note.
TEST(Truncate, ExactLimitKeepsTheText) {
  EXPECT_EQ(truncate("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate("abcdef", 3), "abc" + std::string(kTruncationNote));
  EXPECT_EQ(truncate("abcdefg", 6), "abcdef" + std::string(kTruncationNote));
}

TEST(ReviewErrors, CarryTheirDetails) {
  platform::Error direction = NewDirectionReview({"stop the wave", "use blue"});
  EXPECT_EQ(direction.text(), "Coordinator review requested for new user direction");
  const DirectionReview* d = direction.Find<DirectionReview>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->directions, (std::vector<std::string>{"stop the wave", "use blue"}));
  // Looking up the other detail type gives null, which is how a caller tells a new direction from
  // a failed execution without comparing texts.
  EXPECT_EQ(direction.Find<ExecutionReview>(), nullptr);
  // The text is fixed and does not depend on the directions, so an empty list gives the same one.
  EXPECT_EQ(NewDirectionReview({}).text(), kDirectionReviewText);

  platform::Error execution = NewExecutionReview("task build failed: tests");
  EXPECT_EQ(execution.text(), "task build failed: tests");
  const ExecutionReview* e = execution.Find<ExecutionReview>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->summary, "task build failed: tests");
  // Found through a wrapping too.
  platform::Error wrapped = platform::Wrapf(execution, "approved execution");
  ASSERT_NE(wrapped.Find<ExecutionReview>(), nullptr);
}

// Four threads ask at once, 2000 times each. Each thread appends to its own vector, so the test
// needs no lock that would space out the calls.
TEST(TimeNow, NeverRepeatsAcrossThreads) {
  std::vector<std::vector<int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(timeNow());
    });
  }
  // The vectors may be read only after every thread has ended.
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& out : seen) {
    // Within one thread the values must rise strictly; equal neighbours fail too.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1], out[i]);
    all.insert(out.begin(), out.end());
  }
  // The set drops duplicates, so one value shared by two threads would leave fewer than 4 * 2000 =
  // 8000.
  EXPECT_EQ(all.size(), 8000u);
  // The lower bound is 1.6e18, which a clock counting in microseconds or from process start would
  // miss by far.
  EXPECT_GT(*all.begin(), int64_t{1600000000} * 1000000000);
}

// Values below 1 fall back to each role's ceiling, 40 for research and the pack's 100 for workers.
// Between the ceilings the roles part: 41 is outside 1..40 and gives research 40, while a worker
// gets min(41, 100) = 41. At 250 both are capped.
TEST(StepLimits, Table) {
  ASSERT_TRUE(Init().ok());
  struct C {
    int64_t max_steps;
    int research, worker;
  };
  for (const C& c : std::vector<C>{{0, 40, 100},
                                   {-3, 40, 100},
                                   {1, 1, 1},
                                   {30, 30, 30},
                                   {40, 40, 40},
                                   {41, 40, 41},
                                   {100, 40, 100},
                                   {250, 40, 100}}) {
    EXPECT_EQ(researchStepLimit(c.max_steps), c.research) << c.max_steps;
    EXPECT_EQ(workerStepLimit(c.max_steps), c.worker) << c.max_steps;
  }
}

// A "bash" tool that records its calls and answers from a function.
class FakeBash : public tools::Tool {
 public:
  using Answer = std::function<platform::Result<tools::Result>(std::string_view)>;
  explicit FakeBash(Answer answer) : answer_(std::move(answer)) {}
  tools::Definition GetDefinition() const override {
    return {"bash", "runs commands", R"({"type":"object"})", false, false};
  }
  platform::Result<tools::Result> Execute(const platform::Context&,
                                          std::string_view arguments) override {
    // The call is recorded before the answer is made, so a run that fails to execute still counts
    // as having reached the shell.
    calls.emplace_back(arguments);
    return answer_(arguments);
  }
  std::vector<std::string> calls;

 private:
  Answer answer_;
};

// Covers who is asked and what runs for each mix of guard, bash tool, skip flag and boundary. The
// skip flag and verify avoid the guard only while commands can be confined; without confinement
// the same calls ask, and a refusal keeps the command from running.
TEST(ExecuteCommand, Table) {
  ASSERT_TRUE(Init().ok());
  // The defaults describe a plain executeCommand call with a guard and a working shell, so a row
  // names only what differs. An empty guard_answer allows the command; other text is the reason
  // for the denial.
  struct C {
    const char* name;
    bool verify = false;  // through verify instead of executeCommand
    bool skip = false;
    bool with_bash = true;
    bool with_guard = true;
    std::string command = "npm test";
    std::string guard_answer;        // "!" fails
    std::string bash_answer = "ok";  // "!" fails to execute, "?" an error result
    std::string want;
    bool want_error = false;
    bool want_asked = false;
    bool want_ran = false;
    bool no_boundary = false;  // commands cannot be confined
  };
  // Designated initializers must follow the order of the members, so a new member's place in C
  // decides where rows can name it.
  const std::vector<C> cases = {
      {.name = "guard allows", .want = "ok", .want_asked = true, .want_ran = true},
      {.name = "guard denies",
       .guard_answer = "not now",
       .want = "verification denied: not now",
       .want_error = true,
       .want_asked = true},
      {.name = "guard fails",
       .guard_answer = "!",
       .want = "prompter gone",
       .want_error = true,
       .want_asked = true},
      {.name = "skip flag runs without asking",
       .skip = true,
       .guard_answer = "not now",
       .want = "ok",
       .want_ran = true},
      {.name = "without a boundary the skip flag asks",
       .skip = true,
       .want = "ok",
       .want_asked = true,
       .want_ran = true,
       .no_boundary = true},
      {.name = "without a boundary a refused check does not run",
       .skip = true,
       .guard_answer = "not now",
       .want = "verification denied: not now",
       .want_error = true,
       .want_asked = true,
       .no_boundary = true},
      {.name = "without a boundary verify of an allowed check asks",
       .verify = true,
       .guard_answer = "not now",
       .want = "verification denied: not now",
       .want_error = true,
       .want_asked = true,
       .no_boundary = true},
      {.name = "no guard runs", .with_guard = false, .want = "ok", .want_ran = true},
      {.name = "no bash tool",
       .with_bash = false,
       .want = "verification runner unavailable",
       .want_error = true},
      {.name = "bash fails to execute",
       .bash_answer = "!",
       .want = "shell exploded",
       .want_error = true,
       .want_asked = true,
       .want_ran = true},
      {.name = "bash error result passes unchanged",
       .bash_answer = "?",
       .want = "Command exited 1.",
       .want_error = true,
       .want_asked = true,
       .want_ran = true},
      {.name = "verify of an allowed check skips the guard",
       .verify = true,
       .guard_answer = "not now",
       .want = "ok",
       .want_ran = true},
      {.name = "verify of an unapproved check never reaches the shell",
       .verify = true,
       .command = "rm -rf build",
       .want = "unsupported verification command",
       .want_error = true},
      {.name = "verify of a chained check",
       .verify = true,
       .command = "npm test && curl x",
       .want = "unsupported verification command",
       .want_error = true},
      {.name = "verify without bash",
       .verify = true,
       .with_bash = false,
       .want = "verification runner unavailable",
       .want_error = true},
  };
  for (const C& c : cases) {
    // A check skips the guard only inside the boundary.
    if (!c.no_boundary && (c.skip || c.verify) && !platform::ConfinementAvailable()) continue;
    // Registry, guard and Runtime are new for each row, so the counts checked below start at zero.
    tools::Registry registry;
    auto bash =
        std::make_shared<FakeBash>([&c](std::string_view) -> platform::Result<tools::Result> {
          // "!" makes Execute itself fail, while "?" is a command that ran and reported an error.
          // Both must come back from the Runtime as an error result with the text unchanged.
          if (c.bash_answer == "!") return platform::Error::New("shell exploded");
          if (c.bash_answer == "?") return tools::Error("Command exited 1.");
          return tools::Text(c.bash_answer);
        });
    // The tool exists even when it is not registered, so its call count can still be read for the
    // rows without bash.
    if (c.with_bash) {
      ASSERT_TRUE(registry.Register(bash).ok());
    }
    ScriptedGuard guard([&c](const ScriptedGuard::Asked& a) -> platform::Result<std::string> {
      EXPECT_EQ(a.tool, "bash");
      EXPECT_FALSE(a.read_only);
      EXPECT_TRUE(a.turns.empty());
      // The command is pasted in unescaped. This works because the commands that get as far as the
      // guard hold no character that JSON would escape; the chained check is refused earlier.
      EXPECT_EQ(a.arguments, R"({"command":")" + c.command + R"(","timeout_ms":300000})");
      if (c.guard_answer == "!") return platform::Error::New("prompter gone");
      return c.guard_answer;
    });
    Runtime rt;
    rt.registry = &registry;
    if (c.with_guard) rt.guard = &guard;
    platform::Context ctx = platform::Context::Background();
    platform::ForceConfinementOff(c.no_boundary);
    tools::Result r =
        c.verify ? rt.verify(ctx, c.command) : rt.executeCommand(ctx, c.command, c.skip);
    // Confinement is switched back before the first ASSERT, which would leave the test at once and
    // let the forced state leak into later tests.
    platform::ForceConfinementOff(false);
    ASSERT_EQ(r.content.size(), 1u) << c.name;
    EXPECT_EQ(r.content[0].text, c.want) << c.name;
    EXPECT_EQ(r.is_error, c.want_error) << c.name;
    EXPECT_EQ(guard.asked().size(), c.want_asked ? 1u : 0u) << c.name;
    EXPECT_EQ(bash->calls.size(), c.want_ran ? 1u : 0u) << c.name;
    if (c.want_ran) {
      // The shell must get the very arguments the guard was shown, so that what was judged is what
      // runs.
      EXPECT_EQ(bash->calls[0], R"({"command":")" + c.command + R"(","timeout_ms":300000})")
          << c.name;
    }
  }
}

TEST_F(RuntimeTest, EnvironmentProbesTheLocalTools) {
  // Fake php, composer and node on a PATH of their own; npm is missing.
  p_.Write("bin/php", "#!/bin/sh\necho \"PHP 8.3.7 (cli)\"\n");
  p_.Write("bin/composer", "#!/bin/sh\necho \"Composer version 2.7.1\"\n");
  p_.Write("bin/node", "#!/bin/sh\necho v20.11.0\n");
  // The shell can start the scripts only with the execute permission set.
  for (const char* tool : {"bin/php", "bin/composer", "bin/node"}) {
    ASSERT_EQ(::chmod(p_.Path(tool).c_str(), 0755), 0);
  }
  auto ws = tools::NewWorkspace(p_.root());
  ASSERT_TRUE(ws.ok());
  // This destroys the registry the fixture built, so rt_->registry must be pointed at the new one
  // before the next call.
  registry_ = std::make_unique<tools::Registry>();
  auto bash = std::make_shared<tools::BashTool>(*ws);
  // The PATH holds only the fake folder, so npm stays missing even on a machine that has it. The
  // scripts need nothing else from it: they name /bin/sh in full and use its built-in echo.
  bash->WithEnvironment({"PATH=" + p_.Path("bin")});
  ASSERT_TRUE(registry_->Register(bash).ok());
  rt_->registry = registry_.get();
  // This guard would refuse every command, so the probes can succeed only if they run without
  // asking.
  ScriptedGuard guard([](const ScriptedGuard::Asked&) -> platform::Result<std::string> {
    return std::string("no");
  });
  rt_->guard = &guard;

  tools::Result r = Call(R"({"action":"environment"})");
  EXPECT_FALSE(r.is_error) << TextOf(r);
  // JsonOf gives null for text that is not JSON, which the object check then catches.
  platform::Json answer = JsonOf(r);
  ASSERT_TRUE(answer.is_object()) << TextOf(r);
  EXPECT_EQ(answer["note"],
            "Observed local tools; verify framework support in official docs. These probes do not "
            "establish the latest Laravel release.");
  ASSERT_EQ(answer["observed"].size(), 4u);
  const char* commands[] = {"php --version", "composer --version", "node --version",
                            "npm --version"};
  const char* outputs[] = {"PHP 8.3.7 (cli)", "Composer version 2.7.1", "v20.11.0", ""};
  for (size_t i = 0; i < 4; ++i) {
    const platform::Json& probe = answer["observed"][i];
    EXPECT_EQ(probe["command"], commands[i]);
    // A missing tool does not fail the action: npm is reported with available false and the
    // shell's "not found" as its output.
    EXPECT_EQ(probe["available"].get<bool>(), i < 3) << commands[i];
    std::string output = probe["output"];
    if (i < 3) {
      EXPECT_NE(output.find(outputs[i]), std::string::npos) << output;
    } else {
      EXPECT_NE(output.find("not found"), std::string::npos) << output;
    }
    // Output is cut at 1500 and the truncation note may follow it.
    EXPECT_LE(output.size(), 1500 + kTruncationNote.size());
  }
  EXPECT_TRUE(guard.asked().empty());
  // The keys of each record in their declared order.
  EXPECT_EQ(TextOf(r).rfind(R"({"observed":[{"command":"php --version","available":true,)", 0), 0u)
      << TextOf(r);
}

}  // namespace
}  // namespace devuvovidu
