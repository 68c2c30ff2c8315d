/*
 * Checks the transcript view against a real log and the text helpers against small inputs. The
 * first test fills one log with a message of each role, reads the turns, then replaces the system
 * message and reads again through the same view. The second calls ResultText and CutToBudget
 * directly and needs no log.
 */
#include "internal/agent/transcript.h"

#include <gtest/gtest.h>

#include "internal/agent/text.h"
#include "internal/session/log.h"

namespace agent {
namespace {

session::Message Msg(std::string role, std::vector<session::Block> content, std::string source) {
  session::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.source = std::move(source);
  return m;
}

TEST(LogTranscriptTest, ShowsSurfaceMessagesWithTheirTextOnly) {
  session::Log log([] { return int64_t{1}; });
  ASSERT_TRUE(log.Append(session::kSystemMessage, Msg("system", {session::Text("be brief")}, ""),
                         session::AppendOp())
                  .ok());
  ASSERT_TRUE(log.Append(session::kUserMessage,
                         Msg("user", {session::Text("fix "), session::Text("the bug")}, "user"),
                         session::AppendOp())
                  .ok());
  ASSERT_TRUE(log.Append(session::kAssistantMessage,
                         Msg("assistant", {session::ToolCall("c1", "read", R"({"path":"a"})")}, ""),
                         session::AppendOp())
                  .ok());
  ASSERT_TRUE(log.Append(session::kToolResult,
                         Msg("tool", {session::ToolResult("c1", "file text", false)}, "tool:read"),
                         session::AppendOp())
                  .ok());
  // The view holds a reference and caches nothing, so this one object also shows the replacement
  // appended further down.
  LogTranscript transcript(log);
  std::vector<audit::Turn> turns = transcript.Turns();
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0].role, "system");
  EXPECT_EQ(turns[0].text, "be brief");
  EXPECT_EQ(turns[1].source, "user");
  EXPECT_EQ(turns[1].text, "fix the bug");
  EXPECT_EQ(turns[2].role, "assistant");
  EXPECT_EQ(turns[2].text, "");
  EXPECT_EQ(turns[3].role, "tool");
  EXPECT_EQ(turns[3].source, "tool:read");
  EXPECT_EQ(turns[3].text, "");

  // A replaced system prompt shows only in its new form.
  ASSERT_TRUE(log.Append(session::kSystemMessage, Msg("system", {session::Text("new")}, ""),
                         session::ReplaceOp(0, 0), {0})
                  .ok());
  // The replacement takes the place of event 0 rather than adding a node, so the count stays 4 and
  // the new text stands at index 0.
  turns = transcript.Turns();
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0].text, "new");
}

TEST(TextTest, ResultTextAndCut) {
  EXPECT_EQ(ResultText({}), "(no output)");
  // A tool result carries text but is not a text block, so it counts as no output; a text block
  // holding "" does count.
  EXPECT_EQ(ResultText({session::ToolResult("x", "ignored", false)}), "(no output)");
  EXPECT_EQ(ResultText({session::Text("")}), "");
  EXPECT_EQ(ResultText({session::Text("a"), session::ToolCall("c", "n", "{}"), session::Text("b")}),
            "a\nb");

  EXPECT_EQ(CutToBudget("abcdef", 0), "abcdef");
  // Six bytes fit a limit of six; only a longer text is cut.
  EXPECT_EQ(CutToBudget("abcdef", 6), "abcdef");
  EXPECT_EQ(CutToBudget("abcdef", 4), std::string("abcd\n") + kTruncatedMarker);
  // The cut counts bytes, also inside a multi-byte character.
  EXPECT_EQ(CutToBudget("\xC3\xA9\xC3\xA9", 3), std::string("\xC3\xA9\xC3\n") + kTruncatedMarker);
}

}  // namespace
}  // namespace agent
