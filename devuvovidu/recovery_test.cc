/*
 * Pins the recovery functions by their exact results: the plan or error text of a reply, the plan
 * chosen from an outcome, and the bytes and modes of the record file. The parser and the decision
 * are pure and run through tables, while the record test works on a real store in a temporary
 * project. Error texts and blocked summaries are compared whole, so a change of wording in
 * recovery.cc has to be made here too.
 */
#include "devuvovidu/recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

// The rows sit on both sides of the limits where it matters: a step of 1600 bytes passes and one
// of 1601 fails, and a summary of 2401 bytes is one too many. Other rows fix which error wins, for
// instance that too many steps give the general error and not the one about next steps.
TEST(ParseRecoveryTest, Cases) {
  // One step more than kRecoveryMaxSteps allows, each of them valid, so the count alone makes the
  // reply fail.
  const std::string steps7 = R"(["a","b","c","d","e","f","g"])";
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    RecoveryPlan plan;
  } cases[] = {
      {R"({"action":"continue","summary":"tests fail on a missing route","next_steps":["add the route"]})",
       "",
       {"continue", "tests fail on a missing route", {"add the route"}}},
      {"  ```json\n{\"action\":\"blocked\",\"summary\":\"needs a key\"}\n```  ",
       "",
       {"blocked", "needs a key", {}}},
      {R"({"Action":"blocked","SUMMARY":"x","extra":1,"next_steps":null})",
       "",
       {"blocked", "x", {}}},
      {R"({"action":"continue","summary":"x"})",
       "coordinator continuation has no concrete next steps", {}},
      {R"({"action":"continue","summary":"x","next_steps":[]})",
       "coordinator continuation has no concrete next steps", {}},
      {R"({"action":"continue","summary":"x","next_steps":)" + steps7 + "}",
       "coordinator did not return a valid recovery diagnosis", {}},
      {R"({"action":"blocked","summary":"x","next_steps":["  "]})",
       "coordinator next steps are invalid", {}},
      {R"({"action":"continue","summary":"x","next_steps":[")" + std::string(1601, 's') + R"("]})",
       "coordinator next steps are invalid", {}},
      {R"({"action":"continue","summary":"x","next_steps":[")" + std::string(1600, 's') + R"("]})",
       "",
       {"continue", "x", {std::string(1600, 's')}}},
      {R"({"action":"retry","summary":"x","next_steps":["a"]})",
       "coordinator did not return a valid recovery diagnosis", {}},
      {R"({"action":"blocked","summary":"   "})",
       "coordinator did not return a valid recovery diagnosis", {}},
      {R"({"action":"blocked","summary":")" + std::string(2401, 'x') + R"("})",
       "coordinator did not return a valid recovery diagnosis", {}},
      {R"({"action":"blocked","summary":"x"} trailing)",
       "coordinator did not return a valid recovery diagnosis", {}},
      {R"({"action":"blocked","summary":7})",
       "coordinator did not return a valid recovery diagnosis", {}},
      {"Here is my diagnosis: continue.", "coordinator did not return a valid recovery diagnosis", {}},
      {"```\n{\"action\":\"blocked\",\"summary\":\"x\"}\n```",
       "coordinator did not return a valid recovery diagnosis", {}},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because some rows carry thousands of filler bytes.
    SCOPED_TRACE(c.text.substr(0, 80));
    platform::Result<RecoveryPlan> plan = parseRecovery(c.text);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the plan is dereferenced right after.
      ASSERT_TRUE(plan.ok()) << plan.error().text();
      EXPECT_EQ(*plan, c.plan);
    } else {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().text(), c.error);
    }
  }
}

