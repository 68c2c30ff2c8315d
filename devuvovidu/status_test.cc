/*
 * Checks what a status read reports: the stage, the gate hashes, the readiness errors, the tasks
 * that may run, and the JSON form. Most tests fill the fixture's in-memory state with Put and
 * Approve and get the result from Read, which hands that state to the store. Artifact contents
 * still come from disk, so a test can spoil an artifact by editing its file behind the state's
 * back. The tests of interrupted runs write a state file and a lease folder instead, since there
 * the store has to load the state itself.
 */
#include "devuvovidu/status.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "devuvovidu/pack.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/status_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::system_clock;

class StatusTest : public TeamTest {};

TEST_F(StatusTest, AFreshFolder) {
  platform::Result<Status> status = store_->Status();
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->stage, "discovery");
  // The expected errors stand in byte order, here and in the other tests, whatever the order in
  // which the faults were made.
  EXPECT_THAT(
      status->errors,
      ElementsAre("A review artifact is required", "Exactly one brief and design are required",
                  "Exactly one spec is required", "Plan needs at least one independent QA task"));
  EXPECT_THAT(status->ready, IsEmpty());
  EXPECT_EQ(status->execution_mode, "flexible");
  EXPECT_EQ(status->kinds, TeamPack().flexible_kinds);
  // Without artifacts and references only the bare references line is left of the design text. The
  // spec and release texts end with an execution line as well, so these two hashes are equal here.
  EXPECT_EQ(status->gates.at("design"), hash("\nreferences:"));
  EXPECT_EQ(status->gates.at("spec"), hash("\nreferences:\nexecution:flexible-v1"));
  EXPECT_EQ(status->gates.at("release"), hash("\nreferences:\nexecution:flexible-v1"));
  EXPECT_EQ(status->gates.size(), 3u);
  // A read of a project that has no team folder must not create one.
  EXPECT_FALSE(platform::FileExists(p_.Path(".quarnel")));
}

TEST_F(StatusTest, GateHashesAreThoseOfTheGateTexts) {
  Artifact brief = Put("brief", "main", R"({"summary":"b"})");
  Artifact design = Put("design", "ui", R"({"summary":"d"})");
  Artifact spec = Put("spec", "app", R"({"summary":"s"})");
  Artifact task = Put("task", "build", R"({"summary":"t"})");
  Artifact review = Put("review", "plan", R"({"summary":"r"})");
  // Neither this research report nor the evidence below occurs in the expected texts, so saving
  // such artifacts leaves approvals standing.
  Put("review", "research-17-2", R"({"summary":"found"})");
  Put("evidence", "page", R"({"summary":"e"})");
  Artifact release = Put("release", "v1", R"({"summary":"v"})");
  // Added in reverse, while the expected text lists reference-1 first.
  state_.references["reference-2"] = "/b";
  state_.references["reference-1"] = "/a";

  const std::string refs = "\nreferences:reference-1:/a\nreference-2:/b";
  // Each artifact gives one kind:id:hash line. The lines are joined by newlines with none after
  // the last, because refs starts with its own.
  const std::string design_text = "brief:main:" + brief.hash + "\ndesign:ui:" + design.hash + refs;
  // The spec gate covers the review, the spec and the tasks on top of the brief and design,
  // ordered by kind.
  const std::string spec_lines = "brief:main:" + brief.hash + "\ndesign:ui:" + design.hash +
                                 "\nreview:plan:" + review.hash + "\nspec:app:" + spec.hash +
                                 "\ntask:build:" + task.hash;
  // The release text has one more line, which falls between design and review in that order.
  const std::string release_lines =
      "brief:main:" + brief.hash + "\ndesign:ui:" + design.hash + "\nrelease:v1:" + release.hash +
      "\nreview:plan:" + review.hash + "\nspec:app:" + spec.hash + "\ntask:build:" + task.hash;
  Status flexible = Read();
  EXPECT_EQ(GateText(state_, "design"), design_text);
  EXPECT_EQ(flexible.gates.at("design"), hash(design_text));
  EXPECT_EQ(flexible.gates.at("spec"), hash(spec_lines + refs + "\nexecution:flexible-v1"));
  EXPECT_EQ(flexible.gates.at("release"), hash(release_lines + refs + "\nexecution:flexible-v1"));

  // The order in which artifacts are stored must not reach the hashes, or a mere reordering would
  // void approvals.
  std::reverse(state_.artifacts.begin(), state_.artifacts.end());
  EXPECT_EQ(Read().gates, flexible.gates);

  // Scoped mode has no execution line, so a spec or release approval given in one mode does not
  // match in the other. The design text is the same in both.
  state_.execution_mode = "scoped";
  Status scoped = Read();
  EXPECT_EQ(scoped.gates.at("design"), hash(design_text));
  EXPECT_EQ(scoped.gates.at("spec"), hash(spec_lines + refs));
  EXPECT_EQ(scoped.gates.at("release"), hash(release_lines + refs));
  EXPECT_EQ(scoped.kinds, TeamPack().kinds);
}

