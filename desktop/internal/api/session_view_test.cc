/*
 * Checks how a stored conversation and its reviews become the messages, diffs, recoveries and JSON
 * that the page receives. Each test appends messages to an in-memory log, whose event numbers
 * start at 0, and that number decides where a review is filed. The first tests call
 * projectMessages, and then inlineReviewDiffs where diffs matter, while the later ones run
 * BuildSessionView and WriteJson as a whole. Because the results view into the log and the filed
 * reviews, the tests keep these in locals that outlive the views.
 */
#include "desktop/internal/api/session_view.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {
namespace {

session::Message Msg(std::string role, std::vector<session::Block> content) {
  return session::Message{std::move(role), std::move(content), ""};
}

// Appends one message and so gives it the next event number; the order of Add calls in a test
// therefore fixes the numbers its reviews refer to.
void Add(session::Log& log, std::string_view type, session::Message message) {
  // A failed ASSERT returns from this helper only, so the test body still runs on after a refused
  // append. The error text is read only in that case.
  platform::Result<session::Event> e = log.Append(type, std::move(message), session::AppendOp());
  ASSERT_TRUE(e.ok()) << e.error().text();
}

// Makes a diff as a review stores it. With an empty call id the diff names no call, and its place
// has to be found by comparing its target with the paths in the review's tool records.
store::ReviewDiff Diff(std::string call_id, std::string target) {
  store::ReviewDiff d;
  d.call_id = std::move(call_id);
  d.target = std::move(target);
  d.added = 1;
  return d;
}

// Makes the review's own record of a call, which is separate from the ToolCall block in a message.
// A record may name a call that no block shows, and its arguments supply the path for matching
// diffs without a call id.
store::ReviewTool Tool(std::string call_id, std::string name, std::string arguments) {
  store::ReviewTool t;
  t.call_id = std::move(call_id);
  t.name = std::move(name);
  t.arguments = std::move(arguments);
  return t;
}

// Each block as one short line: "text <t>", "tool <id> <name>", "diff <call
// id>:<target>".
std::vector<std::string> Blocks(const MessageView& message) {
  std::vector<std::string> out;
  // Goes by kind because only a "diff" block is expected to own a diff to dereference. A block of
  // any other kind adds no line, so it would show up as a missing entry in the comparison.
  for (const BlockView& b : message.blocks) {
    if (b.kind == "text") out.push_back("text " + std::string(b.text));
    if (b.kind == "tool") out.push_back("tool " + std::string(b.id) + " " + std::string(b.tool));
    // The call id comes from the shown block's diff, not from the review, so an id filled in
    // during placing is visible here: a diff without one that matched c1 reads "diff c1:a".
    if (b.kind == "diff") out.push_back("diff " + b.diff->call_id + ":" + b.diff->target);
  }
  return out;
}

TEST(ProjectMessagesTest, BlocksOfAMessage) {
  session::Log log;
  // Takes event 0 but is not shown, so from here on a view's index is one less than its event
  // number.
  Add(log, session::kSystemMessage, Msg("system", {session::Text("sys")}));
  // Neighbouring text blocks are shown as one: "a" and "b" give a single block "ab".
  Add(log, session::kUserMessage, Msg("user", {session::Text("a"), session::Text("b")}));
  // The tool call splits the text blocks but not the message's text: the blocks are "x", the call,
  // then "yz", while the text is "xyz".
  Add(log, session::kAssistantMessage,
      Msg("assistant", {session::Text("x"), session::ToolCall("c1", "read", "{\"path\":\"f\"}"),
                        session::Text("y"), session::Text("z")}));
  Add(log, session::kToolResult,
      Msg("tool",
          {session::ToolResult("c1", "one", false), session::ToolResult("c2", "two", true)}));
  // The map is a temporary that ends with this line; being empty, it holds no review for the views
  // to point to. Tests that file reviews keep the map in a local instead.
  std::vector<MessageView> views = projectMessages(log, {});
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].seq, 1);
  EXPECT_EQ(views[0].text, "ab");
  EXPECT_EQ(Blocks(views[0]), (std::vector<std::string>{"text ab"}));
  EXPECT_EQ(views[1].text, "xyz");
  EXPECT_EQ(Blocks(views[1]), (std::vector<std::string>{"text x", "tool c1 read", "text yz"}));
  ASSERT_EQ(views[1].tool_calls.size(), 1u);
  EXPECT_EQ(views[1].tool_calls[0].arguments, "{\"path\":\"f\"}");
  EXPECT_EQ(views[2].tool_results, (std::vector<std::string_view>{"one", "two"}));
  // One failed result marks the whole message: c1 succeeded and c2 failed.
  EXPECT_TRUE(views[2].is_error);
  // Results are kept in tool_results alone and make no blocks.
  EXPECT_TRUE(views[2].blocks.empty());
  platform::JsonWriter json;
  // The expected JSON leaves out blocks, toolCalls and review, which this message lacks, but still
  // writes its empty text.
  WriteJson(json, views[2]);
  EXPECT_EQ(json.str(),
            "{\"role\":\"tool\",\"text\":\"\",\"seq\":3,\"toolResults\":[\"one\",\"two\"],"
            "\"isError\":true}");
}

