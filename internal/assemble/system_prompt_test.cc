/*
 * Checks the rendering of the prompt and its storage in the log. RenderSystem runs as a
 * parameterized suite, where each case pairs a config with the exact prompt wanted. The SyncSystem
 * tests start from a fresh log, sync a text, and then read back the log's length, events, surface
 * or head, so that both what was appended and what was left alone are seen.
 */
#include "internal/assemble/system_prompt.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "internal/session/event.h"
#include "internal/session/log.h"
#include "internal/session/message.h"

namespace assemble {
namespace {

struct RenderCase {
  std::string name;
  Config config;
  std::string want;
};

// googletest finds this by argument-dependent lookup and prints the case's name in its messages,
// in place of the bytes of the struct.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// Sets only the four fields that RenderSystem reads; the rest keep their defaults.
Config Prompt(std::string identity, std::string prefix, std::vector<Section> guidance,
              std::string suffix) {
  Config c;
  c.identity = std::move(identity);
  c.persona_prefix = std::move(prefix);
  c.guidance = std::move(guidance);
  c.persona_suffix = std::move(suffix);
  return c;
}

class RenderSystemTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderSystemTest, OrdersAndJoinsSections) {
  EXPECT_EQ(RenderSystem(GetParam().config), GetParam().want);
}

// Names are compared only at equal order. At -1000, "a" comes before "gorvane:identity" and "h"
// after it; at 0, "aaa" comes before "deployment:persona-prefix" and "zzz" after. The comparison
// is by byte, so "Beta" stands before "alpha". In AllFixedSections the orders run -2000, -1000, 0,
// 500, 1000, 10200, 20000. Texts are not trimmed: " I \n", the blank-line separator and "\nG" put
// four line breaks in a row.
INSTANTIATE_TEST_SUITE_P(
    Configs, RenderSystemTest,
    testing::Values(
        RenderCase{"Empty", Config{}, ""},
        RenderCase{"IdentityThenGuidance",
                   Prompt("I am.", "", {{"gorvane:guidance", 1000, "Guide."}}, ""),
                   "I am.\n\nGuide."},
        RenderCase{"EqualOrderWithIdentityByName",
                   Prompt("I", "", {{"b", 1000, "B"}, {"a", -1000, "A"}, {"h", -1000, "H"}}, ""),
                   "A\n\nI\n\nH\n\nB"},
        RenderCase{"EqualOrderByName",
                   Prompt("", "", {{"zeta", 5, "Z"}, {"alpha", 5, "A"}, {"Beta", 5, "b"}}, ""),
                   "b\n\nA\n\nZ"},
        RenderCase{"EqualOrderAndNameKeepGivenOrder",
                   Prompt("", "", {{"same", 1, "first"}, {"same", 1, "second"}}, ""),
                   "first\n\nsecond"},
        RenderCase{"EmptyTextLeavesNoBlankLine",
                   Prompt("I", "", {{"empty", 1, ""}, {"g", 2, "G"}}, ""), "I\n\nG"},
        RenderCase{"OnlyEmptyTexts", Prompt("", "", {{"a", 1, ""}, {"b", 2, ""}}, ""), ""},
        RenderCase{"AllFixedSections",
                   Prompt("I", "P",
                          {{"gorvane:guidance", 1000, "G"},
                           {"devuvovidu:workflow", 500, "W"},
                           {"late", 20000, "L"},
                           {"early", -2000, "E"}},
                          "S"),
                   "E\n\nI\n\nP\n\nW\n\nG\n\nS\n\nL"},
        RenderCase{"GuidanceBeforePrefixByName",
                   Prompt("", "P", {{"aaa", 0, "before"}, {"zzz", 0, "after"}}, ""),
                   "before\n\nP\n\nafter"},
        RenderCase{"TextsKeptAsTheyAre", Prompt(" I \n", "", {{"g", 1, "\nG"}}, ""),
                   " I \n\n\n\nG"}),
    [](const testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

session::Message SystemMessage(std::vector<session::Block> blocks) {
  return session::Message{std::string(session::kRoleSystem), std::move(blocks), ""};
}

TEST(SyncSystemTest, AppendsOnceThenReplacesNodeZero) {
  session::Log log;
  ASSERT_TRUE(SyncSystem(log, "prompt one").ok());
  ASSERT_EQ(log.Len(), 1);
  const session::Event& first = log.Events()[0];
  EXPECT_EQ(first.type, session::kSystemMessage);
  EXPECT_EQ(first.surface, session::AppendOp());
  EXPECT_TRUE(first.source_event_seqs.empty());
  EXPECT_EQ(first.Message(), SystemMessage({session::Text("prompt one")}));

  // The same text again appends nothing, so the length stays 1.
  ASSERT_TRUE(SyncSystem(log, "prompt one").ok());
  EXPECT_EQ(log.Len(), 1);

  // A second node shows that a replacement keeps the first place: the surface becomes 2, 1
  // although event 2 is the newer one.
  ASSERT_TRUE(log.Append(session::kUserMessage,
                         session::Message{"user", {session::Text("hi")}, "user"},
                         session::AppendOp())
                  .ok());
  ASSERT_TRUE(SyncSystem(log, "prompt two").ok());
  ASSERT_EQ(log.Len(), 3);
  const session::Event& replacement = log.Events()[2];
  EXPECT_EQ(replacement.type, session::kSystemMessage);
  EXPECT_EQ(replacement.surface, session::ReplaceOp(0, 0));
  EXPECT_EQ(replacement.source_event_seqs, std::vector<session::Seq>{0});
  EXPECT_EQ(replacement.Message(), SystemMessage({session::Text("prompt two")}));
  EXPECT_EQ(log.SurfaceNodes(), (std::vector<session::Seq>{2, 1}));
  EXPECT_EQ(log.ReplaceGeneration(), 1);
  EXPECT_EQ(log.ContentGeneration(), 1);

  // The node that now stands first is the one replaced next.
  ASSERT_TRUE(SyncSystem(log, "prompt three").ok());
  ASSERT_EQ(log.Len(), 4);
  // The range is 2 to 2, not 0 to 0, because event 0 has left the surface.
  EXPECT_EQ(log.Events()[3].surface, session::ReplaceOp(2, 2));
  EXPECT_EQ(log.Events()[3].source_event_seqs, std::vector<session::Seq>{2});
  EXPECT_EQ(log.SurfaceNodes(), (std::vector<session::Seq>{3, 1}));
  EXPECT_EQ(log.ContentGeneration(), 2);
}

TEST(SyncSystemTest, ReplacesAHeadThatIsNotExactlyOneEqualTextBlock) {
  struct Case {
    std::string name;
    std::vector<session::Block> head;
    std::string text;
    bool replaced;
  };
  // Equal joined text is not enough. "p" followed by an empty block reads the same but has two
  // blocks, and a head with no blocks differs from one empty block, so both are replaced. The tool
  // result fails on its type, though it carries "p".
  const Case cases[] = {
      {"Same", {session::Text("p")}, "p", false},
      {"EmptySame", {session::Text("")}, "", false},
      {"TrailingSpace", {session::Text("p ")}, "p", true},
      {"TwoBlocks", {session::Text("p"), session::Text("")}, "p", true},
      {"NoBlocks", {}, "", true},
      {"NotText", {session::ToolResult("", "p", false)}, "p", true},
  };
  for (const Case& c : cases) {
    session::Log log;
    ASSERT_TRUE(
        log.Append(session::kSystemMessage, SystemMessage(c.head), session::AppendOp()).ok());
    ASSERT_TRUE(SyncSystem(log, c.text).ok()) << c.name;
    EXPECT_EQ(log.Len(), c.replaced ? 2 : 1) << c.name;
    EXPECT_EQ(log.SystemHead(), SystemMessage({session::Text(c.text)})) << c.name;
  }
}

// An empty prompt is stored, not skipped: the log gets a system message at node 0 that later syncs
// can replace.
TEST(SyncSystemTest, EmptyTextIsOneEmptyBlock) {
  session::Log log;
  ASSERT_TRUE(SyncSystem(log, "").ok());
  EXPECT_EQ(log.SystemHead(), SystemMessage({session::Text("")}));
}

TEST(SyncSystemTest, RefusesALogThatStartsWithAnotherMessage) {
  session::Log log;
  ASSERT_TRUE(log.Append(session::kUserMessage,
                         session::Message{"user", {session::Text("hi")}, "user"},
                         session::AppendOp())
                  .ok());
  // The surface is not empty but its head is a user message, so the call fails before any Append
  // and the length stays 1.
  platform::Status status = SyncSystem(log, "prompt");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(ErrNotSystemHead()));
  EXPECT_EQ(status.error().text(), "assemble: surface node 0 is not a system message");
  EXPECT_EQ(log.Len(), 1);
}

}  // namespace
}  // namespace assemble