// Walks one plan from discovery to complete and then back. Each step supplies just what the
// current stage is waiting for, so the order of the Put and Approve calls matters.
TEST_F(StatusTest, StageLadder) {
  // Reads anew at each call, so it sees what was put or approved since the last one.
  auto stage = [&] { return Read().stage; };
  EXPECT_EQ(stage(), "discovery");
  Put("brief", "main", R"({"summary":"a shop","scope":[],"open_questions":[]})");
  EXPECT_EQ(stage(), "design");
  Put("design", "ui", R"({"summary":"pages","prototype_html":"<p>x</p>"})");
  EXPECT_EQ(stage(), "awaiting_design_approval");
  // An approval records the gate's hash as it is now, so the brief and design have to be in place
  // before this call.
  Approve({"design"});
  EXPECT_EQ(stage(), "specification");
  Put("spec", "app",
      R"({"summary":"spec","stack":{},"open_questions":[],
          "acceptance":[{"id":"login","expect":"logs in"}]})");
  Put("review", "plan", R"({"summary":"fine","findings":[],"blockers":[]})");
  Put("task", "base", R"({"summary":"base","role":"foundation","acceptance":["x"]})");
  Put("task", "build",
      R"({"summary":"build","role":"implementation","acceptance":["x"],"depends_on":["base"]})");
  Put("task", "verify",
      R"({"summary":"verify","role":"qa","acceptance":["x"],"depends_on":["build","base"]})");
  EXPECT_EQ(stage(), "awaiting_spec_approval");
  Approve({"spec"});
  Status approved = Read();
  EXPECT_THAT(approved.errors, IsEmpty());
  EXPECT_EQ(approved.stage, "foundation");
  // Only base has no dependencies: build waits for base, and verify for both.
  EXPECT_THAT(approved.ready, ElementsAre("base"));
  // Indexing creates the run record. One passed run moves the stage on and frees the task that
  // waited for it.
  state_.runs["base"].status = "passed";
  EXPECT_EQ(stage(), "implementation");
  EXPECT_THAT(Read().ready, ElementsAre("build"));
  state_.runs["build"].status = "passed";
  state_.runs["verify"].status = "passed";
  EXPECT_EQ(stage(), "delivery");
  // The release is not part of the spec gate's text, so saving it leaves the spec approval valid.
  Put("release", "verified-delivery",
      R"({"summary":"done","setup":[],"verification":[],"limitations":[]})");
  EXPECT_EQ(stage(), "awaiting_release_approval");
  Approve({"release"});
  EXPECT_EQ(stage(), "complete");
  // A research report after the approvals voids none of them.
  Put("review", "research-1-2", R"({"summary":"more","findings":[],"blockers":["x"]})");
  EXPECT_EQ(stage(), "complete");
  // A new review does: the spec and release approvals stop counting.
  Put("review", "plan", R"({"summary":"again","findings":[],"blockers":[]})");
  // The design text has no review line, so that approval survives and the stage falls back no
  // further than the spec.
  EXPECT_EQ(stage(), "awaiting_spec_approval");
  Approve({"spec"});
  // An artifact changed outside the workflow blocks an approved plan.
  ASSERT_TRUE(platform::WriteFile(*store_->Path(state_.artifacts[0].path), "{}\n", 0600).ok());
  Status blocked = Read();
  // The gate texts use the hashes recorded in the state, not the file's bytes. The spec approval
  // therefore still matches, and the stage is blocked instead of awaiting approval.
  EXPECT_EQ(blocked.stage, "blocked");
  EXPECT_THAT(blocked.ready, IsEmpty());
  EXPECT_THAT(blocked.errors,
              Contains("artifact main changed outside the workflow; save a new revision"));
}