// The view of one assistant message (index 1) after a user message, with a
// later message (index 2) that holds more tool calls.
struct PlaceCase {
  const char* name;
  std::vector<session::Block> own;    // message 1's blocks
  // When this is empty no message 2 is added, and want_later is not compared.
  std::vector<session::Block> later;  // message 2's blocks
  // These are the records of the review filed on message 1. They need not agree with the blocks:
  // in the path case the block's arguments are "{}" and only the record holds the path.
  std::vector<store::ReviewTool> tools;
  std::vector<store::ReviewDiff> diffs;
  std::vector<std::string> want;        // message 1's blocks after placing
  std::vector<std::string> want_later;  // message 2's
};

TEST(InlineReviewDiffsTest, Placement) {
  using session::Text;
  using session::ToolCall;
  // A diff's place is sought by call id first, or without one by path among the write and edit
  // records. Paths are compared after cleaning: "./src//a.txt" and "src/x/../a.txt" both become
  // "src/a.txt", yet the shown target keeps its spelling. A diff that finds no free place moves to
  // the front of message 1. There a tool block precedes it only when a record names its call and
  // message 1 does not already show that call, as with c9 and c5 but not with the second diff of
  // c1.
  const PlaceCase cases[] = {
      {"a diff lands after the call that made it",
       {Text("t"), ToolCall("c1", "edit", "{}"), ToolCall("c2", "write", "{}")},
       {},
       {Tool("c1", "edit", "{}"), Tool("c2", "write", "{}")},
       {Diff("c2", "b"), Diff("c1", "a")},
       {"text t", "tool c1 edit", "diff c1:a", "tool c2 write", "diff c2:b"},
       {}},
      {"an edit diff without a call id finds its call by the cleaned path",
       {ToolCall("c1", "edit", "{}")},
       {},
       {Tool("c1", "edit", "{\"path\":\"./src//a.txt\"}")},
       {Diff("", "src/x/../a.txt")},
       {"tool c1 edit", "diff c1:src/x/../a.txt"},
       {}},
      {"only write and edit calls match by path",
       {ToolCall("c1", "read", "{}")},
       {},
       {Tool("c1", "read", "{\"path\":\"a\"}")},
       {Diff("", "a")},
       {"diff :a", "tool c1 read"},
       {}},
      {"a path that differs does not match",
       {ToolCall("c1", "write", "{}")},
       {},
       {Tool("c1", "write", "{\"path\":\"a/b\"}")},
       {Diff("", "a/c")},
       {"diff :a/c", "tool c1 write"},
       {}},
      {"a call in a later message is no place: the review's tool record stands in front",
       {Text("t")},
       {ToolCall("c9", "edit", "{}")},
       {Tool("c9", "edit", "{\"path\":\"a\"}")},
       {Diff("c9", "a")},
       {"tool c9 edit", "diff c9:a", "text t"},
       {"tool c9 edit"}},
      {"one call takes one diff; the next goes to the front",
       {ToolCall("c1", "edit", "{}")},
       {},
       {Tool("c1", "edit", "{}")},
       {Diff("c1", "a"), Diff("c1", "b")},
       {"diff c1:b", "tool c1 edit", "diff c1:a"},
       {}},
      {"a tool record is claimed once per message",
       {ToolCall("c1", "write", "{}")},
       {},
       {Tool("c1", "write", "{\"path\":\"a\"}")},
       {Diff("", "a"), Diff("", "a")},
       {"diff :a", "tool c1 write", "diff c1:a"},
       {}},
      {"a call id that no block has, with its tool record",
       {Text("t")},
       {},
       {Tool("c5", "bash", "{}")},
       {Diff("c5", "out")},
       {"tool c5 bash", "diff c5:out", "text t"},
       {}},
  };
  for (const PlaceCase& c : cases) {
    // A fresh log for each case keeps the numbers fixed: the user message is event 0, the
    // assistant message 1 and the optional later one 2. With no system message, view indexes equal
    // event numbers.
    session::Log log;
    Add(log, session::kUserMessage, Msg("user", {session::Text("go")}));
    Add(log, session::kAssistantMessage, Msg("assistant", c.own));
    if (!c.later.empty()) Add(log, session::kAssistantMessage, Msg("assistant", c.later));
    store::Review review;
    review.turn_id = "turn-1";
    review.assistant_seq = 1;
    review.status = "completed";
    review.tools = c.tools;
    review.diffs = c.diffs;
    // Must outlive the views, whose review pointers and some of whose texts refer to entries of
    // this map.
    const std::map<int64_t, store::Review> filed = {{1, review}};
    std::vector<MessageView> views = projectMessages(log, filed);
    inlineReviewDiffs(views);
    // Guards the indexing below; the size is 2, or 3 when the case has a later message. A failure
    // here ends the whole test, not just this case.
    ASSERT_GE(views.size(), 2u) << c.name;
    EXPECT_EQ(Blocks(views[1]), c.want) << c.name;
    if (!c.later.empty()) {
      EXPECT_EQ(Blocks(views[2]), c.want_later) << c.name;
    }
    // The review keeps its diffs as they were.
    EXPECT_EQ(views[1].review->diffs, c.diffs) << c.name;
  }
}

