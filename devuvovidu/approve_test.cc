/*
 * Runs Store::Approve on a store in a temporary project and checks what it refuses, what it
 * records and what it writes to the project. The fixture builds the state in the order the gates
 * need: a brief and a design, then a plan, and for a release also an execution with verified work.
 * Helpers change the stored state under the lease, and the approval helper reads the gate's
 * current hash just before using it, so a test has to pass an older hash itself to provoke a stale
 * refusal. The tests run against flexible mode unless they choose scoped before the first
 * artifacts are stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/git.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/status.h"
#include "devuvovidu/store.h"
#include "devuvovidu/team_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::string_view kStale = "approval is stale; review the current revision first";

class ApproveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Init().ok()); }

  // Changes the stored state under the lease, as the pipeline would.
  void Change(const std::function<void(State&)>& fn) {
    // The edit and Persist share one hold, so nothing else can change the state between them. A
    // failed assertion here leaves only this helper, and the calling test goes on.
    platform::Status s = store_->Locked([&](State& state) {
      fn(state);
      return store_->Persist(state);
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // Reads the hash anew at each call, so it follows every artifact change. The gate must exist in
  // the status, because at() throws for an unknown name.
  std::string Gate(std::string_view gate) {
    auto status = store_->Status();
    EXPECT_TRUE(status.ok());
    return status.ok() ? status->gates.at(std::string(gate)) : "";
  }

  // With the hash always current, a refusal through this helper comes from a later check and not
  // from the stale comparison.
  platform::Result<devuvovidu::Status> Approve(std::string_view gate) {
    return store_->Approve(gate, Gate(gate));
  }

  // Copies mode_ into the state, so a test that wants another mode must set it before calling
  // this. The default brief has an empty question list and therefore passes the design gate.
  void Design(const char* brief = R"({"summary":"Shop","open_questions":[]})") {
    Change([&](State& s) {
      s.execution_mode = mode_;
      PutArtifact(*store_, s, "brief", "shop", J(brief));
      PutArtifact(*store_, s, "design", "ui", J(R"({"summary":"UI","prototype_html":"<p>"})"));
    });
  }

  // A plan without readiness errors in the store's mode.
  void Plan() {
    // Both plans chain their tasks through depends_on and end in a QA task. Only the scoped one
    // names read and write paths, which are what the spec approval fingerprints.
    Change([&](State& s) {
      if (mode_ == "flexible") {
        PutArtifact(*store_, s, "spec", "core", J(R"({"summary":"Core","open_questions":[],
                          "acceptance":[{"id":"a1","expect":"works"}]})"));
        PutArtifact(*store_, s, "task", "impl",
                    J(R"({"summary":"Build","role":"implementation","depends_on":[]})"));
        PutArtifact(*store_, s, "task", "qa",
                    J(R"({"summary":"Check","role":"qa","depends_on":["impl"]})"));
      } else {
        PutArtifact(*store_, s, "spec", "core",
                    J(R"({"summary":"Core","open_questions":[],"stack":{"framework":"laravel"},
                          "entities":["order"],"authorization":["staff"],"operations":["list"],
                          "acceptance":[{"id":"a1","expect":"works"}]})"));
        PutArtifact(*store_, s, "task", "found",
                    J(R"({"summary":"Base","role":"foundation","depends_on":[],"checks":[],
                          "read":[],"write":["routes/web.php"]})"));
        PutArtifact(*store_, s, "task", "impl",
                    J(R"({"summary":"Build","role":"implementation","depends_on":["found"],
                          "requirements":["a1"],"read":["docs/notes.md","docs"],
                          "write":["app/Order.php"]})"));
        PutArtifact(*store_, s, "task", "qa",
                    J(R"({"summary":"Check","role":"qa","depends_on":["impl"],
                          "requirements":["a1"],"read":[],"write":["tests/OrderTest.php"]})"));
      }
      PutArtifact(*store_, s, "review", "plan", J(R"({"summary":"Fine","blockers":[]})"));
    });
  }

  // Members are built in this order, and store_ takes its root from p_, so p_ must stay above it.
  // The store is also released before the project goes away.
  BrokenGitHome home_;
  TempProject p_;
  std::shared_ptr<Store> store_ = OpenTestStore(p_.root());
  std::string mode_ = "flexible";
};

TEST_F(ApproveTest, Refusals) {
  Design(R"({"summary":"Shop","open_questions":["Which payment provider?"]})");
  // Taken before any case changes the brief, so that the "earlier revision" case can present a
  // hash that was once current.
  const std::string old_design = Gate("design");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string gate;
    std::function<std::string()> hash;  // the gate's current hash when empty
    std::string error;
  } cases[] = {
      {"unknown gate", [] {}, "deploy", [&] { return Gate("design"); }, std::string(kStale)},
      {"open brief question", [] {}, "design", nullptr,
       "resolve brief open questions before design approval"},
      {"earlier revision",
       [&] { Design(R"({"summary":"Shop","open_questions":[{"asked":"later"}]})"); }, "design",
       [&] { return old_design; }, std::string(kStale)},
      {"spec before the design is approved", [] {}, "spec", nullptr,
       "resolve readiness errors and approve design first: A review artifact is required; "
       "Brief has unresolved questions; Exactly one spec is required; Plan needs at least one "
       "independent QA task"},
      {"release without a spec approval", [] {}, "release", nullptr,
       "resolve readiness errors and approve design first: A review artifact is required; "
       "Brief has unresolved questions; Exactly one spec is required; Plan needs at least one "
       "independent QA task"},
  };
  // The cases share one store and run in order. The third leaves a brief whose only question is an
  // object, and the two after it, like the design approval below the loop, build on that brief.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // Loaded after the setup, so the comparison below covers just the refused approval and not the
    // changes the setup made.
    auto before = store_->Load();
    auto got = store_->Approve(c.gate, c.hash ? c.hash() : Gate(c.gate));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    auto after = store_->Load();
    EXPECT_EQ(after->revision, before->revision);
    EXPECT_EQ(after->approvals, before->approvals);
  }

  // A brief whose questions are only objects passes the design gate, while
  // the status read still lists them.
  auto design = Approve("design");
  ASSERT_TRUE(design.ok()) << design.error().text();
  EXPECT_THAT(design->errors, ::testing::Contains("Brief has unresolved questions"));

  // Without a design entry.
  Change([&](State& s) {
    // The brief stays, and the helper fetches the hash of the reduced state, so the refusal comes
    // from the missing design and not from a stale hash.
    std::erase_if(s.artifacts, [](const Artifact& a) { return a.kind == "design"; });
  });
  EXPECT_EQ(Approve("design").error().text(), "brief and design are required");
}

TEST_F(ApproveTest, DesignApprovalNoLongerMatching) {
  Design();
  ASSERT_TRUE(Approve("design").ok());
  Plan();
  // A changed design: no readiness error, but the design approval is stale.
  Change([&](State& s) {
    // The summary goes from "UI" to "UI 2", which gives the design gate a new hash while the
    // stored approval keeps the old one.
    PutArtifact(*store_, s, "design", "ui", J(R"({"summary":"UI 2","prototype_html":"<b>"})"));
  });
  // Nothing follows the colon because the list of readiness errors is empty; only the design
  // approval fails.
  EXPECT_EQ(Approve("spec").error().text(), "resolve readiness errors and approve design first: ");
}

TEST_F(ApproveTest, ApprovalsAreSealedCountedAndRaiseTheRevision) {
  Design();
  const int64_t before = store_->Load()->revision;
  // Kept from before the approval to show that the recorded value is exactly the hash the caller
  // passed.
  const std::string hash = Gate("design");
  auto design = Approve("design");
  ASSERT_TRUE(design.ok()) << design.error().text();
  EXPECT_EQ(design->approvals.at("design"), hash);
  EXPECT_EQ(design->revision, before + 1);
  EXPECT_EQ(design->stage, "specification");
  auto stored = store_->Load();
  EXPECT_EQ(stored->approvals.at("design"), hash);  // the seal verifies
  EXPECT_EQ(stored->seals.count("approvals/design"), 1u);

  // Without the key nothing is approved and nothing is written.
  auto keyless = NewStore(p_.root(), platform::Error::New("no key file"));
  ASSERT_TRUE(keyless.ok());
  auto refused = (*keyless)->Approve("design", hash);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "team approval key unavailable: no key file");
  EXPECT_EQ(store_->Load()->revision, before + 1);
}

// Covers both sides of the comparison with the earlier spec approval: an equal hash keeps the runs
// and resets the unfinished ones, a different hash clears them all.
TEST_F(ApproveTest, TheSameSpecAgainResetsAttemptsAndANewSpecDropsRuns) {
  Design();
  ASSERT_TRUE(Approve("design").ok());
  Plan();
  auto spec = Approve("spec");
  ASSERT_TRUE(spec.ok()) << spec.error().text();
  EXPECT_TRUE(spec->runs.empty());
  EXPECT_TRUE(spec->files.empty());  // flexible mode records nothing
  EXPECT_EQ(spec->stage, "implementation");

  // One passed and one unfinished run, each with counters above zero, so that a reset of the wrong
  // run would show.
  Change([&](State& s) {
    s.runs["impl"].status = "passed";
    s.runs["impl"].attempts = 2;
    s.runs["impl"].qa_repair_rounds = 1;
    s.runs["qa"].status = "failed";
    s.runs["qa"].attempts = 3;
    s.runs["qa"].qa_repair_rounds = 2;
    s.runs["qa"].output = "two failing tests";
    s.runs["qa"].branch = "task-qa-9";
    s.runs["qa"].recovery = Recovery{};
  });
  // Read after the runs were edited, so the expected step of one belongs to the second approval
  // alone.
  const int64_t revision = store_->Load()->revision;
  auto again = Approve("spec");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->revision, revision + 1);
  const devuvovidu::Run& impl = again->runs.at("impl");
  EXPECT_EQ(impl.attempts, 2);  // passed runs stay as they were
  EXPECT_EQ(impl.qa_repair_rounds, 1);
  const devuvovidu::Run& qa = again->runs.at("qa");
  EXPECT_EQ(qa.attempts, 0);
  EXPECT_EQ(qa.qa_repair_rounds, 0);
  EXPECT_FALSE(qa.recovery.has_value());
  // Only the counters and the recovery are reset. Status, output and branch of the failed run
  // stay, so what the last attempt left can still be read.
  EXPECT_EQ(qa.status, "failed");
  EXPECT_EQ(qa.output, "two failing tests");
  EXPECT_EQ(qa.branch, "task-qa-9");
  // The qa task depends on impl alone, and impl has passed.
  EXPECT_THAT(again->ready, ElementsAre("qa"));

  // A changed plan starts over.
  Change([&](State& s) {
    // A new summary is enough to change the spec hash, so the passed impl run goes as well.
    PutArtifact(*store_, s, "task", "impl",
                J(R"({"summary":"Build more","role":"implementation","depends_on":[]})"));
  });
  auto fresh = Approve("spec");
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_TRUE(fresh->runs.empty());
}

TEST_F(ApproveTest, ScopedSpecRecordsTheFingerprintOfEveryInput) {
  // Has to come before Design, which stores the mode in the state.
  mode_ = "scoped";
  p_.Write("docs/notes.md", "notes\n");
  Design();
  ASSERT_TRUE(Approve("design").ok());
  Plan();
  auto spec = Approve("spec");
  ASSERT_TRUE(spec.ok()) << spec.error().text();
  // The three tasks name five different paths: one write from found, two reads and a write from
  // impl, one write from qa. Entries are ordered by path, so docs comes before docs/notes.md.
  // Files that don't exist yet are recorded as "missing" and don't refuse the approval.
  EXPECT_THAT(spec->files,
              ElementsAre(Pair("app/Order.php", "missing"), Pair("docs", *store_->FileHash("docs")),
                          Pair("docs/notes.md", hash("notes\n")), Pair("routes/web.php", "missing"),
                          Pair("tests/OrderTest.php", "missing")));
  EXPECT_EQ(store_->Load()->files, spec->files);

  // An input that cannot be fingerprinted refuses the approval.
  Change([&](State& s) {
    PutArtifact(*store_, s, "task", "qa", J(R"({"summary":"Check","role":"qa","depends_on":["impl"],
                      "requirements":["a1"],"read":["docs"],"write":["tests/OrderTest.php"]})"));
  });
  // The link points to a file inside the same directory and is still refused. Approve passes the
  // error from FileHash on unchanged.
  p_.Link("docs/link", "notes.md");
  auto refused = Approve("spec");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "directory read docs contains symlink link; declare its safe target explicitly");
}

TEST_F(ApproveTest, FlexibleReleaseAppliesTheVerifiedBuild) {
  p_.Write("src/app.js", "v1\n");
  Design();
  ASSERT_TRUE(Approve("design").ok());
  Plan();
  ASSERT_TRUE(Approve("spec").ok());

  // A wave's work: the integration tree changes and QA verifies it.
  std::string tree;
  ASSERT_TRUE(store_
                  ->Locked([&](State& s) -> platform::Status {
                    // The tree's path leaves the hold through the captured variable, since the
                    // callback can return only a status.
                    auto t = store_->prepareExecution(platform::Context(), s);
                    if (!t.ok()) return t.error();
                    tree = *t;
                    return platform::OkStatus();
                  })
                  .ok());
  // Written to the integration tree and not to the project, whose copy stays at v1 until the
  // release is applied.
  ASSERT_TRUE(platform::WriteFile(tree + "/src/app.js", "v2\n", 0644).ok());
  auto commit = checkpoint(platform::Context(), tree, "Team task impl: passed");
  ASSERT_TRUE(commit.ok()) << commit.error().text();
  Change([&](State& s) {
    // The commit and the verified files must both describe the tree as it stands after the edit;
    // the last part of this test shows a mismatch being refused.
    s.execution->commit = *commit;
    s.execution->verified_files = *sourceFiles(tree);
    s.runs["impl"].status = "passed";
    s.runs["qa"].status = "stale";
  });
  // The qa run is stale as well, but the check for the artifact comes before the one for the
  // tasks, so its message is the one returned.
  EXPECT_EQ(Approve("release").error().text(),
            "release requires approved spec and release artifact");
  Change([&](State& s) {
    PutArtifact(*store_, s, "release", "verified-delivery", J(R"({"summary":"Done"})"));
  });
  EXPECT_EQ(Approve("release").error().text(), "release requires passing tasks");
  // The task check refuses before the apply starts, so the project file is untouched.
  EXPECT_EQ(*platform::ReadFile(p_.Path("src/app.js")), "v1\n");

  Change([&](State& s) { s.runs["qa"].status = "passed"; });
  auto release = Approve("release");
  ASSERT_TRUE(release.ok()) << release.error().text();
  EXPECT_EQ(release->stage, "complete");
  EXPECT_EQ(*platform::ReadFile(p_.Path("src/app.js")), "v2\n");
  EXPECT_EQ(store_->Load()->execution->applied_commit, *commit);

  // A release that cannot be applied is not recorded.
  Change([&](State& s) {
    // Taking away the approval, its seal and the applied commit puts the release back to not yet
    // applied. The added entry names a file the tree doesn't have, so the verified list no longer
    // matches.
    s.approvals.erase("release");
    s.seals.erase("approvals/release");
    s.execution->applied_commit.clear();
    s.execution->verified_files["src/other.js"] = "0";
  });
  auto broken = Approve("release");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(),
            "build workspace changed after QA; run independent verification again before "
            "accepting");
  // The failed apply returns before SetApproval, so the stored state has no release approval.
  EXPECT_EQ(store_->Load()->approvals.count("release"), 0u);
}

}  // namespace
}  // namespace devuvovidu