TEST_F(StatusTest, ReadinessOfOneTask) {
  // Failed and stale tasks may run again until their third attempt: 2 is ready, 3 is not. A paused
  // task is ready even at 3, while running and passed tasks are held back whatever the count.
  struct Case {
    const char* status;  // "" for no run record
    int attempts;
    bool ready;
  } cases[] = {
      {"", 0, true},       {"failed", 2, true},   {"failed", 3, false},
      {"paused", 3, true}, {"running", 0, false}, {"passed", 1, false},
      {"stale", 2, true},  {"stale", 3, false},   {"interrupted", 1, true},
  };
  FlexiblePlan();
  // Approving once is enough for all cases, because runs are not part of the gate texts.
  Approve({"design", "spec"});
  for (const Case& c : cases) {
    state_.runs.clear();
    // The empty status must skip the indexing, which would itself create a run record.
    if (*c.status != '\0') {
      state_.runs["build"].status = c.status;
      state_.runs["build"].attempts = c.attempts;
    }
    Status s = Read();
    EXPECT_THAT(s.errors, IsEmpty());
    // Counts build alone because the list may hold others: once build has passed, verify is ready.
    // A count also catches a task listed twice.
    EXPECT_EQ(std::count(s.ready.begin(), s.ready.end(), "build"), c.ready ? 1 : 0)
        << c.status << " " << c.attempts;
  }
  // A dependency that failed keeps its dependant back, even though the
  // dependency itself may run again.
  state_.runs.clear();
  state_.runs["build"].status = "failed";
  state_.runs["build"].attempts = 1;
  EXPECT_THAT(Read().ready, ElementsAre("build"));
  state_.runs["build"].status = "passed";
  EXPECT_THAT(Read().ready, ElementsAre("verify"));
  // Without the spec approval nothing is ready.
  state_.approvals.erase("spec");
  EXPECT_THAT(Read().ready, IsEmpty());
}

