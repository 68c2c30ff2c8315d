/*
 * Drives the session log through its public calls and compares the outcome with exact event
 * fields, surface orders, generations and error texts. FillFour gives several tests the same
 * start, a system node and three more, so the literal Seqs in their later operations count on from
 * 3. CountingLog serves where a test must show whether the clock was read. Failed calls matter as
 * much as good ones: the Seqs and surfaces checked after them hold only because a failure leaves
 * the log as it was. The last two tests cover the message helpers that build the payloads and
 * filter tool calls.
 */
#include "internal/session/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace session {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The message has exactly one text block and an empty source, so tests can read its text back as
// content[0].
Message Msg(std::string_view role, std::string text) {
  Message m;
  m.role = std::string(role);
  m.content.push_back(Text(std::move(text)));
  return m;
}

// A log whose clock counts its readings.
struct CountingLog {
  // Stands before the log because the clock uses it. Reading n, counted from 0, gives 1000 + n, so
  // the first event is stamped 1000 and the second 1001.
  int64_t readings = 0;
  // The clock holds this object's address, so a CountingLog must stay where it was built; a copy's
  // clock would still count in the original.
  Log log{[this] { return 1000 + readings++; }};
};

// system 0, user 1, assistant 2, user 3.
void FillFour(Log& log) {
  // A failed ASSERT leaves only this helper, not the calling test. After success Len() is 4 and
  // the surface is [0, 1, 2, 3].
  ASSERT_TRUE(log.Append(kSystemMessage, Msg(kRoleSystem, "sys"), AppendOp()).ok());
  ASSERT_TRUE(log.Append(kUserMessage, Msg(kRoleUser, "u1"), AppendOp()).ok());
  ASSERT_TRUE(log.Append(kAssistantMessage, Msg(kRoleAssistant, "a1"), AppendOp()).ok());
  ASSERT_TRUE(log.Append(kUserMessage, Msg(kRoleUser, "u2"), AppendOp()).ok());
}

TEST(LogTest, AppendStoresEventFields) {
  CountingLog c;
  auto ev = c.log.Append(kUserMessage, Msg(kRoleUser, "hi"), AppendOp());
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  EXPECT_EQ(ev->seq, 0);
  EXPECT_EQ(ev->type, "user/message");
  EXPECT_EQ(ev->time, 1000);
  ASSERT_TRUE(ev->surface.has_value());
  EXPECT_EQ(*ev->surface, AppendOp());
  EXPECT_THAT(ev->source_event_seqs, IsEmpty());
  ASSERT_TRUE(ev->Message().has_value());
  EXPECT_EQ(ev->Message()->content[0].text, "hi");

  // This type takes no surface operation. Source 0 is allowed because Len() is 1 at this point, so
  // event 0 is already an earlier event.
  auto second = c.log.Append("note", platform::Json{{"k", 1}}, std::nullopt, {0});
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->seq, 1);
  EXPECT_EQ(second->time, 1001);
  EXPECT_THAT(second->source_event_seqs, ElementsAre(0));
  EXPECT_EQ(c.log.Len(), 2);
  EXPECT_EQ(c.log.Events().size(), 2u);
  // Compares the whole event, so the copy handed back and the stored one must agree in every
  // compared field.
  EXPECT_EQ(c.log.Events()[1], *second);
}

TEST(LogTest, DefaultClockIsWallClockMillis) {
  Log log;
  auto ev = log.Append("note", Payload(), std::nullopt);
  ASSERT_TRUE(ev.ok());
  // A clock that counted seconds would give a number near 1.7 billion and fail this bound.
  EXPECT_GT(ev->time, 1'600'000'000'000);  // after 2020, in milliseconds
}

