#include "internal/tools/bash_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "internal/tools/test_tree.h"
#include "platform/json.h"
#include "platform/text.h"

namespace tools {
namespace {

using std::chrono::milliseconds;

class BashToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = NewWorkspace(tree_.path());
    ASSERT_TRUE(ws.ok());
    ws_ = std::make_unique<Workspace>(*ws);
  }

  Result Run(BashTool& tool, std::string_view command, int64_t timeout_ms = 0,
             const platform::Context& ctx = platform::Context::Background()) {
    platform::JsonWriter w;
    w.BeginObject().Key("command").String(command);
    if (timeout_ms != 0) w.Key("timeout_ms").Int(timeout_ms);
    w.EndObject();
    auto r = tool.Execute(ctx, w.str());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Error("<error returned>");
  }
  Result Run(std::string_view command, int64_t timeout_ms = 0) {
    BashTool tool(*ws_);
    return Run(tool, command, timeout_ms);
  }
  static std::string TextOf(const Result& r) { return r.content[0].text; }

  TestTree tree_;
  std::unique_ptr<Workspace> ws_;
};

TEST_F(BashToolTest, Definition) {
  BashTool tool(*ws_);
  Definition d = tool.GetDefinition();
  EXPECT_EQ(d.name, "bash");
  EXPECT_FALSE(d.read_only);
  EXPECT_EQ(d.parameters,
            R"({"type":"object","properties":{"command":{"type":"string","description":"The )"
            R"(command to run."},"reason":{"type":"string","description":"Explain why this exact )"
            R"(command is needed for the user request. This is not user authorization."},)"
            R"("timeout_ms":{"type":"integer","description":"Optional timeout in )"
            R"(milliseconds."}},"required":["command"]})");
}

TEST(BashTimeLimitTest, Clamps) {
  const milliseconds fallback(60000);
  EXPECT_EQ(BashTool::TimeLimit(0, fallback), milliseconds(60000));
  EXPECT_EQ(BashTool::TimeLimit(-5, fallback), milliseconds(60000));
  EXPECT_EQ(BashTool::TimeLimit(1500, fallback), milliseconds(1500));
  EXPECT_EQ(BashTool::TimeLimit(600000, fallback), milliseconds(600000));
  EXPECT_EQ(BashTool::TimeLimit(900000, fallback), milliseconds(600000));
  EXPECT_EQ(BashTool::TimeLimit(INT64_MAX, fallback), milliseconds(600000));
}

TEST_F(BashToolTest, StatusLines) {
  const std::string kBrokenPipe =
      "Status 141: a later stage stopped reading, so an earlier one was ended by SIGPIPE; the "
      "output above is what was produced.";
  struct Case {
    std::string command;
    std::string want;
    bool error;
  };
  const Case cases[] = {
      {"true", "(no output)\n\nCommand exited 0.", false},
      {"printf '  \\n'", "(no output)\n\nCommand exited 0.", false},
      {"echo out; echo err >&2; exit 3", "out\nerr\n\n\nCommand exited 3.", true},
      {"false | true", "(no output)\n\nCommand exited 1.", true},
      {"pwd", tree_.path() + "\n\n\nCommand exited 0.", false},
      {"read line; echo \"[$?][$line]\"", "[1][]\n\n\nCommand exited 0.", false},
      {"yes | head -c 1", "y\n\nCommand exited 141.\n" + kBrokenPipe, true},
      {"seq 1 1000000 | head -3", "1\n2\n3\n\n\nCommand exited 141.\n" + kBrokenPipe, true},
      {"exit 141", "(no output)\n\nCommand exited 141.\n" + kBrokenPipe, true},
      {"seq 1 1000000 | head -3 | cat", "1\n2\n3\n\n\nCommand exited 141.\n" + kBrokenPipe, true},
      {"seq 1 3 | head -3", "1\n2\n3\n\n\nCommand exited 0.", false},
      {"kill -TERM $$", "(no output)\n\nCommand exited 143.", true},
      {"  echo  'a  b'  ", "a  b\n\n\nCommand exited 0.", false},
  };
  for (const Case& c : cases) {
    Result r = Run(c.command);
    EXPECT_EQ(TextOf(r), c.want) << c.command;
    EXPECT_EQ(r.is_error, c.error) << c.command;
    EXPECT_EQ(r.omitted, (Omitted{"none", 0, "bytes"})) << c.command;
  }
}

TEST_F(BashToolTest, RefusalsRunNothing) {
  BashTool tool(*ws_);
  auto r = tool.Execute(platform::Context::Background(), R"({"command":"  \n"})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content[0].text, "bash: a command is required.");
  r = tool.Execute(platform::Context::Background(), R"({"command":"touch x","timeout_ms":"1"})");
  EXPECT_EQ(r->content[0].text,
            "bash: the arguments were not valid JSON: json: cannot unmarshal string into field "
            "\"timeout_ms\" of type integer");
  r = tool.Execute(platform::Context::Background(), R"({"command":"echo hi","reason":"why"})");
  EXPECT_EQ(r->content[0].text, "hi\n\n\nCommand exited 0.");
  // The shell would get the command only up to the NUL byte, which is not
  // the command that was judged.
  r = tool.Execute(platform::Context::Background(), R"({"command":"touch x\u0000; rm -f y"})");
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content[0].text,
            "bash: could not run the command: start /bin/bash: invalid argument");
  EXPECT_FALSE(platform::FileExists(tree_.At("x")));
}