// Each case changes a fresh plan that has no errors of its own and compares the whole list, so an
// unexpected extra error fails the case too.
TEST_F(StatusTest, ReadinessErrors) {
  struct Case {
    const char* name;
    std::function<void(TeamTest&)> change;
    std::vector<std::string> errors;  // exactly these
  } cases[] = {
      {"a good plan", [](TeamTest&) {}, {}},
      {"open questions",
       [](TeamTest& t) {
         // Putting an existing kind and id replaces that artifact. Otherwise this would be a
         // second brief and raise the error about exactly one brief and design. A question counts
         // whether it is a text, as here, or an object, as in the spec below.
         t.Put("brief", "main", R"({"summary":"b","scope":[],"open_questions":["who?"]})");
         t.Put("spec", "app",
               R"({"summary":"s","stack":{},"open_questions":[{"q":1}],
                   "acceptance":[{"id":"login","expect":"x"}]})");
       },
       {"Brief has unresolved questions", "Spec has unresolved questions"}},
      {"questions as a text count for nothing",
       [](TeamTest& t) {
         t.Put("brief", "main", R"({"summary":"b","scope":[],"open_questions":"who?"})");
       },
       {}},
      {"acceptance without ids",
       [](TeamTest& t) {
         // Three bad entries, two without an id and one that is no object, still give a single
         // error.
         t.Put("spec", "app",
               R"({"summary":"s","stack":{},"open_questions":[],
                   "acceptance":[{"expect":"x"},{"expect":"y"},"text"]})");
       },
       {"Spec acceptance needs unique IDs and concrete expect statements"}},
      {"repeated acceptance id and a blank expect",
       [](TeamTest& t) {
         // Both faults share one message: the id a occurs twice, and the expect of b holds only
         // spaces, which counts as blank.
         t.Put("spec", "app",
               R"({"summary":"s","stack":{},"open_questions":[],
                   "acceptance":[{"id":"a","expect":"x"},{"id":"a","expect":"y"},
                                 {"id":"b","expect":"  "}]})");
       },
       {"Spec acceptance needs unique IDs and concrete expect statements"}},
      {"no acceptance",
       [](TeamTest& t) { t.Put("spec", "app", R"({"summary":"s","acceptance":[]})"); },
       {"Spec acceptance must be defined"}},
      {"unresolved integration",
       [](TeamTest& t) {
         // An open unknown or conflicting evidence is enough for the error, and documented
         // evidence passes. The errors come out with mail before pay although pay was put first.
         t.Put("integration", "pay", R"({"summary":"p","unknowns":["rate"]})");
         t.Put("integration", "mail", R"({"summary":"m","evidence_status":"conflicting"})");
         t.Put("integration", "sms", R"({"summary":"m","evidence_status":"documented"})");
       },
       {"Integration mail has unresolved evidence", "Integration pay has unresolved evidence"}},
      {"blocking review",
       [](TeamTest& t) { t.Put("review", "plan", R"({"summary":"r","blockers":["no"]})"); },
       {"Review has blocking findings"}},
      {"research reports neither block nor count as the review",
       [](TeamTest& t) {
         // The plan's own review has to go, or it would meet the requirement. FlexiblePlan has put
         // one, so find_if does not return end(), which erase may not be given.
         t.state_.artifacts.erase(
             std::find_if(t.state_.artifacts.begin(), t.state_.artifacts.end(),
                          [](const Artifact& a) { return a.kind == "review"; }));
         t.Put("review", "research-3-1", R"({"summary":"r","blockers":["no"]})");
       },
       {"A review artifact is required"}},
      {"two specs and a second design",
       [](TeamTest& t) {
         // New ids add artifacts beside the plan's own. Brief and design share one error, so the
         // second design raises it although there is just one brief.
         t.Put("spec", "other", R"({"summary":"s","acceptance":[{"id":"other","expect":"x"}]})");
         t.Put("design", "alt", R"({"summary":"d"})");
       },
       {"Exactly one brief and design are required", "Exactly one spec is required"}},
      {"no qa task",
       [](TeamTest& t) {
         std::erase_if(t.state_.artifacts, [](const Artifact& a) { return a.id == "verify"; });
       },
       {"Plan needs at least one independent QA task"}},
      {"qa before implementation",
       [](TeamTest& t) {
         // This verify replaces the plan's and has no depends_on, so nothing places it after
         // build.
         t.Put("task", "verify", R"({"summary":"v","role":"qa","acceptance":["x"]})");
       },
       {"verify must follow implementation build"}},
      {"qa before a flexible foundation",
       [](TeamTest& t) {
         // A foundation is work that QA must follow too. Here verify depends on build and build on
         // nothing, so no chain leads from verify to base.
         t.Put("task", "base", R"({"summary":"b","role":"foundation","acceptance":["x"]})");
       },
       {"verify must follow implementation base"}},
      {"missing dependency",
       [](TeamTest& t) {
         // The number in depends_on brings no error of its own; only the text ghost is looked up
         // and found missing.
         t.Put("task", "build",
               R"({"summary":"b","role":"implementation","acceptance":["x"],
                   "depends_on":["ghost",3]})");
       },
       {"Missing dependency ghost"}},
      {"a cycle names the task listed first",
       [](TeamTest& t) {
         // The two tasks wait for each other. The verify below names left but not right, and no
         // error asks it to follow right, because it reaches right through left.
         t.Put("task", "left",
               R"({"summary":"l","role":"implementation","acceptance":["x"],
                   "depends_on":["right"]})");
         t.Put("task", "right",
               R"({"summary":"r","role":"implementation","acceptance":["x"],
                   "depends_on":["left"]})");
         t.Put("task", "verify",
               R"({"summary":"v","role":"qa","acceptance":["x"],
                   "depends_on":["build","left"]})");
       },
       {"Dependency cycle at left"}},
      {"scoped rules stay out of flexible mode",
       [](TeamTest& t) {
         // ScopedPlanRules expects an error for an unknown requirement and for a protected write
         // path; here both pass.
         t.Put("task", "build",
               R"({"summary":"b","role":"implementation","acceptance":["x"],
                   "requirements":["nothing"],"write":[".git/config","."]})");
       },
       {}},
  };
  for (const Case& c : cases) {
    TeamTest& t = *this;
    // Only the in-memory state starts over. Artifact files of earlier cases stay on disk, where
    // they do not count unless the state names them.
    state_ = State{};
    FlexiblePlan();
    c.change(t);
    EXPECT_EQ(Read().errors, c.errors) << c.name;
  }
}