TEST(InlineReviewDiffsTest, APositionTakesOneDiffAcrossMessages) {
  // Two turns whose reviews both name call c1: the first diff takes the
  // block, the second finds it taken.
  session::Log log;
  // Event 0 holds the call but has no review of its own; the two reviews are filed on events 1 and
  // 2.
  Add(log, session::kAssistantMessage, Msg("assistant", {session::ToolCall("c1", "edit", "{}")}));
  Add(log, session::kAssistantMessage, Msg("assistant", {session::Text("a")}));
  Add(log, session::kAssistantMessage, Msg("assistant", {session::Text("b")}));
  store::Review first, second;
  first.assistant_seq = 1;
  // Neither review has tool records, so a diff sent to the front gets no tool block before it.
  first.diffs = {Diff("c1", "x")};
  second.assistant_seq = 2;
  second.diffs = {Diff("c1", "y")};
  const std::map<int64_t, store::Review> filed = {{1, first}, {2, second}};
  std::vector<MessageView> views = projectMessages(log, filed);
  inlineReviewDiffs(views);
  // The review on message 1 placed its diff here, in an earlier message. Earlier calls are valid
  // places, unlike the later message's call in the Placement cases.
  EXPECT_EQ(Blocks(views[0]), (std::vector<std::string>{"tool c1 edit", "diff c1:x"}));
  EXPECT_EQ(Blocks(views[1]), (std::vector<std::string>{"text a"}));
  // Messages are handled in order, so c1's place was already used by the first review, and this
  // diff falls back to the front of its own message.
  EXPECT_EQ(Blocks(views[2]), (std::vector<std::string>{"diff c1:y", "text b"}));
}