TEST(LogTest, EligibilityOfTypes) {
  Log log;
  // Each of the five types is refused without an operation, even with a Message payload: the type
  // string decides, not the payload.
  for (std::string_view type :
       {kSystemMessage, kDeveloperMessage, kUserMessage, kAssistantMessage, kToolResult}) {
    auto missing = log.Append(type, Msg(kRoleUser, "x"), std::nullopt);
    ASSERT_FALSE(missing.ok()) << type;
    EXPECT_TRUE(missing.error().Is(ErrSurfaceMarker()));
    EXPECT_EQ(missing.error().text(), "session: surface marker does not match event type: \"" +
                                          std::string(type) +
                                          "\" is surface-eligible and requires a surface "
                                          "operation");
  }
  auto dev = log.Append(kDeveloperMessage, Msg(kRoleDeveloper, "d"), AppendOp());
  ASSERT_TRUE(dev.ok());
  // The node is 0, which shows that the five refused appends used up no Seq.
  EXPECT_THAT(log.SurfaceNodes(), ElementsAre(0));

  auto other = log.Append("tool/progress", Payload(), AppendOp());
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(ErrSurfaceMarker()));
  EXPECT_EQ(other.error().text(),
            "session: surface marker does not match event type: \"tool/progress\" is not "
            "surface-eligible and cannot carry one");

  // Outside the five, without an operation: accepted, off the surface, and a
  // Message payload is still projected.
  auto plain = log.Append("user/message-draft", Msg(kRoleUser, "draft"), std::nullopt);
  // The draft becomes event 1, since the refused "tool/progress" took no Seq either. Its type only
  // starts like an eligible one, so eligibility needs the full string.
  ASSERT_TRUE(plain.ok());
  EXPECT_THAT(log.SurfaceNodes(), ElementsAre(0));
  ASSERT_TRUE(log.MessageAt(1).has_value());
  EXPECT_EQ(log.MessageAt(1)->content[0].text, "draft");

  // The type is quoted with escapes.
  auto odd = log.Append("a\"b\n", Payload(), AppendOp());
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text(),
            "session: surface marker does not match event type: \"a\\\"b\\n\" is not "
            "surface-eligible and cannot carry one");
}

TEST(LogTest, SourcesMustBeEarlier) {
  Log log;
  FillFour(log);
  // Len() is 4. Source 0 passes, 4 is not less than 4 and is reported, and 9 goes unmentioned
  // because the first offender ends the check.
  auto equal = log.Append("note", Payload(), std::nullopt, {0, 4, 9});
  ASSERT_FALSE(equal.ok());
  EXPECT_TRUE(equal.error().Is(ErrSourceOrder()));
  EXPECT_EQ(equal.error().text(),
            "session: sourceEventSeqs must reference earlier events: source 4 is not before 4");
  // Only the upper bound is tested.
  auto ok = log.Append("note", Payload(), std::nullopt, {3, -1});
  // Source 3 is the highest allowed with four events in the log, and -1 is stored unchanged
  // although no event has that Seq.
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_THAT(ok->source_event_seqs, ElementsAre(3, -1));
}