TEST_F(StatusTest, ScopedPlanRules) {
  state_.execution_mode = "scoped";
  // The folder has to exist for the last error expected below: a write path that is a directory is
  // refused, while app/Login.php passes without being there.
  p_.Mkdir("app");
  Put("brief", "main", R"({"summary":"b","open_questions":[]})");
  Put("design", "ui", R"({"summary":"d"})");
  Put("spec", "app",
      R"({"summary":"s","stack":{"framework":"laravel","major":"11"},"open_questions":[],
          "entities":["user"],"authorization":["any"],"operations":["login"],
          "acceptance":[{"id":"login","expect":"logs in"},{"id":"logout","expect":"logs out"}]})");
  Put("review", "plan", R"({"summary":"r","blockers":[]})");
  // Bootstrap 10.* conflicts with major 11 of the spec. The dependency x gives two errors, since a
  // foundation may have none and no task x exists.
  Put("task", "base",
      R"({"summary":"b","role":"foundation","bootstrap":"10.*","depends_on":["x"],
          "checks":["composer install --no-interaction"]})");
  // The acceptance ids are login and logout, so ghost is unknown. The task also lacks a dependency
  // on base and lists a path inside .quarnel.
  Put("task", "build",
      R"({"summary":"b","role":"implementation","requirements":["login","ghost"],
          "write":["app","app/Login.php",".quarnel/team/state.json"]})");
  // No task takes on logout, which gives two errors: uncovered, and missing from QA. Both tasks
  // list login, so it gives neither.
  Put("task", "verify",
      R"({"summary":"v","role":"qa","requirements":["login"],"depends_on":["build","base"]})");
  // In byte order capitals precede small letters, and the space of "build must" precedes the colon
  // of "build:".
  EXPECT_THAT(
      Read().errors,
      ElementsAre("Foundation cannot have dependencies", "Missing dependency x",
                  "Requirement missing from independent QA: logout", "Uncovered requirement logout",
                  "Unknown requirement ghost",
                  "base: bootstrap version conflicts with spec.stack.major",
                  "build must depend on foundation", "build: worker path targets protected files",
                  "build: write path app is a directory; list exact writable files"));

  // The foundation needs a composer.json or a bootstrap version when its
  // checks install with composer; the spec's framework must be laravel and
  // its members defined.
  Put("spec", "app",
      R"({"summary":"s","stack":{"major":11},"acceptance":[{"id":"login","expect":"x"}]})");
  Put("task", "base",
      R"({"summary":"b","role":"foundation","checks":["composer install --no-interaction"]})");
  // With login the only acceptance id and base now a dependency, build no longer adds errors, and
  // the list below is down to the spec and composer ones.
  Put("task", "build",
      R"({"summary":"b","role":"implementation","requirements":["login"],
          "depends_on":["base"]})");
  EXPECT_THAT(
      Read().errors,
      ElementsAre("Spec authorization must be defined", "Spec entities must be defined",
                  "Spec operations must be defined", "This beta requires stack.framework: laravel",
                  "base: missing composer.json; set the foundation task bootstrap field "
                  "to the confirmed Laravel version"));
  // The file alone clears the composer error, with the task still lacking a bootstrap. The spec
  // errors remain, so only the absence of this one is checked.
  p_.Write("composer.json", "{}");
  EXPECT_THAT(Read().errors, Not(Contains(::testing::HasSubstr("composer.json"))));
  // Without a single foundation task.
  std::erase_if(state_.artifacts, [](const Artifact& a) { return a.id == "base"; });
  // Scoped mode asks for the foundation in the same message as the QA task. Other errors stand
  // beside it, hence Contains.
  EXPECT_THAT(Read().errors,
              Contains("Plan needs exactly one foundation task and at least one independent QA "
                       "task"));
}

TEST_F(StatusTest, AnEditedSpecCountsAsMissing) {
  FlexiblePlan();
  // Index 2 relies on the order in which FlexiblePlan puts its artifacts: brief, design, spec. The
  // assertion below guards it.
  Artifact spec = state_.artifacts[2];
  ASSERT_EQ(spec.kind, "spec");
  std::string path = *store_->Path(spec.path);
  std::string bytes = *platform::ReadFile(path);
  // Flipping one bit keeps the file's length, so the hash is what gives the change away.
  bytes[bytes.size() - 3] ^= 1;
  ASSERT_TRUE(platform::WriteFile(path, bytes, 0600).ok());
  Status s = Read();
  // The content of a changed artifact is not used, so its acceptance reads as undefined. The
  // artifact itself is still in the state, and the error about exactly one spec stays away.
  EXPECT_THAT(s.errors,
              ElementsAre("Spec acceptance must be defined",
                          "artifact app changed outside the workflow; save a new revision"));
  // Nothing is approved yet, so the changed file does not turn the stage into blocked as it does
  // in StageLadder.
  EXPECT_EQ(s.stage, "awaiting_design_approval");
  state_.execution_mode = "scoped";
  EXPECT_THAT(Read().errors, Contains("Spec entities must be defined"));
}