TEST(BuildSessionViewTest, ReviewsFiledRecoveredAndUnattached) {
  session::Log log;
  Add(log, session::kUserMessage, Msg("user", {session::Text("go")}));
  Add(log, session::kAssistantMessage, Msg("assistant", {session::Text("done")}));
  // Sets only the id, event number and status, so any stopped or recoverable flag seen later was
  // set while building the view.
  auto review = [](std::string id, int64_t seq, std::string status) {
    store::Review r;
    r.turn_id = std::move(id);
    r.assistant_seq = seq;
    r.status = std::move(status);
    return r;
  };
  // The log has events 0 and 1 only, so neither 7 nor -1 matches a message.
  std::vector<store::Review> reviews = {
      review("t1", 1, "completed"),    // filed on message 1
      review("t2", -1, "running"),     // interrupted when no turn lives
      review("t3", 7, "failed"),       // no such node: unattached
      review("t4", -1, "completed"),   // unattached
      review("t5", 1, "interrupted"),  // replaces t1 on message 1
  };
  // The reviews are passed by value, so each round starts again with t2 "running", whatever the
  // previous round changed in its own copy.
  for (bool live : {false, true}) {
    int asked = 0;
    SessionView view = BuildSessionView(log, reviews, [&] {
      ++asked;
      return live;
    });
    // Only t2 is running, and the callback is consulted exactly once whichever answer it gives.
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(view.messages.size(), 2u);
    ASSERT_NE(view.messages[1].review, nullptr);
    // Two reviews name event 1 and the later one in the list wins. The replaced t1 is dropped: it
    // appears neither among the recoveries nor among the unattached.
    EXPECT_EQ(view.messages[1].review->turn_id, "t5");
    EXPECT_EQ(view.messages[0].review, nullptr);
    std::vector<std::string> recovered, unattached;
    for (const store::Review& r : view.recoveries) recovered.push_back(r.turn_id + " " + r.status);
    for (const store::Review& r : view.unattached) unattached.push_back(r.turn_id + " " + r.status);
    if (live) {
      EXPECT_TRUE(recovered.empty());
      // While a turn lives, t2 is in neither list, since a running review without a message still
      // belongs to that turn.
      EXPECT_EQ(unattached, (std::vector<std::string>{"t3 failed", "t4 completed"}));
    } else {
      // Once interrupted, t2 is in both lists: as a recovery because of its status, and below as
      // unattached because -1 names no message.
      EXPECT_EQ(recovered, (std::vector<std::string>{"t2 interrupted"}));
      EXPECT_TRUE(view.recoveries[0].stopped);
      EXPECT_TRUE(view.recoveries[0].recoverable);
      EXPECT_EQ(unattached,
                (std::vector<std::string>{"t2 interrupted", "t3 failed", "t4 completed"}));
    }
  }
}

TEST(BuildSessionViewTest, NoShownMessage) {
  session::Log log;
  // The log is not empty, but its one message is of the kind that is never shown.
  Add(log, session::kSystemMessage, Msg("system", {session::Text("sys")}));
  SessionView view = BuildSessionView(log, {}, [] { return false; });
  platform::JsonWriter json;
  WriteJson(json, view);
  // With no shown message "messages" is null rather than an empty list, while the other two are
  // written as []. A reader of this JSON has to accept both forms.
  EXPECT_EQ(json.str(), "{\"messages\":null,\"recoveries\":[],\"unattachedReviews\":[]}");
}

