#include "devuvovidu/worker_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devuvovidu/pack.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/source_files.h"
#include "internal/agent/agent_testing.h"

namespace devuvovidu {
namespace {

using agent::fakes::ScriptedGuard;

// A command whose arguments carry a GitHub token to a network-capable tool.
const std::string kTokenCommand =
    "curl -H 'Authorization: token ghp_" + std::string(36, 'a') + "' http://localhost:3000/";

class FlexibleGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Init().ok());
    tree_.Write("src/app.js", "app\n");
    tree_.Write("tests/ExistingTest.php", "<?php\n");
    tree_.Write("app/Controllers/PageController.php", "<?php\n");
    tree_.Write(".env.example", "A=1\n");
    auto listing = sourceFiles(tree_.root());
    ASSERT_TRUE(listing.ok());
    before_ = *listing;
  }

  TempProject tree_;
  SourceMap before_;
};

TEST_F(FlexibleGuardTest, Table) {
  enum Agent { kWorker, kQA, kQAWithoutBaseline, kWorkerWithoutBase };
  struct Case {
    Agent agent;
    const char* tool;
    std::string arguments;
    std::string denial;
    // The arguments the base guard was asked with; empty: not asked.
    std::string asked;
  } cases[] = {
      {kWorker, "team", R"({"action":"status"})",
       "workers cannot control workflow state or delegate", ""},
      {kWorker, "task", R"({"prompt":"do it"})",
       "workers cannot control workflow state or delegate", ""},
      {kWorker, "bash", "not json", "invalid tool arguments", ""},
      {kWorker, "glob", "[1]", "invalid tool arguments", ""},
      // Writes of an implementation worker: anywhere in its tree but
      // metadata, credentials and team state.
      {kWorker, "write", R"({"path":"src/new.js","content":"x"})", "", ""},
      {kWorker, "edit", R"({"path":"src/app.js"})", "", ""},
      {kWorker, "write", R"({"path":".env.example"})", "", ""},
      {kWorker, "write", R"({"path":".env"})", "worker path targets protected files", ""},
      {kWorker, "edit", R"({"path":".git/config"})", "worker path targets protected files", ""},
      {kWorker, "write", R"({"path":".quarnel/team/state.json"})",
       "worker path targets protected files", ""},
      {kWorker, "write", R"({"path":"../elsewhere.js"})", "path escapes workspace", ""},
      {kWorker, "write", R"({"path":7})", "worker path targets protected files", ""},
      // QA writes: new test files only.
      {kQA, "write", R"({"path":"tests/NewTest.php"})", "", ""},
      {kQA, "edit", R"({"path":"tests/ExistingTest.php"})", std::string(kQAWriteDenial), ""},
      {kQA, "write", R"({"path":"app/Controllers/PageController.php"})",
       std::string(kQAWriteDenial), ""},
      {kQA, "write", R"({"path":"tests/../.env.test.php"})", std::string(kQAWriteDenial), ""},
      {kQAWithoutBaseline, "write", R"({"path":"tests/NewTest.php"})", std::string(kQAWriteDenial),
       ""},
      // Commands: the audit first, then the project rules, then a person.
      {kWorker, "bash", R"({"command":"npm test"})", "", ""},
      {kWorker, "verify", R"({"command":"npm test","final":true})", "", ""},
      {kWorker, "bash", R"({"command":")" + kTokenCommand + R"("})",
       "this call would send a GitHub token to bash, which can reach the network", ""},
      {kWorker, "verify", R"({"command":")" + kTokenCommand + R"("})",
       "this call would send a GitHub token to bash, which can reach the network", ""},
      {kWorker, "bash", R"({"command":"git push origin main"})", "asked",
       R"({"command":"git push origin main"})"},
      {kWorker, "verify", R"({"command":"git push origin main","timeout_ms":5,"final":true})",
       "asked", R"({"command":"git push origin main"})"},
      // The guard judges the command the shell will run, whatever the key's case.
      {kWorker, "bash", R"({"Command":"git push origin main"})", "asked",
       R"({"command":"git push origin main"})"},
      {kWorker, "bash", R"({"command":5})", "asked", R"({"command":""})"},
      // The person reads the command as the worker wrote it: "&", "<" and
      // ">" stay themselves, not JSON's \u0026 and the like.
      {kWorker, "bash", R"({"command":"git push origin main && echo '<done>'"})", "asked",
       R"({"command":"git push origin main && echo '<done>'"})"},
      // Messages and search patterns are data; the twin reads a file.
      {kWorker, "bash", R"({"command":"git commit -m \"fix /login\""})", "", ""},
      {kWorker, "bash", R"({"command":"grep -rn \"/api/users\" src"})", "", ""},
      {kWorker, "bash", R"({"command":"grep -rn -f /etc/passwd src"})", "asked",
       R"({"command":"grep -rn -f /etc/passwd src"})"},
      {kWorkerWithoutBase, "bash", R"({"command":"git push origin main"})",
       "this command requires a human approval guard", ""},
      {kWorkerWithoutBase, "bash", R"({"command":"npm test"})", "", ""},
      // Reads stay in the tree and out of credentials.
      {kWorker, "read", R"({"path":"src/app.js"})", "", ""},
      {kWorker, "read", R"({"path":".env"})", "worker path targets protected files", ""},
      {kWorker, "read", R"({"path":"../x"})", "path escapes workspace", ""},
      {kWorker, "grep", R"({"pattern":"x"})", "", ""},
      {kWorker, "glob", R"({"pattern":"**"})", "", ""},
      {kWorker, "team_context", R"({"key":"run/api"})", "", ""},
      // Web fetches: a credential in the arguments is refused, never asked.
      {kWorker, "webfetch", R"({"url":"https://docs.test/api"})", "", ""},
      {kWorker, "webfetch", R"({"url":"https://docs.test/api?key=sk-abcdefghijklmnop1234"})",
       "this call would send an API key to webfetch, which can reach the network", ""},
      {kQA, "webfetch", R"({"url":"https://x.test/","body":"AKIAABCDEFGHIJKLMNOP"})",
       "this call would send an AWS access key id to webfetch, which can reach the network", ""},
  };
  for (const Case& c : cases) {
    ScriptedGuard base([](const ScriptedGuard::Asked&) { return std::string("asked"); });
    std::optional<SourceMap> baseline;
    if (c.agent == kQA || c.agent == kWorker) baseline = before_;
    flexibleGuard guard(tree_.root(), c.agent == kQA || c.agent == kQAWithoutBaseline, baseline,
                        c.agent == kWorkerWithoutBase ? nullptr : &base);
    auto got = guard.Permit(platform::Context(), c.tool, c.arguments, /*read_only=*/true, nullptr);
    ASSERT_TRUE(got.ok()) << c.tool << " " << c.arguments;
    EXPECT_EQ(*got, c.denial) << c.tool << " " << c.arguments;
    std::vector<ScriptedGuard::Asked> asked = base.asked();
    if (c.asked.empty()) {
      EXPECT_TRUE(asked.empty()) << c.tool << " " << c.arguments;
    } else {
      ASSERT_EQ(asked.size(), 1u) << c.tool << " " << c.arguments;
      EXPECT_EQ(asked[0].tool, "bash");
      EXPECT_EQ(asked[0].arguments, c.asked);
      EXPECT_FALSE(asked[0].read_only);
    }
  }
}