// Sets up what a read finds on disk while an operation is at work or after one has died: a state
// file with unfinished runs and a lease folder of a chosen age.
class InterruptedTest : public TeamTest {
 protected:
  // Covers both unfinished statuses, running and checking, and a passed run that must come through
  // unchanged. The same runs stay in state_ for the last check of the first test.
  void WriteState() {
    state_.runs["build"].status = "running";
    state_.runs["build"].output = "half";
    state_.runs["verify"].status = "checking";
    state_.runs["done"].status = "passed";
    p_.Write(".quarnel/team/state.json", EncodeState(state_));
  }
  // A lease is as old as its folder's modification time, so setting that back stands in for
  // waiting.
  void SetLeaseAge(std::chrono::seconds age) {
    p_.Mkdir(".quarnel/team/.lock");
    auto t = Clock::now() - age;
    struct timespec times[2];
    // Dropping the fraction can make the lease up to a second older than asked, so ages in the
    // case table need some distance from the limit.
    times[0].tv_sec =
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // ASSERT_EQ returns from the function it is in, which therefore has to be void.
    ASSERT_EQ(::utimensat(AT_FDCWD, p_.Path(".quarnel/team/.lock").c_str(), times, 0), 0);
  }
};

TEST_F(InterruptedTest, AStatusReadShowsUnfinishedRunsAsInterruptedUnlessTheLeaseIsLive) {
  WriteState();
  const std::string before = *platform::ReadFile(p_.Path(".quarnel/team/state.json"));
  // The limit lies between 110 and 125 seconds. A lease below it belongs to a live operation,
  // whose runs are shown as stored; without a lease folder nobody is at work.
  struct Case {
    int lease_age;  // -1: no lease folder
    const char* shown;
  } cases[] = {{-1, "interrupted"}, {5, "running"}, {110, "running"}, {125, "interrupted"}};
  for (const Case& c : cases) {
    (void)platform::RemoveAll(p_.Path(".quarnel/team/.lock"));
    if (c.lease_age >= 0) SetLeaseAge(std::chrono::seconds(c.lease_age));
    platform::Result<Status> s = store_->Status();
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->runs.at("build").status, c.shown) << c.lease_age;
    // Marking a run interrupted also replaces its output, so "half" survives only under a live
    // lease. Wrapping c.shown in a string makes == compare the text and not the pointers.
    EXPECT_EQ(s->runs.at("build").output,
              std::string(c.shown) == "running" ? "half" : std::string(kInterruptedOutput));
    EXPECT_EQ(s->runs.at("verify").status,
              std::string(c.shown) == "running" ? "checking" : "interrupted");
    EXPECT_EQ(s->runs.at("done").status, "passed");
  }
  // The marking shows only in the returned status; the state file keeps its bytes through all four
  // reads.
  EXPECT_EQ(*platform::ReadFile(p_.Path(".quarnel/team/state.json")), before);
  // A given state is taken as it is.
  EXPECT_EQ(store_->Status(&state_)->runs.at("build").status, "running");
}

// A missing state file loads as an empty state, but one with an unsupported schema must be an
// error, or a damaged project would look like a fresh one.
TEST_F(InterruptedTest, AStateThatCannotBeReadFailsTheRead) {
  p_.Write(".quarnel/team/state.json", R"({"schema_version":2})");
  platform::Result<Status> s = store_->Status();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "unsupported or invalid team state");
}

TEST(StatusJsonTest, LeavesTheSealsOutAndAddsTheReadsMembers) {
  Status s;
  // Set so that its absence from the output below shows something.
  s.seals["approvals/design"] = "x";
  s.stage = "discovery";
  s.gates["design"] = "h";
  s.errors = {"e"};
  // Given with task first to show that kinds are sorted, while summary stays before scope within
  // brief.
  s.kinds = {{"task", {"summary"}}, {"brief", {"summary", "scope"}}};
  // Empty lists are still written, as with ready, but the empty apply_notice is left out.
  EXPECT_EQ(EncodeStatus(s),
            R"({"files":{},"execution_mode":"flexible","schema_version":1,"revision":0,)"
            R"("artifacts":[],"approvals":{},"runs":{},"references":{},"stage":"discovery",)"
            R"("gates":{"design":"h"},"errors":["e"],"ready":[],)"
            R"("kinds":{"brief":["summary","scope"],"task":["summary"]}})");
}

}  // namespace
}  // namespace devuvovidu