// A conversation with a message of every kind and reviews of every kind:
// filed with diffs placed after their calls, one without a place, one left
// running, one unattached.
session::Log PinnedLog() {
  // Seven messages follow, events 0 to 6. PinnedReviews relies on event 2 being the message with
  // calls c1 and c2 and on event 6 being the last answer, so inserting or reordering messages
  // means changing its numbers too.
  session::Log log;
  auto add = [&](std::string_view type, std::string role, std::vector<session::Block> content) {
    EXPECT_TRUE(log.Append(type, session::Message{std::move(role), std::move(content), ""},
                           session::AppendOp())
                    .ok());
  };
  add(session::kSystemMessage, "system", {session::Text("You help.")});
  add(session::kUserMessage, "user",
      {session::Text("Fix <a> & \"b\"\n"), session::Text("caf\xc3"),
       session::Text("\xa9 \xe2\x80\xa8")});
  // The spaces in c2's arguments must reach the page unchanged, as the arguments are passed on as
  // text and not rewritten. "Done" and "." join into one block after the calls.
  add(session::kAssistantMessage, "assistant",
      {session::Text("Editing."), session::ToolCall("c1", "edit", "{\"path\":\"src/a.cc\"}"),
       session::ToolCall("c2", "write", "{\"path\": \"b.txt\" }"), session::Text("Done"),
       session::Text(".")});
  // The second result sets isError for the message, and its tab is escaped in the JSON.
  add(session::kToolResult, "tool",
      {session::ToolResult("c1", "ok", false), session::ToolResult("c2", "denied\t", true)});
  // The expected JSON shows this call's arguments as "{}", both in the block and in toolCalls.
  add(session::kAssistantMessage, "assistant", {session::ToolCall("c3", "bash", "")});
  add(session::kToolResult, "tool", {session::ToolResult("c3", "", false)});
  // The byte ff is not valid UTF-8, and the JSON carries U+FFFD in its place.
  add(session::kAssistantMessage, "assistant", {session::Text("All \xff done.")});
  return log;
}

std::vector<store::Review> PinnedReviews() {
  store::Review filed;
  filed.turn_id = "turn-1";
  filed.assistant_seq = 2;
  filed.status = "completed";
  filed.summary.files_changed = 2;
  // c1 and c2 have blocks in message 2, but c9 has none, so its block can only be made from this
  // record.
  filed.tools = {{"c1", "edit", "{\"path\":\"src/a.cc\"}", "ok", false},
                 {"c2", "write", "{\"path\":\"b.txt\"}", "denied", true},
                 {"c9", "bash", "{\"command\":\"ls\"}", "", false}};
  // Placed by its call id, right after the block of c1. Its lines are also written out in the
  // JSON.
  store::ReviewDiff a;
  a.call_id = "c1";
  a.target = "src/a.cc";
  a.added = 1;
  a.removed = 1;
  a.lines = {{"del", "old <line>"}, {"add", "new line"}};
  // Names no call; "./b.txt" cleans to "b.txt", the path in c2's write record. The placed diff
  // therefore shows callId "c2", while the same diff in the review's own list still has none.
  store::ReviewDiff b;
  b.target = "./b.txt";
  b.added = 2;
  // Goes to the front of message 2, ahead of "Editing.", behind a tool block made from the c9
  // record.
  store::ReviewDiff c;
  c.call_id = "c9";
  c.target = "out.log";
  filed.diffs = {a, b, c};
  // Filed on event 6 and still running: with no live turn it is shown as interrupted on that
  // message and is also listed in the recoveries.
  store::Review later;
  later.turn_id = "turn-2";
  later.assistant_seq = 6;
  later.status = "running";
  // Event 40 lies past the log's last event, 6, so this review has no message.
  store::Review unattached;
  unattached.turn_id = "turn-0";
  unattached.assistant_seq = 40;
  unattached.status = "failed";
  unattached.error = "gateway: 502";
  return {unattached, filed, later};
}