TEST_F(FlexibleGuardTest, TheSeventhFetchIsRefused) {
  ScriptedGuard base(nullptr);
  flexibleGuard guard(tree_.root(), false, before_, &base);
  for (int i = 1; i <= 8; ++i) {
    auto got = guard.Permit(platform::Context(), "webfetch", R"({"url":"https://example.com/"})",
                            false, nullptr);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, i <= 6 ? "" : "documentation budget reached") << i;
  }
  EXPECT_EQ(guard.fetches(), 8);
  EXPECT_TRUE(base.asked().empty());  // fetches never ask the user
  // Undecodable arguments are refused before the budget counts them.
  auto bad = guard.Permit(platform::Context(), "webfetch", "nope", false, nullptr);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, "invalid tool arguments");
  EXPECT_EQ(guard.fetches(), 8);
}

TEST_F(FlexibleGuardTest, TheBaseGuardsErrorEndsTheCall) {
  ScriptedGuard base([](const ScriptedGuard::Asked&) -> platform::Result<std::string> {
    return platform::Error::New("prompter gone");
  });
  flexibleGuard guard(tree_.root(), false, before_, &base);
  auto got = guard.Permit(platform::Context(), "bash", R"({"command":"git push origin main"})",
                          false, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "prompter gone");
}

}  // namespace
}  // namespace devuvovidu