TEST(LogTest, ReplacementErrorsAndTexts) {
  struct Case {
    std::string type;
    SurfaceOp op;
    // The error that the failure must wrap. Testing it beside the full text covers both the kind
    // of failure and its wording.
    const platform::Error* fixed;
    std::string text;
  };
  // The log below has the surface [0, 4, 3] (event 4 replaced 1..2), and a
  // fifth event, 5, off the surface.
  const std::vector<Case> cases = {
      {"user/message", ReplaceOp(3, 1), &ErrBadRange(),
       "session: replacement range is invalid: start 3 is after end 1"},
      // Compared as numbers although node 4 stands before node 3.
      {"user/message", ReplaceOp(4, 3), &ErrBadRange(),
       "session: replacement range is invalid: start 4 is after end 3"},
      {"user/message", ReplaceOp(1, 3), &ErrNotOnSurface(),
       "session: replacement references a node that is not on the surface: start 1"},
      {"user/message", ReplaceOp(3, 5), &ErrNotOnSurface(),
       "session: replacement references a node that is not on the surface: end 5"},
      {"user/message", ReplaceOp(3, 4), &ErrNotOnSurface(),  // end before start on the surface
       "session: replacement references a node that is not on the surface: end 4"},
      {"user/message", ReplaceOp(0, 0), &ErrShadowsSystem(),
       "session: a replacement may not cover the system node: 0..0 would shadow it"},
      {"assistant/message", ReplaceOp(0, 3), &ErrShadowsSystem(),
       "session: a replacement may not cover the system node: 0..3 would shadow it"},
  };
  Log log;
  FillFour(log);
  // Nodes 1 and 2 leave the surface [0, 1, 2, 3] and event 4 takes their place, which gives [0, 4,
  // 3].
  ASSERT_TRUE(log.Append(kAssistantMessage, Msg(kRoleAssistant, "merged"), ReplaceOp(1, 2)).ok());
  // Takes Seq 5 without joining the surface, so the case with end 5 names an event that exists but
  // is not a node.
  ASSERT_TRUE(log.Append("note", Payload(), std::nullopt).ok());
  ASSERT_THAT(log.SurfaceNodes(), ElementsAre(0, 4, 3));
  // All cases share one log. That works only because a failed append changes nothing; otherwise a
  // later case would meet another surface than the one its text expects.
  for (const Case& c : cases) {
    auto r = log.Append(c.type, Msg(kRoleUser, "x"), c.op);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().Is(*c.fixed)) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Four events from FillFour, the merge and the note; the generation below counts the merge
  // alone.
  EXPECT_EQ(log.Len(), 6);
  EXPECT_THAT(log.SurfaceNodes(), ElementsAre(0, 4, 3));
  EXPECT_EQ(log.ReplaceGeneration(), 1);
}

// Each call breaks at least two rules at once, so the error it returns shows which check runs
// first. None succeeds, so Len() stays 4 and the surface [0, 1, 2, 3] throughout.
TEST(LogTest, CheckOrder) {
  Log log;
  FillFour(log);
  // Marker before sources.
  auto a = log.Append(kUserMessage, Payload(), std::nullopt, {99});
  EXPECT_TRUE(a.error().Is(ErrSurfaceMarker()));
  // Sources before the range.
  auto b = log.Append(kUserMessage, Payload(), ReplaceOp(3, 1), {99});
  EXPECT_TRUE(b.error().Is(ErrSourceOrder()));
  // Range before surface membership.
  auto c = log.Append(kUserMessage, Payload(), ReplaceOp(9, 8));
  EXPECT_TRUE(c.error().Is(ErrBadRange()));
  // Start membership before end membership.
  auto d = log.Append(kUserMessage, Payload(), ReplaceOp(7, 9));
  EXPECT_EQ(d.error().text(),
            "session: replacement references a node that is not on the surface: start 7");
  // Membership before shadowing.
  auto e = log.Append(kUserMessage, Payload(), ReplaceOp(0, 9));
  // Node 0 is on the surface and a user message may not replace it, but end 9 is missing, and that
  // is found first.
  EXPECT_TRUE(e.error().Is(ErrNotOnSurface()));
}

TEST(LogTest, FailureChangesNothingReadsNoClockCallsNoObserver) {
  CountingLog c;
  FillFour(c.log);
  std::vector<Seq> seen;
  c.log.SetObserver([&](const Event& e) { seen.push_back(e.seq); });
  // The four appends of FillFour have already read the clock, so the test compares with this count
  // and not with 0. The observer was set after them and has seen nothing yet.
  const int64_t readings = c.readings;
  // This must be a copy: SurfaceNodes() returns a reference, and comparing that with itself later
  // would prove nothing.
  const std::vector<Seq> surface = c.log.SurfaceNodes();

  // The five calls fail with one error each: missing marker, source 4 equal to Len(), covered
  // system node, start after end, and an end that is no node.
  EXPECT_FALSE(c.log.Append(kUserMessage, Msg(kRoleUser, "x"), std::nullopt).ok());
  EXPECT_FALSE(c.log.Append("note", Payload(), std::nullopt, {4}).ok());
  EXPECT_FALSE(c.log.Append(kUserMessage, Msg(kRoleUser, "x"), ReplaceOp(0, 1)).ok());
  EXPECT_FALSE(c.log.Append(kUserMessage, Msg(kRoleUser, "x"), ReplaceOp(2, 1)).ok());
  EXPECT_FALSE(c.log.Append(kUserMessage, Msg(kRoleUser, "x"), ReplaceOp(1, 8)).ok());
  EXPECT_EQ(c.readings, readings);
  EXPECT_THAT(seen, IsEmpty());
  EXPECT_EQ(c.log.Len(), 4);
  EXPECT_EQ(c.log.SurfaceNodes(), surface);
  // Seq 4 is what a refused event would have received; no message there means that no refused
  // payload was projected.
  EXPECT_FALSE(c.log.MessageAt(4).has_value());

  auto ok = c.log.Append(kUserMessage, Msg(kRoleUser, "x"), AppendOp());
  ASSERT_TRUE(ok.ok());
  // The good append gets Seq 4, unused by the failures, and shows that the observer was in place
  // while they ran.
  EXPECT_THAT(seen, ElementsAre(4));
}