// Starts from an outcome whose plan stands and breaks one thing per row, so a blocked result can
// be traced to that change. The row with changed source breaks two things to prove the order of
// the tests.
TEST(DecideRecoveryPlanTest, BlockedSubstitutes) {
  const RecoveryPlan good{"continue", "the route is missing", {"add it"}};
  // Builds the passing outcome, then lets the row alter it: equal fingerprints, no agent error, a
  // valid "continue" plan and one successful tool result.
  auto outcome = [&](auto change) {
    DiagnosisOutcome o;
    o.before_fingerprint = o.after_fingerprint = "same";
    o.parsed = good;
    o.inspected = true;
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    DiagnosisOutcome outcome;
    RecoveryPlan want;
  } cases[] = {
      {"plan stands", outcome([](DiagnosisOutcome&) {}), good},
      {"a failed check alone counts as inspection", outcome([](DiagnosisOutcome& o) {
         o.inspected = false;
         // With inspected false and checks at 1, the blind test in decideRecoveryPlan does not
         // match, so the plan is returned as it is.
         o.checks = 1;
       }),
       good},
      {"changed source wins over everything",
       outcome([](DiagnosisOutcome& o) {
         o.after_fingerprint = "other";
         o.changed_files = {"app.js", "b/c.txt"};
         // The error is set as well, yet the expected summary speaks of the source, because the
         // fingerprints are compared first.
         o.agent_error = platform::Error::New("agent: the turn exceeded its step limit");
       }),
       {"blocked",
        "Application source changed during diagnosis: app.js, b/c.txt. Review the preserved "
        "branch before continuing.",
        {}}},
      {"agent error",
       outcome([](DiagnosisOutcome& o) {
         o.agent_error = platform::Error::New("agent: the turn exceeded its step limit");
       }),
       {"blocked",
        "Coordinator diagnosis could not finish: agent: the turn exceeded its step limit",
        {}}},
      {"parse error",
       outcome([](DiagnosisOutcome& o) {
         // Replaces the good plan by an error; its text becomes the blocked summary word for word,
         // without a prefix.
         o.parsed = platform::Error::New("coordinator continuation has no concrete next steps");
       }),
       {"blocked", "coordinator continuation has no concrete next steps", {}}},
      {"blind continue",
       outcome([](DiagnosisOutcome& o) { o.inspected = false; }),
       {"blocked",
        "Coordinator did not inspect source or run a diagnostic check; refusing a blind retry.",
        {}}},
      {"a blind blocked plan stands",
       outcome([](DiagnosisOutcome& o) {
         // No inspection and no checks here, but the action is "blocked", which retries nothing,
         // so the plan keeps its summary and its steps.
         o.inspected = false;
         o.parsed = RecoveryPlan{"blocked", "needs the user", {"ask"}};
       }),
       {"blocked", "needs the user", {"ask"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decideRecoveryPlan(c.outcome), c.want);
  }
}

// The path list is cut by itself, before the closing sentence is added. The advice about the
// preserved branch therefore survives however many files changed.
TEST(DecideRecoveryPlanTest, ChangedPathsAreCut) {
  DiagnosisOutcome o;
  o.before_fingerprint = "a";
  o.after_fingerprint = "b";
  // One path of 2000 bytes against a limit of 1600: 400 bytes are lost and the truncation marker
  // follows the kept part.
  o.changed_files = {std::string(2000, 'p')};
  RecoveryPlan plan = decideRecoveryPlan(o);
  EXPECT_EQ(plan.summary, "Application source changed during diagnosis: " + std::string(1600, 'p') +
                              "\n[truncated; retrieve the source for details]" +
                              ". Review the preserved branch before continuing.");
}

// Fixes the format on disk. Readers of the record depend on the key order, the indent and the
// missing final newline, so the whole file is compared as one string.
TEST(RecoveryRecordTest, NameFormAndModes) {
  TempProject p;
  auto store = OpenTestStore(p.root());
  EXPECT_EQ(recoveryId("api", "1712", 99), "api-1712-99");
  Recovery record;
  record.plan = {"continue", "s", {"n"}};
  record.source_hash = "abc";
  ASSERT_TRUE(writeRecoveryRecord(*store, "api-1712-99", record).ok());
  // The writer fills this field in the caller's record too, and the path is relative to the
  // project folder, which is why p.Path can open it below.
  EXPECT_EQ(record.archive, ".quarnel/team/recovery/api-1712-99.json");
  auto bytes = platform::ReadFile(p.Path(record.archive));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "{\n  \"plan\": {\n    \"action\": \"continue\",\n    \"summary\": \"s\",\n"
            "    \"next_steps\": [\n      \"n\"\n    ]\n  },\n  \"source_hash\": \"abc\",\n"
            "  \"checks\": [],\n  \"usage\": {\n    \"input_tokens\": 0,\n"
            "    \"cached_input_tokens\": 0,\n    \"output_tokens\": 0,\n"
            "    \"reasoning_tokens\": 0,\n    \"calls\": 0\n  },\n"
            "  \"archive\": \".quarnel/team/recovery/api-1712-99.json\"\n}");
  EXPECT_EQ(ModeOf(p.Path(".quarnel/team/recovery")), 0700u);
  EXPECT_EQ(ModeOf(p.Path(record.archive)), 0600u);
  // Written once: the same id again is refused and the file stays.
  Recovery other = record;
  // Different content under the same id, so an overwrite would show in the byte comparison that
  // follows.
  other.source_hash = "changed";
  EXPECT_FALSE(writeRecoveryRecord(*store, "api-1712-99", other).ok());
  EXPECT_EQ(*platform::ReadFile(p.Path(record.archive)), *bytes);
  // An id with a separator or a leading dot is refused before any path is built from it.
  EXPECT_FALSE(writeRecoveryRecord(*store, "../x", other).ok());
}

}  // namespace
}  // namespace devuvovidu
