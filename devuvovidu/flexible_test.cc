/*
 * Pins the contract of flexible artifacts from both ends: what completion adds to a sparse
 * artifact, and which error text the check answers for a broken one. Two tables feed JSON texts to
 * normalizeBrief and validateFlexible separately. A last test runs them in the order a save does,
 * completion first and then the check, because a brief with only a summary passes the check only
 * after its missing lists are filled in. The expected texts are compared whole, so rewording an
 * error breaks these rows.
 */
#include "devuvovidu/flexible.h"

#include <gtest/gtest.h>

#include <string>

#include "devuvovidu/team_testing.h"

namespace devuvovidu {
namespace {

using platform::Json;

// The rows separate a missing value from a wrong one. A missing list becomes an empty array, while
// an `acceptance` that is the text "x" stays as it is, so that validateFlexible can still refuse
// it. A task role of 7 is replaced because it is no text, but "qa" stays. In the spec row with
// three outcomes only the text "logs in" is rewritten, as outcome-1; the object with its own id
// and the number 3 pass through.
TEST(NormalizeBriefTest, Table) {
  struct Case {
    const char* kind;
    const char* before;
    const char* after;
  } cases[] = {
      {"brief", R"({"summary":"s"})",
       R"({"summary":"s","users":[],"workflows":[],"scope":[],"exclusions":[],"open_questions":[]})"},
      {"task", R"({"summary":"s"})",
       R"({"summary":"s","depends_on":[],"requirements":[],"read":[],"write":[],"acceptance":[],"checks":[],"role":"implementation"})"},
      {"task", R"({"summary":"s","role":7,"acceptance":["x"]})",
       R"({"summary":"s","role":"implementation","acceptance":["x"],"depends_on":[],"requirements":[],"read":[],"write":[],"checks":[]})"},
      {"task", R"({"summary":"s","role":"qa","acceptance":"x"})",
       R"({"summary":"s","role":"qa","acceptance":"x","depends_on":[],"requirements":[],"read":[],"write":[],"checks":[]})"},
      {"spec", R"({"summary":"s","acceptance":["logs in",{"id":"own","expect":"e"},3]})",
       R"({"summary":"s","acceptance":[{"id":"outcome-1","expect":"logs in"},{"id":"own","expect":"e"},3],"entities":[],"authorization":[],"operations":[],"edge_cases":[],"open_questions":[],"stack":{}})"},
      {"spec", R"({"summary":"s","stack":"php","acceptance":"x"})",
       R"({"summary":"s","stack":"php","acceptance":"x","entities":[],"authorization":[],"operations":[],"edge_cases":[],"open_questions":[]})"},
      {"evidence", R"({"summary":"s"})", R"({"summary":"s"})"},
      {"unknown", R"({"summary":"s"})", R"({"summary":"s"})"},
      {"brief", R"([1])", R"([1])"},
  };
  for (const Case& c : cases) {
    // normalizeBrief changes its argument in place, so each row needs a value of its own to hand
    // over and compare afterwards.
    Json content = J(c.before);
    normalizeBrief(c.kind, content);
    EXPECT_EQ(content, J(c.after)) << c.kind << " " << c.before;
  }
}

// The rows with 80 and 81 letters fix the longest allowed ID from both sides. The blank summary
// and blank prototype rows show that white space alone counts as empty. The `users` row shows that
// a list key which may be missing must still be an array when it is present.
TEST(ValidateFlexibleTest, Table) {
  struct Case {
    const char* name;
    std::string kind;
    std::string id;
    const char* content;
    // Empty when the artifact must be accepted.
    std::string error;
  } cases[] = {
      {"brief", "brief", "main", R"({"summary":"s","scope":[],"open_questions":[]})", ""},
      {"brief without scope", "brief", "main", R"({"summary":"s","open_questions":[]})",
       "brief.scope is required"},
      {"unknown kind", "plan", "main", R"({"summary":"s"})", "unknown brief kind or invalid ID"},
      {"capital id", "brief", "Main", R"({"summary":"s","scope":[],"open_questions":[]})",
       "unknown brief kind or invalid ID"},
      {"id of 80", "brief", std::string(80, 'a'),
       R"({"summary":"s","scope":[],"open_questions":[]})", ""},
      {"id of 81", "brief", std::string(81, 'a'),
       R"({"summary":"s","scope":[],"open_questions":[]})", "unknown brief kind or invalid ID"},
      {"blank summary", "brief", "main", R"({"summary":" ","scope":[],"open_questions":[]})",
       "summary must be nonempty"},
      {"scope a text", "brief", "main", R"({"summary":"s","scope":"x","open_questions":[]})",
       "scope must be an array"},
      {"extra list key wrong", "brief", "main",
       R"({"summary":"s","scope":[],"open_questions":[],"users":{}})", "users must be an array"},
      {"task", "task", "login", R"({"summary":"s","acceptance":["x"],"role":"qa"})", ""},
      {"task acceptance text", "task", "login", R"({"summary":"s","acceptance":"x","role":"qa"})",
       "acceptance must be an array"},
      {"task no outcome", "task", "login", R"({"summary":"s","acceptance":[],"role":"qa"})",
       "describe at least one observable task outcome"},
      {"task serial text", "task", "login",
       R"({"summary":"s","acceptance":["x"],"role":"qa","serial":"yes"})",
       "serial must be a boolean"},
      {"task serial", "task", "login",
       R"({"summary":"s","acceptance":["x"],"role":"qa","serial":true})", ""},
      {"task bad role", "task", "login", R"({"summary":"s","acceptance":["x"],"role":"ops"})",
       "invalid task role"},
      {"task empty dependency", "task", "login",
       R"({"summary":"s","acceptance":["x"],"role":"qa","depends_on":[""]})",
       "dependencies must contain task IDs"},
      {"design no prototype", "design", "ui", R"({"summary":"s"})",
       "design.prototype_html is required"},
      {"design blank prototype", "design", "ui", R"({"summary":"s","prototype_html":"   "})",
       "design needs a reviewable prototype_html"},
      {"design", "design", "ui", R"({"summary":"s","prototype_html":"<p>x</p>"})", ""},
  };
  for (const Case& c : cases) {
    platform::Status s = validateFlexible(c.kind, c.id, J(c.content));
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.error) << c.name;
  }
}

// Filling in empty lists is enough for a brief but not for a task: the completed task has an
// `acceptance` of [], and an empty list names no outcome, so the check still refuses it.
// Completion therefore cannot turn a task without outcomes into a valid one.
TEST(FlexibleContractTest, BriefWithOnlyASummaryIsCompletedAndAccepted) {
  Json brief = J(R"({"summary":"a shop"})");
  normalizeBrief("brief", brief);
  EXPECT_TRUE(validateFlexible("brief", "main", brief).ok());
  Json task = J(R"({"summary":"login"})");
  normalizeBrief("task", task);
  EXPECT_EQ(validateFlexible("task", "login", task).error().text(),
            "describe at least one observable task outcome");
}

}  // namespace
}  // namespace devuvovidu