TEST(LogTest, ReplayAtAGivenTimeReadsNoClock) {
  CountingLog c;
  std::vector<int64_t> seen;
  c.log.SetObserver([&](const Event& e) { seen.push_back(e.time); });
  ASSERT_TRUE(
      c.log.Replay(std::string(kSystemMessage), Msg(kRoleSystem, "s"), AppendOp(), {}, 77).ok());
  // With an explicit time the sources must be written out as well, since that overload has no
  // default for them.
  ASSERT_TRUE(c.log.Replay("note", Payload(), std::nullopt, {0}, 78).ok());
  // The same checks as Append.
  EXPECT_FALSE(c.log.Replay("note", Payload(), AppendOp(), {}, 79).ok());
  // Source 2 equals Len(), as the refused call before it added no event.
  EXPECT_FALSE(c.log.Replay("note", Payload(), std::nullopt, {2}, 79).ok());
  EXPECT_EQ(c.readings, 0);
  EXPECT_THAT(seen, ElementsAre(77, 78));
  ASSERT_EQ(c.log.Len(), 2);
  EXPECT_EQ(c.log.Events()[1].time, 78);
  EXPECT_THAT(c.log.Events()[1].source_event_seqs, ElementsAre(0));
  EXPECT_THAT(c.log.SurfaceNodes(), ElementsAre(0));
  // The clock's time again without one.
  ASSERT_TRUE(c.log.Replay("note", Payload(), std::nullopt).ok());
  // 1000 is the clock's first reading, so neither the timed replays nor the refused ones took one.
  // It applies to this event alone; the earlier times stay 77 and 78.
  EXPECT_EQ(c.log.Events()[2].time, 1000);
}

