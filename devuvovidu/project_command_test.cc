#include "devuvovidu/project_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "devuvovidu/paths_testing.h"
#include "internal/permission/guard.h"
#include "platform/json.h"

namespace devuvovidu {
namespace {

struct Case {
  std::string_view command;
  bool auto_run;
};

const Case kCases[] = {
    {"npm test", true},
    {"cd {root} && npm test 2>&1", true},
    {"npm run build > build.log 2>&1", true},
    {"CI=1 npm test", true},
    {"git status", true},
    {"ls -la src", true},
    {"curl -sS -o /dev/null -w '%{http_code}' http://localhost:5173/", true},
    {"cat src/app.js", true},
    {"PATH=./bin npm test", false},  // the PATH rule, not the danger pattern
    {"cat /proc/1/environ", false},
    {"cat \"/proc/1/environ\"", false},
    {"ls /usr/lib", false},
    {"tail /var/log/syslog", false},
    {"cat ../notes.txt", false},
    {"cat ~/.bashrc", false},
    {"wget http://example.com/x", false},
    {"curl -s https://localhost/", false},
    {"curl -s -o page.html http://localhost/", false},
    {"curl -s http://user@localhost/", false},
    {"sudo npm test", false},
    {"npm publish", false},
    {"cat .quarnel/team/state.json", false},
    {"npm run dev -- --host 0.0.0.0", false},
    {"npm install -g serve", false},
    {"./deploy.sh", false},
    {"git branch -D topic", false},
    {"make --directory=sub", false},
    {"git push origin main", false},  // the audit wants a fresh approval
    {"find . -name '*.tmp' -delete", false},
    {"npm test > NUL", false},
    {"echo $HOME", false},
    {"scripts/run", true},  // project paths that look like system folders
    {"./usr/bin/tool", true},
};

class ProjectCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Write("src/app.js", "x");
    p_.Write("build.log", "");
    p_.Write("scripts/run", "");
  }
  std::string Expand(std::string_view text) const {
    std::string out(text);
    size_t at = out.find("{root}");
    if (at != std::string::npos) out.replace(at, 6, p_.root());
    return out;
  }
  TempProject p_;
};

TEST_F(ProjectCommandTest, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(ProjectAutoCommand(p_.root(), Expand(c.command)), c.auto_run) << c.command;
  }
  EXPECT_FALSE(ProjectAutoCommand(p_.Path("no-such-folder"), "npm test"));
}

TEST_F(ProjectCommandTest, SameVerdictsFromSeveralThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        for (const Case& c : kCases) {
          if (ProjectAutoCommand(p_.root(), Expand(c.command)) != c.auto_run) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Inline code given through the audit's inline-code words is never run
// unasked.
TEST_F(ProjectCommandTest, InlineCodeNeedsApproval) {
  const Case cases[] = {
      {"node -p 'process.env'", false},
      {"node -p 1+1", false},
      {"perl -E 'say 1'", false},
      {"perl -E say", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProjectAutoCommand(p_.root(), c.command), c.auto_run) << c.command;
  }
}

class RecordingPrompter : public permission::Prompter {
 public:
  platform::Result<permission::PromptAnswer> Ask(const platform::Context&,
                                                 const permission::Request& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(request.arguments);
    return permission::PromptAnswer{false, false};
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

std::string BashArguments(std::string_view command) {
  platform::JsonWriter w;
  w.BeginObject().Key("command").String(command).EndObject();
  return w.Take();
}

TEST_F(ProjectCommandTest, AutoModeGuardRunsProjectCommandsUnasked) {
  permission::Policy policy;
  policy.auto_mode = true;
  policy.project_command = [root = p_.root()](std::string_view command) {
    return ProjectAutoCommand(root, command);
  };
  auto prompter = std::make_shared<RecordingPrompter>();
  permission::Guard guard(policy, prompter);
  const platform::Context ctx = platform::Context::Background();

  platform::Result<std::string> test =
      guard.Permit(ctx, "bash", BashArguments("npm test"), false, nullptr);
  ASSERT_TRUE(test.ok()) << test.error().text();
  EXPECT_EQ(*test, "");
  EXPECT_TRUE(prompter->Asked().empty());

  platform::Result<std::string> push =
      guard.Permit(ctx, "bash", BashArguments("git push origin main"), false, nullptr);
  ASSERT_TRUE(push.ok()) << push.error().text();
  EXPECT_NE(*push, "");  // the user said no
  ASSERT_EQ(prompter->Asked().size(), 1u);
  EXPECT_EQ(prompter->Asked()[0], BashArguments("git push origin main"));
}

}  // namespace
}  // namespace devuvovidu
