/*
 * Feeds hookSink the events of a turn by hand and checks what comes out on two sides: the lines it
 * forwards to the sink behind it as each event arrives, and the store::Review it builds from what
 * it has collected. Small helpers make the tool calls and edit results that go in. The order of
 * the events matters, because whether streamed text counts as a cut reply depends on what followed
 * it. Several tests ask one hookSink for more than one review, changing only the outcome, error or
 * context, so a difference in the result comes from that input.
 */
#include "desktop/internal/app/hook_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/internal/api/runner_testing.h"
#include "internal/diff/diff.h"

namespace app {
namespace {

using ::testing::ElementsAre;

session::Block CallOf(const std::string& id, const std::string& name, const std::string& args) {
  return session::ToolCall(id, name, args);
}

tools::Result EditResult(const std::string& target, std::vector<diff::Line> lines) {
  tools::Result result = tools::Text("edited");
  result.diff = std::move(lines);
  result.diff_target = target;
  return result;
}

TEST(ResultOutputTest, TextBlocksJoined) {
  tools::Result two;
  two.content = {session::Text("a"), session::Text("b")};
  EXPECT_EQ(resultOutput(two), "a\nb");
  tools::Result none;
  // The only block here is a tool result, not text, so there is nothing to join and the
  // placeholder is expected.
  none.content = {session::ToolResult("c", "x", false)};
  EXPECT_EQ(resultOutput(none), "(no output)");
}

TEST(ReviewDiffKindTest, Names) {
  EXPECT_EQ(reviewDiffKind(0), "same");
  EXPECT_EQ(reviewDiffKind(1), "add");
  EXPECT_EQ(reviewDiffKind(2), "del");
  EXPECT_EQ(reviewDiffKind(3), "gap");
  // Kinds outside 1 to 3 read as "same", whether they are too large or negative, so an unknown
  // kind still gets a valid name.
  EXPECT_EQ(reviewDiffKind(7), "same");
  EXPECT_EQ(reviewDiffKind(-1), "same");
}

TEST(HookSinkTest, DeltasAndSteps) {
  auto sink = std::make_shared<api::RecordingSink>();
  hookSink hooks(sink);
  hooks.delta({"text", ""});
  hooks.delta({"", "why"});
  // When a delta carries both text and reasoning, only the reasoning is forwarded: the expected
  // lines have "reasoning reason" and no "delta both". The fully empty delta after it yields no
  // line at all.
  hooks.delta({"both", "reason"});
  hooks.delta({"", ""});
  hooks.step(3);
  EXPECT_THAT(sink->lines(),
              ElementsAre("delta text", "reasoning why", "reasoning reason", "step 3 0"));
}

TEST(HookSinkTest, ToolResultsAndDiffs) {
  auto sink = std::make_shared<api::RecordingSink>();
  hookSink hooks(sink);
  // Ten unchanged lines around one change: the review keeps them all, the
  // reported diff only two lines of context on each side and gaps.
  std::vector<diff::Line> lines;
  // Five unchanged lines, two changed ones and five unchanged make 12. The reported diff has 8: a
  // gap, two lines of context, the deletion, the addition, two more of context and a second gap.
  for (int i = 0; i < 5; ++i) lines.push_back({diff::kKindSame, "s" + std::to_string(i)});
  lines.push_back({diff::kKindDel, "old"});
  lines.push_back({diff::kKindAdd, "new"});
  for (int i = 5; i < 10; ++i) lines.push_back({diff::kKindSame, "s" + std::to_string(i)});
  hooks.toolResult(CallOf("e1", "edit", "{}"), EditResult("a.txt", lines));
  hooks.toolResult(CallOf("e2", "edit", "{}"),
                   EditResult("a.txt", {{diff::kKindAdd, "x"}, {diff::kKindAdd, "y"}}));
  // Only unchanged lines: the file counts, but no diff is stored or shown.
  hooks.toolResult(CallOf("e3", "edit", "{}"), EditResult("b.txt", {{diff::kKindSame, "z"}}));
  // A failed write: wrote is set, its diff ignored.
  tools::Result failed = tools::Error("write: no");
  // The failed result gets a diff and a target on purpose, so that the checks below can show that
  // neither c.txt nor its added line is counted.
  failed.diff = {{diff::kKindAdd, "q"}};
  failed.diff_target = "c.txt";
  hooks.toolResult(CallOf("w1", "write", R"({"path":"c.txt"})"), failed);

  EXPECT_TRUE(hooks.wrote());
  EXPECT_THAT(sink->lines(), ElementsAre("tool edit {}", "diff a.txt +1 -1 8 lines", "tool edit {}",
                                         "diff a.txt +2 -0 2 lines", "tool edit {}",
                                         "tool write {\"path\":\"c.txt\"}"));
  // No step was reported to hooks in this test, so the 4 steps expected in the summary have to
  // come from this outcome.
  agent::RunResult outcome;
  outcome.steps = 4;
  outcome.tool_calls = 4;
  store::Review review =
      hooks.review("review-1", 9, platform::Error(), platform::Context::Background(), outcome);
  EXPECT_EQ(review.status, "completed");
  EXPECT_EQ(review.turn_id, "review-1");
  EXPECT_EQ(review.assistant_seq, 9);
  // After the steps and tool calls come 2 files, a.txt and b.txt, then 3 added lines, 1 from the
  // first edit and 2 from the second, and 1 removed line. Two edits of a.txt count as one file.
  EXPECT_EQ(review.summary, (store::ReviewSummary{4, 4, 2, 3, 1}));
  // Diffs are kept per call, not per file: e1 and e2 each have one although both changed a.txt,
  // while e3 and w1 have none.
  ASSERT_EQ(review.diffs.size(), 2u);
  EXPECT_EQ(review.diffs[0].lines.size(), 12u);
  // The lines s0 to s4 fill indexes 0 to 4, so the deletion is at index 5.
  EXPECT_EQ(review.diffs[0].lines[5], (store::ReviewDiffLine{"del", "old"}));
  ASSERT_EQ(review.tools.size(), 4u);
  // The failed call stays in the tool list with its error text as output and its error flag set,
  // even though its diff was ignored.
  EXPECT_EQ(review.tools[3],
            (store::ReviewTool{"w1", "write", R"({"path":"c.txt"})", "write: no", true}));
}

TEST(HookSinkTest, FinalStatus) {
  auto sink = std::make_shared<api::RecordingSink>();
  hookSink hooks(sink);
  agent::RunResult outcome;
  platform::Error failure = platform::Error::New("boom");
  store::Review failed = hooks.review("r", -1, failure, platform::Context::Background(), outcome);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_TRUE(failed.stopped);
  EXPECT_EQ(failed.error, "boom");
  // The same failure is passed again, so this shows that cancellation outranks an error: the
  // status becomes "interrupted" and the error text is left out.
  outcome.cancelled = true;
  store::Review interrupted =
      hooks.review("r", -1, failure, platform::Context::Background(), outcome);
  EXPECT_EQ(interrupted.status, "interrupted");
  EXPECT_TRUE(interrupted.stopped);
  EXPECT_EQ(interrupted.error, "");
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // The context has to be cancelled before the review is asked for. With no error and
  // outcome.cancelled false, the finished context is the only sign of an interruption.
  cancel();
  outcome.cancelled = false;
  EXPECT_EQ(hooks.review("r", -1, platform::Error(), ctx, outcome).status, "interrupted");
}

// A sink that also takes the progress reports, as the turn stream's does.
class ProgressRecordingSink : public api::RecordingSink, public api::ProgressSink {
 public:
  // Each progress report is written as a bracketed delta, so it lands in the same list as the
  // other events and ElementsAre can check their order relative to one another.
  void Retrying(int attempt) override { Delta("[retry " + std::to_string(attempt) + "]"); }
  void ToolStarted(std::string_view id, std::string_view name, std::string_view) override {
    Delta("[start " + std::string(id) + " " + std::string(name) + "]");
  }
  void ToolFinished(std::string_view id, std::string_view name, std::string_view, bool is_error,
                    std::string_view error_output) override {
    Delta("[done " + std::string(id) + " " + std::string(name) +
          (is_error ? " error: " + std::string(error_output) + "]" : "]"));
  }
};

TEST(HookSinkTest, ProgressReportsAndTheCutReply) {
  auto sink = std::make_shared<ProgressRecordingSink>();
  hookSink hooks(sink);
  hooks.step(1);
  hooks.delta({"lost ", ""});
  hooks.retry(1);
  hooks.delta({"Calling.", ""});
  hooks.toolStart(CallOf("b1", "bash", "{}"));
  // With a sink that takes progress reports, the finished report is expected where the plain sink
  // of the earlier test got a "tool" line.
  hooks.toolResult(CallOf("b1", "bash", "{}"), tools::Error("denied"));
  // A new step starts a new reply. The partial reply checked below joins "Half a " and "reply"; it
  // holds neither the text of step 1 nor the reasoning that arrived between the two pieces.
  hooks.step(2);
  hooks.delta({"Half a ", ""});
  hooks.delta({"", "thinking"});
  hooks.delta({"reply", ""});
  EXPECT_THAT(sink->lines(),
              ElementsAre("step 1 0", "delta lost ", "delta [retry 1]", "delta Calling.",
                          "delta [start b1 bash]", "delta [done b1 bash error: denied]", "step 2 0",
                          "delta Half a ", "reasoning thinking", "delta reply"));

  // Stopped or failed while the reply streamed: its text is kept; a turn
  // that ended otherwise keeps none.
  agent::RunResult outcome;
  outcome.cancelled = true;
  const platform::Context bg = platform::Context::Background();
  EXPECT_EQ(hooks.review("r", -1, platform::Error(), bg, outcome).partial_reply, "Half a reply");
  outcome.cancelled = false;
  // The same text comes back a second time, so building a review does not use up what was
  // collected.
  EXPECT_EQ(hooks.review("r", -1, platform::Error::New("x"), bg, outcome).partial_reply,
            "Half a reply");
  EXPECT_EQ(hooks.review("r", -1, platform::Error(), bg, outcome).partial_reply, "");
  // A reply that was recorded (its calls ran, a direction followed it) is
  // not a cut one.
  hooks.replyRecorded();
  // Set back to cancelled, the outcome that kept the text before, so the empty reply now has to
  // come from replyRecorded.
  outcome.cancelled = true;
  EXPECT_EQ(hooks.review("r", -1, platform::Error(), bg, outcome).partial_reply, "");
  // This text arrives after the recorded reply, but a tool call starts after it, so it is not a
  // cut reply either and a cancelled outcome keeps nothing.
  hooks.delta({"again", ""});
  hooks.toolStart(CallOf("b2", "bash", "{}"));
  EXPECT_EQ(hooks.review("r", -1, platform::Error(), bg, outcome).partial_reply, "");
}

TEST(HookSinkTest, UsageSums) {
  hookSink hooks(std::make_shared<api::RecordingSink>());
  llm::Usage u;
  u.uncached_input_tokens = 10;
  u.cache_read_tokens = 5;
  u.output_tokens = 2;
  hooks.usage(u);
  // The same usage is added twice to tell a sum from a last value: 10 and 10 give 20, where
  // keeping only the latest report would leave 10.
  hooks.usage(u);
  llm::Usage total = hooks.totalUsage();
  EXPECT_EQ(total.uncached_input_tokens, 20);
  EXPECT_EQ(total.cache_read_tokens, 10);
  EXPECT_EQ(total.output_tokens, 4);
}

}  // namespace
}  // namespace app