TEST(LogTest, ReplayDecodedBuildsWhatReplayBuildsOrLeavesTheLogAsItWas) {
  // Each row replays one event both ways on logs of four events: `decode`
  // fills it in place (or fails), Replay gets the same fields.
  struct Case {
    std::string type;
    std::optional<SurfaceOp> op;
    // What the decode callback answers. When false, the row ends before Replay is called, because
    // there is no event to compare.
    bool decodes;
    std::string error;  // Replay's, empty when it succeeds
  };
  const Case cases[] = {
      {std::string(kUserMessage), AppendOp(), true, ""},
      {std::string(kAssistantMessage), ReplaceOp(2, 3), true, ""},
      {"note", std::nullopt, true, ""},
      {std::string(kUserMessage), AppendOp(), false, ""},
      {"note", AppendOp(), true, "session: surface marker does not match event type"},
      {std::string(kUserMessage), ReplaceOp(0, 1), true,
       "session: a replacement may not cover the system node"},
      {std::string(kUserMessage), ReplaceOp(3, 9), true,
       "session: replacement references a node that is not on the surface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // New logs for each row keep one row's event out of the next. Their first four events carry
    // separate clock readings, so only the last event, stamped 42 in both, is compared.
    Log fast, reference;
    FillFour(fast);
    FillFour(reference);
    std::vector<Event> seen;
    fast.SetObserver([&](const Event& e) { seen.push_back(e); });
    const std::vector<Seq> surface_before = fast.SurfaceNodes();
    Payload payload = c.type == "note" ? Payload() : Payload(Msg(kRoleUser, "in place"));

    platform::Result<bool> decoded = fast.ReplayDecoded(
        [&](Event* e) {
          EXPECT_EQ(e->type, "");
          // Len() already counts the unfinished event, so inside the callback it is one more than
          // the number of settled events.
          EXPECT_EQ(fast.Len(), 5);  // the event being filled is the last
          e->seq = 99;               // as stored: replaced by its place
          e->type = c.type;
          e->surface = c.op;
          // A "note" row has no message here and keeps the payload of the empty event, which must
          // then equal a default Payload.
          if (const Message* m = payload.message()) e->payload.EmplaceMessage() = *m;
          // The fields are filled even when the answer is false, so that row shows a partly built
          // event being dropped.
          return c.decodes;
        },
        42);
    if (!c.decodes) {
      // A refused decode is not an error: the result is ok and holds false. A failed check, by
      // contrast, gives a result that is not ok.
      ASSERT_TRUE(decoded.ok());
      EXPECT_FALSE(*decoded);
      EXPECT_EQ(fast.Len(), 4);
      EXPECT_THAT(seen, IsEmpty());
      continue;
    }
    platform::Status replayed = reference.Replay(c.type, payload, c.op, {}, 42);
    if (!c.error.empty()) {
      ASSERT_FALSE(replayed.ok());
      ASSERT_FALSE(decoded.ok());
      // The full text, detail included, must match Replay's; the table holds only the fixed part.
      // The detail can depend on the Seq, so both logs need the same length.
      EXPECT_EQ(decoded.error().text(), replayed.error().text());
      EXPECT_THAT(decoded.error().text(), ::testing::StartsWith(c.error));
      EXPECT_EQ(fast.Len(), 4);
      EXPECT_EQ(fast.SurfaceNodes(), surface_before);
      EXPECT_EQ(fast.ReplaceGeneration(), 0);
      EXPECT_THAT(seen, IsEmpty());
      continue;
    }
    ASSERT_TRUE(replayed.ok()) << replayed.error().text();
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_TRUE(*decoded);
    ASSERT_EQ(fast.Len(), 5);
    // Covers every compared field, including the Seq, where the stored 99 must have given way to
    // 4.
    EXPECT_EQ(fast.Events().back(), reference.Events().back());
    EXPECT_EQ(fast.Events().back().seq, 4);
    // For the row that replaces 2..3 both surfaces become [0, 1, 4] and both generations 1; for
    // the plain append the surface is [0, 1, 2, 3, 4].
    EXPECT_EQ(fast.SurfaceNodes(), reference.SurfaceNodes());
    EXPECT_EQ(fast.ReplaceGeneration(), reference.ReplaceGeneration());
    EXPECT_EQ(fast.ContentGeneration(), reference.ContentGeneration());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], reference.Events().back());
  }
}

TEST(LogTest, ObserverSeesEachEventBeforeAppendReturnsAndCanBeReplaced) {
  Log log;
  std::vector<std::string> first;
  std::vector<std::string> second;
  log.SetObserver([&](const Event& e) {
    EXPECT_EQ(log.Len(), e.seq + 1);  // already in the log
    first.push_back(e.type);
  });
  ASSERT_TRUE(log.Append(kSystemMessage, Msg(kRoleSystem, "s"), AppendOp()).ok());
  log.SetObserver([&](const Event& e) { second.push_back(e.type); });
  ASSERT_TRUE(log.Append("note", Payload(), std::nullopt).ok());
  // The third event therefore reaches neither list. Each list ends with one entry, so setting an
  // observer also cuts off the one before it.
  log.SetObserver(nullptr);
  ASSERT_TRUE(log.Append("note", Payload(), std::nullopt).ok());
  EXPECT_THAT(first, ElementsAre("system/message"));
  EXPECT_THAT(second, ElementsAre("note"));
}

