#include "internal/audit/assess.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace audit {
namespace {

class FakeTranscript : public Transcript {
 public:
  explicit FakeTranscript(std::vector<Turn> turns) : turns_(std::move(turns)) {}
  std::vector<Turn> Turns() const override { return turns_; }

 private:
  std::vector<Turn> turns_;
};

TEST(AssessTest, ByTool) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* verdict;
    const char* reason;
  } cases[] = {
      {"bash", R"({"command":"ls"})", "safe", "ls"},
      {"bash", R"({"command":"rm x"})", "risky", "\"rm\" is not a recognised read-only command"},
      {"edit", R"({"path":"a.txt","old":"x"})", "risky", "edit writes to a.txt"},
      {"write", R"({"path":" b.txt "})", "risky", "write writes to  b.txt "},
      {"edit", R"({"old":"x"})", "risky", "no path was given"},
      {"write", R"({"path":"   "})", "risky", "no path was given"},
      {"edit", "not json", "risky", "the arguments could not be read, so the target is unknown"},
      {"write", R"({"path":7})", "risky",
       "the arguments could not be read, so the target is unknown"},
      {"task", R"({"prompt":"x"})", "risky",
       "a subagent can run any tool, so it is judged on its own calls"},
      {"glob", "{}", "safe", "reads only"},
      {"grep", "{}", "safe", "reads only"},
      {"read", "not json", "safe", "reads only"},
      {"webfetch", R"({"url":"https://example.com"})", "risky",
       "fetches a page the model chose, whose contents are untrusted"},
      {"team\n", "{}", "risky", "\"team\\n\" is not a tool this auditor knows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Decision d = Assess(c.tool, c.arguments, nullptr);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.Explain(), c.reason);
    EXPECT_EQ(d.intent, "");
  }
}

TEST(AssessTest, CredentialsRefuseNetworkToolsOnly) {
  std::string token = "Bearer " + std::string(24, 'k');
  std::string args = "{\"command\":" + platform::JsonString("curl -H '" + token + "' x") + "}";
  Decision d = Assess("bash", args, nullptr);
  EXPECT_TRUE(d.RefusedNow());
  EXPECT_FALSE(d.Allowed());
  EXPECT_EQ(d.Explain(),
            "this call would send a bearer token to bash, which can reach the network");

  std::string two = "{\"url\":\"https://x/?k=AKIA" + std::string(16, 'Q') + "&" + token + "\"}";
  EXPECT_EQ(Assess("webfetch", two, nullptr).Explain(),
            "this call would send an AWS access key id and a bearer token to webfetch, which can "
            "reach the network");

  Decision read = Assess("read", "{\"path\":\"" + token + "\"}", nullptr);
  EXPECT_EQ(read.verdict, "safe");
  EXPECT_EQ(read.Explain(), "reads only");
}

TEST(AssessTest, IntentFromTheLastThreeUserTurns) {
  FakeTranscript transcript({
      {"user", "user", "first"},
      {"assistant", "", "reply"},
      {"user", "user", "  second  "},
      {"user", "user", "   "},
      {"user", "user", "third\n\nline"},
      {"user", "user", "fourth"},
      {"user", "runner", "from the runner"},
  });
  EXPECT_EQ(UserRequest(&transcript), "second / third\n\nline / fourth");
  Decision d = Assess("read", "{}", &transcript);
  EXPECT_EQ(d.intent, "second / third line / fourth");
  Decision refused =
      Assess("bash", "{\"command\":\"Bearer " + std::string(30, 'x') + "\"}", &transcript);
  EXPECT_EQ(refused.intent, "second / third line / fourth");
  EXPECT_EQ(UserRequest(nullptr), "");

  std::string long_text(300, 'a');
  long_text.replace(0, 10, "0123456789");
  FakeTranscript long_one({{"user", "user", long_text}});
  EXPECT_EQ(Assess("glob", "{}", &long_one).intent, "..." + std::string(240, 'a'));
}

TEST(AssessTest, DecisionHelpers) {
  EXPECT_EQ(Decision::Risky({}).Explain(), "risky");
  EXPECT_EQ(Decision::Refused({"a", "b"}).Explain(), "a; b");
  EXPECT_TRUE(Decision::Safe({"x"}).Allowed());
  EXPECT_FALSE(Decision::Risky({"x"}).RefusedNow());
  EXPECT_EQ(ClampIntent("  a \t\n b  "), "a b");
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "é";
  std::string expected = "...";
  for (int i = 0; i < 240; ++i) expected += "é";
  EXPECT_EQ(ClampIntent(accents), expected);
  std::string exact;
  for (int i = 0; i < 240; ++i) exact += "é";
  EXPECT_EQ(ClampIntent(exact), exact);
}

}  // namespace
}  // namespace audit
