#include "devuvovidu/planner_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "devuvovidu/team_tool.h"
#include "internal/agent/agent_testing.h"

namespace devuvovidu {
namespace {

using agent::fakes::ScriptedGuard;

class FixedTranscript : public audit::Transcript {
 public:
  explicit FixedTranscript(std::vector<audit::Turn> turns) : turns_(std::move(turns)) {}
  std::vector<audit::Turn> Turns() const override { return turns_; }

 private:
  std::vector<audit::Turn> turns_;
};

constexpr char kBase[] = "<base>";

struct Case {
  const char* name;
  std::string tool;
  std::string arguments;
  std::vector<audit::Turn> turns;
  bool no_transcript = false;
  bool plan_mode = false;
  std::string want;  // kBase: the base guard's answer
};

TEST(PlannerGuard, Rules) {
  const std::string attach = R"({"action":"attach_reference","path":"/home/u/designs/shop"})";
  const std::vector<Case> cases = {
      {"team arguments that are not JSON",
       "team",
       "{oops",
       {},
       false,
       false,
       std::string(kInvalidToolArguments)},
      {"team arguments of the wrong type",
       "team",
       R"({"action":7})",
       {},
       false,
       false,
       std::string(kInvalidToolArguments)},
      {"save reaches the base",
       "team",
       R"({"action":"save","kind":"brief"})",
       {},
       false,
       false,
       kBase},
      {"status reaches the base", "team", R"({"action":"status"})", {}, false, false, kBase},
      {"attach of a path the user typed",
       "team",
       attach,
       {{"user", "user", "use the design in /home/u/designs/shop, please"}},
       false,
       false,
       ""},
      {"attach of a path typed in an earlier message",
       "team",
       attach,
       {{"user", "user", "see /home/u/designs/shop"},
        {"assistant", "", "ok"},
        {"user", "user", "go on"}},
       false,
       false,
       ""},
      {"attach of a path only the model wrote",
       "team",
       attach,
       {{"user", "user", "pick a design"}, {"assistant", "", "/home/u/designs/shop"}},
       false,
       false,
       std::string(kUnnamedReference)},
      {"attach of a path in a runner message",
       "team",
       attach,
       {{"user", "runner", "/home/u/designs/shop"}},
       false,
       false,
       std::string(kUnnamedReference)},
      {"attach of a longer folder name",
       "team",
       attach,
       {{"user", "user", "/home/u/designs/shop2"}},
       false,
       false,
       std::string(kUnnamedReference)},
      {"attach without a transcript",
       "team",
       attach,
       {},
       true,
       false,
       std::string(kUnnamedReference)},
      {"write", "write", R"({"path":"a"})", {}, false, false, std::string(kPlannerNoMutation)},
      {"edit", "edit", R"({"path":"a"})", {}, false, false, std::string(kPlannerNoMutation)},
      {"bash", "bash", R"({"command":"ls"})", {}, false, false, std::string(kPlannerNoMutation)},
      {"task", "task", R"({"prompt":"x"})", {}, false, false, std::string(kPlannerNoMutation)},
      {"read reaches the base", "read", R"({"path":"a"})", {}, false, false, kBase},
      {"plan mode: save",
       "team",
       R"({"action":"save"})",
       {},
       false,
       true,
       std::string(kPlanModeReadOnly)},
      {"plan mode: research",
       "team",
       R"({"action":"research"})",
       {},
       false,
       true,
       std::string(kPlanModeReadOnly)},
      {"plan mode: run",
       "team",
       R"({"action":"run","id":"t"})",
       {},
       false,
       true,
       std::string(kPlanModeReadOnly)},
      {"plan mode: repair",
       "team",
       R"({"action":"repair"})",
       {},
       false,
       true,
       std::string(kPlanModeReadOnly)},
      {"plan mode: attach even when typed",
       "team",
       attach,
       {{"user", "user", "/home/u/designs/shop"}},
       false,
       true,
       std::string(kPlanModeReadOnly)},
      {"plan mode: status", "team", R"({"action":"status"})", {}, false, true, kBase},
      {"plan mode: environment", "team", R"({"action":"environment"})", {}, false, true, kBase},
      {"plan mode: artifact", "team", R"({"action":"artifact"})", {}, false, true, kBase},
      {"plan mode: reference", "team", R"({"action":"reference"})", {}, false, true, kBase},
      // A fetch that carries a credential is refused without a question,
      // beside its plain twin.
      {"webfetch", "webfetch", R"({"url":"https://docs.test/?q=cart"})", {}, false, false, ""},
      {"webfetch carrying a GitHub token",
       "webfetch",
       R"({"url":"https://docs.test/?t=ghp_abcdefghijklmnopqrstuvwxyz0123456789"})",
       {},
       false,
       false,
       "this call would send a GitHub token to webfetch, which can reach the network"},
      {"webfetch carrying a bearer header",
       "webfetch",
       R"({"url":"https://docs.test/","headers":{"Authorization":"Bearer abcdefghijklmnopqrstuvwxyz"}})",
       {},
       false,
       false,
       "this call would send a bearer token to webfetch, which can reach the network"},
  };
  for (const Case& c : cases) {
    ScriptedGuard base([](const ScriptedGuard::Asked&) -> platform::Result<std::string> {
      return std::string(kBase);
    });
    PlannerGuard guard;
    guard.base = &base;
    guard.plan_mode = c.plan_mode;
    FixedTranscript transcript(c.turns);
    auto answer = guard.Permit(platform::Context::Background(), c.tool, c.arguments, false,
                               c.no_transcript ? nullptr : &transcript);
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(*answer, c.want) << c.name;
    EXPECT_EQ(base.asked().size(), c.want == kBase ? 1u : 0u) << c.name;
  }
}

TEST(PlannerGuard, BaseAnswersPassThrough) {
  ScriptedGuard base([](const ScriptedGuard::Asked& a) -> platform::Result<std::string> {
    EXPECT_TRUE(a.read_only);
    return platform::Error::New("prompter failed");
  });
  PlannerGuard guard;
  guard.base = &base;
  auto answer =
      guard.Permit(platform::Context::Background(), "team", R"({"action":"save"})", true, nullptr);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "prompter failed");

  PlannerGuard no_base;
  auto allowed = no_base.Permit(platform::Context::Background(), "grep", "{}", true, nullptr);
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(*allowed, "");
}

TEST(PlannerGuard, SixFetchesPerTurn) {
  ScriptedGuard base([](const ScriptedGuard::Asked&) -> platform::Result<std::string> {
    return std::string("asked");
  });
  PlannerGuard guard;
  guard.base = &base;
  for (int i = 1; i <= 8; ++i) {
    auto answer = guard.Permit(platform::Context::Background(), "webfetch",
                               R"({"url":"https://a.test"})", false, nullptr);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, i <= 6 ? "" : std::string(kPlannerFetchBudgetReached)) << i;
  }
  EXPECT_EQ(guard.fetches.load(), 8);
  EXPECT_TRUE(base.asked().empty());
}

TEST(ReferenceNamed, Cases) {
  struct C {
    std::string path;
    std::string text;
    bool want;
  };
  const std::vector<C> cases = {
      {"/home/u/shop", "use /home/u/shop now", true},
      {"/home/u/shop", "/home/u/shop", true},              // the whole text
      {"/home/u/shop", "at the end: /home/u/shop", true},  // text's end
      {"/home/u/shop", "/home/u/shop is mine", true},      // text's start
      {"/home/u/shop", "(/home/u/shop)", true},
      {"/home/u/shop", "\"/home/u/shop\"", true},
      {"/home/u/shop", "'/home/u/shop';", true},
      {"/home/u/shop", "`/home/u/shop`", true},
      {"/home/u/shop", "\t/home/u/shop\r\n", true},
      {"/home/u/shop", "use /home/u/shop2", false},  // a longer name
      {"/home/u/shop", "use /home/u/shop/x", false},
      {"/home/u/shop", "use x/home/u/shop", false},
      {"/home/u/shop", "use /home/u/shop. ok", false},
      {"/home/u/shop", "a/home/u/shop and /home/u/shop,", true},  // the second occurrence
      {"C:\\designs\\shop", "see C:\\designs\\shop, thanks", true},
      {"C:\\designs\\shop", "see C:\\designs\\shopping", false},
      {"designs\\shop", "see designs\\shop;", true},
      {"shop", "use shop please", false},  // a bare name unquoted
      {"shop", "use \"shop\" please", true},
      {"shop", "use 'shop'", true},
      {"shop", "use `shop`", true},
      {"shop", "use \"shop' please", false},
      {"", "anything", false},
      {" /home/u/shop", "use  /home/u/shop", false},
      {"/home/u/shop ", "use /home/u/shop  x", false},
      {"/", "use / here", false},
      {".", "use \".\" here", false},
      {"..", "use \"..\" here", false},
      {"~", "use \"~\" here", false},
      {"/home/u\n/shop", "/home/u\n/shop", false},
      {"/home/u\r/shop", "/home/u\r/shop", false},
      {std::string("/home/u\0/shop", 13), std::string("/home/u\0/shop", 13), false},
  };
  for (const C& c : cases) {
    EXPECT_EQ(ReferenceNamed(c.path, c.text), c.want) << c.path << " in " << c.text;
  }
}

}  // namespace
}  // namespace devuvovidu