TEST(LogTest, ReplacementAndShadowing) {
  Log log;
  FillFour(log);
  EXPECT_EQ(log.ReplaceGeneration(), 0);
  EXPECT_EQ(log.ContentGeneration(), 0);

  auto four = log.Append(kAssistantMessage, Msg(kRoleAssistant, "summary"), ReplaceOp(1, 2));
  ASSERT_TRUE(four.ok());
  // The stored event keeps the operation it came with, although nodes 1 and 2 are no longer on the
  // surface.
  EXPECT_EQ(four->surface, ReplaceOp(1, 2));
  EXPECT_THAT(log.SurfaceNodes(), ElementsAre(0, 4, 3));
  EXPECT_EQ(log.ReplaceGeneration(), 1);
  EXPECT_EQ(log.ContentGeneration(), 1);

  // Covering node 0 is allowed here because the new event is itself a system message. The replaced
  // event 0 may still be named as a source.
  auto five = log.Append(kSystemMessage, Msg(kRoleSystem, "sys2"), ReplaceOp(0, 0), {0});
  ASSERT_TRUE(five.ok()) << five.error().text();
  // Event 5 takes over the first place, so the surface runs from the newest event down and is not
  // sorted by Seq.
  EXPECT_THAT(log.SurfaceNodes(), ElementsAre(5, 4, 3));
  EXPECT_EQ(log.ReplaceGeneration(), 2);
  EXPECT_EQ(log.ContentGeneration(), 2);

  // Appends never change the generations.
  ASSERT_TRUE(log.Append(kUserMessage, Msg(kRoleUser, "u3"), AppendOp()).ok());
  ASSERT_TRUE(log.Append("note", Payload(), std::nullopt).ok());
  EXPECT_EQ(log.ReplaceGeneration(), 2);
  EXPECT_EQ(log.ContentGeneration(), 2);

  // Replaced events keep their messages.
  ASSERT_TRUE(log.MessageAt(1).has_value());
  EXPECT_EQ(log.MessageAt(1)->content[0].text, "u1");
  ASSERT_TRUE(log.MessageAt(0).has_value());
  std::vector<std::string> texts;
  for (const Message& m : log.DeriveMessages()) texts.push_back(m.content[0].text);
  // The surface is [5, 4, 3, 6]. Event 7, the note, is not on it, and the replaced events 0, 1 and
  // 2 give no text.
  EXPECT_THAT(texts, ElementsAre("sys2", "summary", "u2", "u3"));
  ASSERT_TRUE(log.SystemHead().has_value());
  EXPECT_EQ(log.SystemHead()->content[0].text, "sys2");

  // A replacement of the whole surface by a system message.
  ASSERT_TRUE(log.Append(kSystemMessage, Msg(kRoleSystem, "only"), ReplaceOp(5, 6)).ok());
  // The range 5..6 is a run of places, not of numbers: from node 5 in first place to node 6 in
  // last, it also covers 4 and 3. The new event is 8.
  EXPECT_THAT(log.SurfaceNodes(), ElementsAre(8));
  EXPECT_EQ(log.Events().size(), 9u);
}

TEST(LogTest, SystemReplacementOnTwoNodes) {
  Log log;
  ASSERT_TRUE(log.Append(kSystemMessage, Msg(kRoleSystem, "s"), AppendOp()).ok());
  ASSERT_TRUE(log.Append(kUserMessage, Msg(kRoleUser, "u"), AppendOp()).ok());
  auto shadow = log.Append(kUserMessage, Msg(kRoleUser, "x"), ReplaceOp(0, 0));
  ASSERT_FALSE(shadow.ok());
  EXPECT_EQ(shadow.error().text(),
            "session: a replacement may not cover the system node: 0..0 would shadow it");
  ASSERT_TRUE(log.Append(kSystemMessage, Msg(kRoleSystem, "s2"), ReplaceOp(0, 0)).ok());
  // The refused user message took no Seq, so the accepted system message is event 2 and stands
  // before node 1.
  EXPECT_THAT(log.SurfaceNodes(), ElementsAre(2, 1));
}