// The answer's bytes for a view of every kind of message and review, as the
// page reads them.
TEST(SessionViewJsonTest, PinnedBytes) {
  // The bytes when no turn is live. Field order and omitted fields count as well, as the
  // comparison is of the whole string.
  const std::string want_interrupted =
      "{\"messages\":[{\"role\":\"user\",\"text\":\"Fix \\u003ca\\u003e \\u0026 \\\"b\\\"\\ncaf"
      "é \\u2028\",\"seq\":1,\"blocks\":[{\"kind\":\"text\",\"text\":\"Fix \\u003ca\\u003e \\u0"
      "026 \\\"b\\\"\\ncafé \\u2028\"}]},{\"role\":\"assistant\",\"text\":\"Editing.Done.\",\"s"
      "eq\":2,\"blocks\":[{\"kind\":\"tool\",\"id\":\"c9\",\"tool\":\"bash\",\"arguments\":\"{"
      "\\\"command\\\":\\\"ls\\\"}\"},{\"kind\":\"diff\",\"diff\":{\"callId\":\"c9\",\"target\""
      ":\"out.log\",\"added\":0,\"removed\":0}},{\"kind\":\"text\",\"text\":\"Editing.\"},{\"ki"
      "nd\":\"tool\",\"id\":\"c1\",\"tool\":\"edit\",\"arguments\":\"{\\\"path\\\":\\\"src/a.cc"
      "\\\"}\"},{\"kind\":\"diff\",\"diff\":{\"callId\":\"c1\",\"target\":\"src/a.cc\",\"added"
      "\":1,\"removed\":1,\"lines\":[{\"kind\":\"del\",\"text\":\"old \\u003cline\\u003e\"},{\""
      "kind\":\"add\",\"text\":\"new line\"}]}},{\"kind\":\"tool\",\"id\":\"c2\",\"tool\":\"wri"
      "te\",\"arguments\":\"{\\\"path\\\": \\\"b.txt\\\" }\"},{\"kind\":\"diff\",\"diff\":{\"ca"
      "llId\":\"c2\",\"target\":\"./b.txt\",\"added\":2,\"removed\":0}},{\"kind\":\"text\",\"te"
      "xt\":\"Done.\"}],\"toolCalls\":[{\"id\":\"c1\",\"name\":\"edit\",\"arguments\":\"{\\\"pa"
      "th\\\":\\\"src/a.cc\\\"}\"},{\"id\":\"c2\",\"name\":\"write\",\"arguments\":\"{\\\"path"
      "\\\": \\\"b.txt\\\" }\"}],\"review\":{\"turnId\":\"turn-1\",\"assistantSeq\":2,\"status"
      "\":\"completed\",\"verification\":{\"status\":\"\"},\"summary\":{\"steps\":0,\"toolCalls"
      "\":0,\"filesChanged\":2,\"linesAdded\":0,\"linesRemoved\":0},\"tools\":[{\"callId\":\"c1"
      "\",\"name\":\"edit\",\"arguments\":\"{\\\"path\\\":\\\"src/a.cc\\\"}\",\"output\":\"ok\""
      "},{\"callId\":\"c2\",\"name\":\"write\",\"arguments\":\"{\\\"path\\\":\\\"b.txt\\\"}\","
      "\"output\":\"denied\",\"isError\":true},{\"callId\":\"c9\",\"name\":\"bash\",\"arguments"
      "\":\"{\\\"command\\\":\\\"ls\\\"}\"}],\"diffs\":[{\"callId\":\"c1\",\"target\":\"src/a.c"
      "c\",\"added\":1,\"removed\":1,\"lines\":[{\"kind\":\"del\",\"text\":\"old \\u003cline\\u"
      "003e\"},{\"kind\":\"add\",\"text\":\"new line\"}]},{\"target\":\"./b.txt\",\"added\":2,"
      "\"removed\":0},{\"callId\":\"c9\",\"target\":\"out.log\",\"added\":0,\"removed\":0}]}},{"
      "\"role\":\"tool\",\"text\":\"\",\"seq\":3,\"toolResults\":[\"ok\",\"denied\\t\"],\"isErr"
      "or\":true},{\"role\":\"assistant\",\"text\":\"\",\"seq\":4,\"blocks\":[{\"kind\":\"tool"
      "\",\"id\":\"c3\",\"tool\":\"bash\",\"arguments\":\"{}\"}],\"toolCalls\":[{\"id\":\"c3\","
      "\"name\":\"bash\",\"arguments\":\"{}\"}]},{\"role\":\"tool\",\"text\":\"\",\"seq\":5,\"t"
      "oolResults\":[\"\"]},{\"role\":\"assistant\",\"text\":\"All \\ufffd done.\",\"seq\":6,\""
      "blocks\":[{\"kind\":\"text\",\"text\":\"All \\ufffd done.\"}],\"review\":{\"turnId\":\"t"
      "urn-2\",\"assistantSeq\":6,\"status\":\"interrupted\",\"stopped\":true,\"recoverable\":t"
      "rue,\"verification\":{\"status\":\"\"},\"summary\":{\"steps\":0,\"toolCalls\":0,\"filesC"
      "hanged\":0,\"linesAdded\":0,\"linesRemoved\":0}}}],\"recoveries\":[{\"turnId\":\"turn-2"
      "\",\"assistantSeq\":6,\"status\":\"interrupted\",\"stopped\":true,\"recoverable\":true,"
      "\"verification\":{\"status\":\"\"},\"summary\":{\"steps\":0,\"toolCalls\":0,\"filesChang"
      "ed\":0,\"linesAdded\":0,\"linesRemoved\":0}}],\"unattachedReviews\":[{\"turnId\":\"turn-"
      "0\",\"assistantSeq\":40,\"status\":\"failed\",\"error\":\"gateway: 502\",\"verification"
      "\":{\"status\":\"\"},\"summary\":{\"steps\":0,\"toolCalls\":0,\"filesChanged\":0,\"lines"
      "Added\":0,\"linesRemoved\":0}}]}";
  // Differs from the string above only in turn-2: its review stays "running" without the stopped
  // and recoverable flags, and the recoveries are empty. A change to the shared part must be made
  // in both strings.
  const std::string want_live =
      "{\"messages\":[{\"role\":\"user\",\"text\":\"Fix \\u003ca\\u003e \\u0026 \\\"b\\\"\\ncaf"
      "é \\u2028\",\"seq\":1,\"blocks\":[{\"kind\":\"text\",\"text\":\"Fix \\u003ca\\u003e \\u0"
      "026 \\\"b\\\"\\ncafé \\u2028\"}]},{\"role\":\"assistant\",\"text\":\"Editing.Done.\",\"s"
      "eq\":2,\"blocks\":[{\"kind\":\"tool\",\"id\":\"c9\",\"tool\":\"bash\",\"arguments\":\"{"
      "\\\"command\\\":\\\"ls\\\"}\"},{\"kind\":\"diff\",\"diff\":{\"callId\":\"c9\",\"target\""
      ":\"out.log\",\"added\":0,\"removed\":0}},{\"kind\":\"text\",\"text\":\"Editing.\"},{\"ki"
      "nd\":\"tool\",\"id\":\"c1\",\"tool\":\"edit\",\"arguments\":\"{\\\"path\\\":\\\"src/a.cc"
      "\\\"}\"},{\"kind\":\"diff\",\"diff\":{\"callId\":\"c1\",\"target\":\"src/a.cc\",\"added"
      "\":1,\"removed\":1,\"lines\":[{\"kind\":\"del\",\"text\":\"old \\u003cline\\u003e\"},{\""
      "kind\":\"add\",\"text\":\"new line\"}]}},{\"kind\":\"tool\",\"id\":\"c2\",\"tool\":\"wri"
      "te\",\"arguments\":\"{\\\"path\\\": \\\"b.txt\\\" }\"},{\"kind\":\"diff\",\"diff\":{\"ca"
      "llId\":\"c2\",\"target\":\"./b.txt\",\"added\":2,\"removed\":0}},{\"kind\":\"text\",\"te"
      "xt\":\"Done.\"}],\"toolCalls\":[{\"id\":\"c1\",\"name\":\"edit\",\"arguments\":\"{\\\"pa"
      "th\\\":\\\"src/a.cc\\\"}\"},{\"id\":\"c2\",\"name\":\"write\",\"arguments\":\"{\\\"path"
      "\\\": \\\"b.txt\\\" }\"}],\"review\":{\"turnId\":\"turn-1\",\"assistantSeq\":2,\"status"
      "\":\"completed\",\"verification\":{\"status\":\"\"},\"summary\":{\"steps\":0,\"toolCalls"
      "\":0,\"filesChanged\":2,\"linesAdded\":0,\"linesRemoved\":0},\"tools\":[{\"callId\":\"c1"
      "\",\"name\":\"edit\",\"arguments\":\"{\\\"path\\\":\\\"src/a.cc\\\"}\",\"output\":\"ok\""
      "},{\"callId\":\"c2\",\"name\":\"write\",\"arguments\":\"{\\\"path\\\":\\\"b.txt\\\"}\","
      "\"output\":\"denied\",\"isError\":true},{\"callId\":\"c9\",\"name\":\"bash\",\"arguments"
      "\":\"{\\\"command\\\":\\\"ls\\\"}\"}],\"diffs\":[{\"callId\":\"c1\",\"target\":\"src/a.c"
      "c\",\"added\":1,\"removed\":1,\"lines\":[{\"kind\":\"del\",\"text\":\"old \\u003cline\\u"
      "003e\"},{\"kind\":\"add\",\"text\":\"new line\"}]},{\"target\":\"./b.txt\",\"added\":2,"
      "\"removed\":0},{\"callId\":\"c9\",\"target\":\"out.log\",\"added\":0,\"removed\":0}]}},{"
      "\"role\":\"tool\",\"text\":\"\",\"seq\":3,\"toolResults\":[\"ok\",\"denied\\t\"],\"isErr"
      "or\":true},{\"role\":\"assistant\",\"text\":\"\",\"seq\":4,\"blocks\":[{\"kind\":\"tool"
      "\",\"id\":\"c3\",\"tool\":\"bash\",\"arguments\":\"{}\"}],\"toolCalls\":[{\"id\":\"c3\","
      "\"name\":\"bash\",\"arguments\":\"{}\"}]},{\"role\":\"tool\",\"text\":\"\",\"seq\":5,\"t"
      "oolResults\":[\"\"]},{\"role\":\"assistant\",\"text\":\"All \\ufffd done.\",\"seq\":6,\""
      "blocks\":[{\"kind\":\"text\",\"text\":\"All \\ufffd done.\"}],\"review\":{\"turnId\":\"t"
      "urn-2\",\"assistantSeq\":6,\"status\":\"running\",\"verification\":{\"status\":\"\"},\"s"
      "ummary\":{\"steps\":0,\"toolCalls\":0,\"filesChanged\":0,\"linesAdded\":0,\"linesRemoved"
      "\":0}}}],\"recoveries\":[],\"unattachedReviews\":[{\"turnId\":\"turn-0\",\"assistantSeq"
      "\":40,\"status\":\"failed\",\"error\":\"gateway: 502\",\"verification\":{\"status\":\"\""
      "},\"summary\":{\"steps\":0,\"toolCalls\":0,\"filesChanged\":0,\"linesAdded\":0,\"linesRe"
      "moved\":0}}]}";
  // Declared before the loop because the views of both rounds refer to its texts.
  session::Log log = PinnedLog();
  for (bool live : {false, true}) {
    // The reviews are built anew for each round, so the one marked interrupted in the first is
    // running again in the second.
    SessionView view = BuildSessionView(log, PinnedReviews(), [&] { return live; });
    // The view keeps its texts and reviews when it moves.
    SessionView moved = std::move(view);
    platform::JsonWriter json;
    // Everything is written from the moved view. A joined text such as "Done." is short enough
    // that a std::string may hold it inside the object itself, so the bytes match only if the
    // strings did not change place in the move.
    WriteJson(json, moved);
    EXPECT_EQ(json.str(), live ? want_live : want_interrupted) << "live " << live;
  }
}

}  // namespace
}  // namespace api