TEST_F(BashToolTest, LongOutputIsCutInTheMiddle) {
  Result r = Run("printf 'abcdefghi\\n%.0s' $(seq 10000)");
  std::string full;
  while (full.size() < 100000) full += "abcdefghi\n";
  full.resize(100000);
  EXPECT_EQ(r.omitted, (Omitted{"exact", 100000 - 32768 - 4096, "bytes"}));
  EXPECT_EQ(TextOf(r), full.substr(0, 32768) + "\n\n[... content omitted ...]\n\n" +
                           full.substr(100000 - 4096) + "\n\n(63136 bytes omitted.)" +
                           "\n\nCommand exited 0.");
  EXPECT_FALSE(r.is_error);

  // Far more than the runner keeps: the count is still exact.
  r = Run("head -c 3000000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(r.omitted, (Omitted{"exact", 3000000 - 32768 - 4096, "bytes"}));
  EXPECT_TRUE(platform::StartsWith(TextOf(r), std::string(32768, 'x') + "\n\n[..."));
}

TEST_F(BashToolTest, TimeOutKillsTheGroup) {
  auto start = std::chrono::steady_clock::now();
  Result r = Run("echo started; (sleep 30; echo late) & echo $! > child.pid; sleep 30", 1500);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(TextOf(r), "started\n\n\nCommand timed out after 1.5s.");
  EXPECT_TRUE(r.is_error);
  EXPECT_GE(elapsed, milliseconds(1500));
  EXPECT_LT(elapsed, milliseconds(15000));

  // The background child died with the group (at most a zombie waiting for
  // whoever inherited it).
  std::string pid(platform::TrimSpace(tree_.Read("child.pid")));
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; ++i) {
    auto stat = platform::ReadFile("/proc/" + pid + "/stat");
    gone = !stat.ok() || stat->find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(gone) << "background child " << pid << " still runs";
}

TEST_F(BashToolTest, BackgroundChildrenDoNotHoldTheCall) {
  auto start = std::chrono::steady_clock::now();
  Result r = Run("sleep 30 & echo done");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(TextOf(r), "done\n\n\nCommand exited 0.");
  // Held by the child, the call would take its 30 s.
  EXPECT_LT(elapsed, milliseconds(20000));
}

TEST_F(BashToolTest, CancellationReportsExitOne) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Cancelled once the command has printed, however slow it is to start.
  const std::string begun = tree_.path() + "/begun";
  std::thread canceller([cancel = cancel, begun] {
    for (int i = 0; i < 6000 && !platform::FileExists(begun); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    cancel();
  });
  BashTool tool(*ws_);
  auto start = std::chrono::steady_clock::now();
  Result r = Run(tool, "echo begun; : > begun; sleep 30", 0, ctx);
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(TextOf(r), "begun\n\n\nCommand exited 1.");
  EXPECT_TRUE(r.is_error);
  EXPECT_LT(elapsed, milliseconds(15000));
}

TEST_F(BashToolTest, Environment) {
  ASSERT_EQ(::setenv("GORVANE_API_KEY", "sk-secret", 1), 0);
  ASSERT_EQ(::setenv("VARNOC_TEST_OTHER", "other", 1), 0);
  Result inherited = Run("echo \"[$GORVANE_API_KEY][$VARNOC_TEST_OTHER]\"");
  ::unsetenv("GORVANE_API_KEY");
  ::unsetenv("VARNOC_TEST_OTHER");
  EXPECT_EQ(TextOf(inherited), "[][other]\n\n\nCommand exited 0.");

  BashTool empty(*ws_);
  empty.WithEnvironment({});
  EXPECT_EQ(TextOf(Run(empty, "echo \"[$HOME]\"; /usr/bin/env | grep -c =")),
            "[]\n3\n\n\nCommand exited 0.");  // PWD, SHLVL and _ (added by bash)
  BashTool fixed(*ws_);
  fixed.WithEnvironment({"ONLY=this"});
  EXPECT_EQ(TextOf(Run(fixed, "echo \"$ONLY\"; /usr/bin/env | grep -c =")),
            "this\n4\n\n\nCommand exited 0.");  // ONLY, PWD, SHLVL and _ (added by bash)
}

TEST_F(BashToolTest, MissingInterpreter) {
  BashTool tool(*ws_);
  tool.WithShell("/nonexistent/bash");
  Result r = Run(tool, "echo hi");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(TextOf(r),
            "bash: could not run the command: start /nonexistent/bash: no such file or directory");
}

}  // namespace
}  // namespace tools