TEST(LogTest, UnknownOpKindLeavesSurface) {
  Log log;
  // Having an operation is enough for the marker check; kind 7 is not refused. The event is stored
  // and its message projected, but the surface and the generations stay as they were.
  auto ev = log.Append(kUserMessage, Msg(kRoleUser, "u"), SurfaceOp{7, 0, 0});
  ASSERT_TRUE(ev.ok());
  EXPECT_THAT(log.SurfaceNodes(), IsEmpty());
  EXPECT_TRUE(log.MessageAt(0).has_value());
  EXPECT_EQ(log.ReplaceGeneration(), 0);
}

TEST(LogTest, ProjectionAndViews) {
  Log log;
  EXPECT_FALSE(log.SystemHead().has_value());
  EXPECT_THAT(log.DeriveMessages(), IsEmpty());

  ASSERT_TRUE(log.Append(kUserMessage, Msg(kRoleUser, "first"), AppendOp()).ok());
  EXPECT_FALSE(log.SystemHead().has_value());  // node 0 is not a system message

  // A surface node without a Message payload is skipped.
  ASSERT_TRUE(log.Append(kAssistantMessage, platform::Json{{"raw", true}}, AppendOp()).ok());
  ASSERT_TRUE(log.Append(kToolResult, Msg(kRoleTool, "result"), AppendOp()).ok());
  EXPECT_THAT(log.SurfaceNodes(), ElementsAre(0, 1, 2));
  auto derived = log.DeriveMessages();
  // Three nodes give two messages, so an index into this list is not a surface position:
  // derived[1] belongs to event 2.
  ASSERT_EQ(derived.size(), 2u);
  EXPECT_EQ(derived[0].content[0].text, "first");
  EXPECT_EQ(derived[1].role, "tool");

  EXPECT_FALSE(log.MessageAt(1).has_value());  // no message
  EXPECT_FALSE(log.MessageAt(3).has_value());  // no such event
  // A negative Seq must give nullopt and not reach the event list as an index; sources can hold
  // -1.
  EXPECT_FALSE(log.MessageAt(-1).has_value());
  EXPECT_FALSE(log.Events()[1].Message().has_value());
  // Ends the test on null, because the next line dereferences the pointer.
  ASSERT_NE(log.Events()[1].payload.json(), nullptr);
  EXPECT_EQ(*log.Events()[1].payload.json(), (platform::Json{{"raw", true}}));
}

TEST(MessageTest, BlockConstructors) {
  // The braces follow the field order type, text, call_id, name, arguments, is_error. Whole blocks
  // are compared, so fields that a constructor does not use must be empty.
  EXPECT_EQ(Text("hi"), (Block{"text", "hi", "", "", "", false}));
  EXPECT_EQ(ToolCall("c1", "read", ""), (Block{"tool_call", "", "c1", "read", "{}", false}));
  EXPECT_EQ(ToolCall("c1", "read", R"({"path":"a"})").arguments, R"({"path":"a"})");
  EXPECT_EQ(ToolResult("c1", "failed", true), (Block{"tool_result", "failed", "c1", "", "", true}));
  EXPECT_EQ(AppendOp(), (SurfaceOp{kOpAppend, 0, 0}));
  EXPECT_EQ(ReplaceOp(2, 5), (SurfaceOp{kOpReplace, 2, 5}));
}

TEST(MessageTest, ToolCallsInOrder) {
  Message m;
  m.role = "assistant";
  EXPECT_THAT(m.ToolCalls(), IsEmpty());
  // Text blocks stand before and between the calls, so the result shows both the filtering and the
  // kept order.
  m.content = {Text("a"), ToolCall("1", "x", ""), Text("b"), ToolCall("2", "y", "{}")};
  auto calls = m.ToolCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call_id, "1");
  EXPECT_EQ(calls[1].call_id, "2");
}

}  // namespace
}  // namespace session
