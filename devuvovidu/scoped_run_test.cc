/*
 * Runs single tasks of the scoped project and checks the answer, the stored record, the prompts
 * sent and the number of workers spent. Two outcomes must be told apart: a refusal before the
 * start is an error Result and leaves the stored state as it was, while a run that started gives
 * an ok Result and shows failure through is_error and the record's status. Tests queue worker
 * replies with Reply in the order of use, call RunTask or Call, then compare Stored and the
 * gateway's requests. A test that replaces a task's text calls SetUp() again, because the task
 * artifacts are written there.
 */
#include "devuvovidu/scoped_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devuvovidu/bootstrap_testing.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/runtime_testing.h"
#include "devuvovidu/scoped_run_testing.h"
#include "devuvovidu/store.h"
#include "devuvovidu/team_testing.h"
#include "devuvovidu/truncate.h"
#include "internal/agent/agent_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The whole text of a worker's last reply becomes the run's stored output, which is why the retry
// test compares the output with this string.
constexpr std::string_view kScopedCompleted =
    R"({"outcome":"completed","summary":"done","blockers":[]})";
// Ends a run as failed before its checks, so tests use it where a worker has to be spent without a
// toolchain call.
constexpr std::string_view kScopedBlocked =
    R"({"outcome":"blocked","summary":"no schema","blockers":["schema unknown"]})";

// The scoped project of scoped_run_testing.h.
class ScopedRunTest : public ScopedProjectTest {};

TEST_F(ScopedRunTest, InputEditedAfterApprovalIsRefusedBeforeAnyWorker) {
  // impl depends on found. Without this pass the answer would be the readiness refusal and the
  // changed input would not be reached.
  Passed({"found"});
  // Taken after Passed, so the comparison below covers only what the refused run does to the
  // state.
  const State before = *store_->Load();
  p_.Write("routes/web.php", "edited by hand");
  platform::Result<tools::Result> r = RunTask("impl");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "input routes/web.php changed since approval; review and approve spec again");
  EXPECT_EQ(rt_->workers_used, 0);
  EXPECT_EQ(gateway_.RequestCount(), 0u);
  EXPECT_EQ(*store_->Load(), before);

  // Through the team tool the same refusal is "team: " and the text.
  tools::Result answer = Call(R"({"action":"run","id":"impl"})");
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(TextOf(answer),
            "team: input routes/web.php changed since approval; review and approve spec again");
  // Two refused tries, one direct and one through the tool, still leave the count at zero.
  EXPECT_EQ(rt_->workers_used, 0);
}

TEST_F(ScopedRunTest, RefusalsBeforeTheStartChangeNothing) {
  struct Case {
    // A null setup leaves the default project, in which found has no run yet and impl is therefore
    // not ready.
    std::string name;
    std::function<void(ScopedRunTest&)> setup;
    std::string id;
    std::string want;
  } cases[] = {
      {"dependency not passed", nullptr, "impl",
       "task is not ready; inspect gates, dependencies, errors and attempt limit"},
      {"unknown task", nullptr, "nothing",
       "task is not ready; inspect gates, dependencies, errors and attempt limit"},
      {"oversized packet",
       [](ScopedRunTest& t) {
         t.Change([&](State& s) {
           // The notes travel in the contract, so 97000 characters push the packet over the limit
           // before the start. With 88000, as in the QA evidence test below, a run still starts.
           PutArtifact(*t.store_, s, "integration", "pay",
                       J(R"({"summary":"Pay","notes":")" + std::string(97000, 'n') + "\"}"));
         });
         // Approves the gate at its value after the change, so that an outdated approval cannot be
         // the reason for the refusal.
         t.ApproveGate("spec");
       },
       "found", "worker context exceeds beta budget; reduce contracts or release scope"},
      // Readiness already sees the damage and offers no task.
      {"contract changed on disk",
       [](ScopedRunTest& t) {
         t.Change([&](State& s) {
           PutArtifact(*t.store_, s, "integration", "pay",
                       J(R"({"summary":"Pay","evidence_status":"documented"})"));
         });
         t.ApproveGate("spec");
         // Loaded again to learn the path under which the artifact's content was stored.
         const State state = *t.store_->Load();
         for (const Artifact& a : state.artifacts) {
           if (a.id != "pay") continue;
           // Writes past the store: the state still describes the earlier content while the file
           // now holds something else.
           ASSERT_TRUE(platform::WriteFile(*t.store_->Path(a.path), "{}", 0600).ok());
         }
       },
       "found", "task is not ready; inspect gates, dependencies, errors and attempt limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the fixture's artifacts and both approvals in place again, so that a case differs from
    // an approved project only by its own setup.
    SetUp();
    if (c.setup) c.setup(*this);
    // The snapshot has to follow the setup, whose changes are persisted too.
    const State before = *store_->Load();
    platform::Result<tools::Result> r = RunTask(c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(*store_->Load(), before);
    EXPECT_EQ(rt_->workers_used, 0);
  }
  // The cases share one gateway, so a single zero after the loop covers them together.
  EXPECT_EQ(gateway_.RequestCount(), 0u);
}

// Two runs of the same task: the first ends at a blocked worker, the second completes and must be
// told how the first ended.
TEST_F(ScopedRunTest, BlockedWorkerFailsWithoutChecksAndTheRetryCarriesIt) {
  Reply(kScopedBlocked);
  platform::Result<tools::Result> first = RunTask("found");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->is_error);
  platform::Json answer = JsonOf(*first);
  EXPECT_EQ(answer["status"], "failed");
  EXPECT_EQ(answer["attempts"], 1);
  // With no checks run the key is still there and holds an empty array.
  EXPECT_EQ(answer["checks"], platform::Json::array());
  EXPECT_THAT(answer["output"].get<std::string>(),
              HasSubstr("Worker reported blocked; no checks started."));
  EXPECT_TRUE(toolchain_.Calls().empty());
  EXPECT_EQ(rt_->workers_used, 1);
  const devuvovidu::Run failed = Stored("found");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_FALSE(failed.archive.empty());
  // The archive is a path relative to the project, and the file has to exist for a failed run as
  // well.
  EXPECT_TRUE(platform::FileExists(p_.Path(failed.archive))) << failed.archive;

  // The worker's prompt: the task, the contracts without prototype HTML.
  const std::string prompt = FirstUserText(gateway_.Requests()[0]);
  // The artifact's text begins with summary, but the packet's task begins with acceptance, so the
  // expected text follows the packet's key order and not the artifact's.
  EXPECT_THAT(prompt, HasSubstr(R"("task":{"acceptance":["ok"])"));
  EXPECT_THAT(prompt, HasSubstr(R"({"kind":"design","id":"ui","content":{"summary":"UI"}})"));
  // This text is in the prototype_html of the fixture's ui design, whose summary does reach the
  // prompt.
  EXPECT_THAT(prompt, Not(HasSubstr("secret layout")));
  EXPECT_THAT(prompt, Not(HasSubstr("previous_attempt")));

  // The second attempt: a new record, one attempt more, and the first
  // attempt's status and output in its packet.
  Reply("", {{"w1", "write", R"({"path":"routes/web.php","content":"<?php // routes\n"})"}});
  // A worker that writes takes two replies: the tool call first, then the report that ends its
  // work.
  Reply(kScopedCompleted);
  platform::Result<tools::Result> second = RunTask("found");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(second->is_error) << TextOf(*second);
  const devuvovidu::Run passed = Stored("found");
  EXPECT_EQ(passed.status, "passed");
  EXPECT_EQ(passed.attempts, 2);
  EXPECT_NE(passed.id, failed.id);
  EXPECT_EQ(passed.output, kScopedCompleted);
  ASSERT_EQ(passed.checks.size(), 1u);
  EXPECT_EQ(passed.checks[0].command, "php artisan test --filter=found");
  EXPECT_TRUE(passed.checks[0].passed);
  // The name ends in the attempt and the check number, so 2-1 is the second attempt's first check.
  EXPECT_EQ(passed.checks[0].log, ".quarnel/team/checks/found-" + passed.id + "-2-1.log");
  // Counts runs, not replies: the second run used two replies and adds one.
  EXPECT_EQ(rt_->workers_used, 2);

  // Request 0 belongs to the blocked run, so request 1 is the one that opens the second run.
  const std::string retry = FirstUserText(gateway_.Requests()[1]);
  // The packet starts at its task key and runs to the end of the prompt. Text behind it would make
  // the parse fail.
  platform::Json packet = platform::Json::parse(retry.substr(retry.find("{\"task\"")));
  EXPECT_EQ(packet["previous_attempt"]["status"], "failed");
  // The output is shorter than the limit of 1000 characters for this field, so it arrives uncut.
  EXPECT_EQ(packet["previous_attempt"]["summary"], failed.output);
  EXPECT_EQ(packet["previous_attempt"]["checks"], platform::Json::array());
}

// Calls EncodePacket directly, since lengths on both sides of the limits are easier to set in a
// record than to get from a worker.
TEST_F(ScopedRunTest, PreviousAttemptIsCut) {
  devuvovidu::Run earlier;
  earlier.status = "failed";
  earlier.output = std::string(1500, 'o');
  // The second false is the check's passed value; the text after it is the output.
  earlier.checks.push_back({false, "checks/a.log", "npm test", false, std::string(3000, 'c')});
  WorkerPacket packet;
  packet.task = J(R"({"summary":"x"})");
  packet.previous = earlier;
  platform::Json json = platform::Json::parse(EncodePacket(packet));
  // 1500 characters are over the limit of 1000, so the cut is really taken. The same holds for the
  // check's 3000 against 2200.
  EXPECT_EQ(json["previous_attempt"]["summary"], truncate(earlier.output, 1000));
  const platform::Json& check = json["previous_attempt"]["checks"][0];
  EXPECT_EQ(check["command"], "npm test");
  EXPECT_EQ(check["passed"], false);
  EXPECT_EQ(check["output"], truncate(earlier.checks[0].output, 2200));
  EXPECT_EQ(check["log"], "checks/a.log");
  // Absent optional parts leave no key behind, whereas an empty contract list is still written as
  // an array.
  EXPECT_EQ(EncodePacket({J("{}"), {}, std::nullopt, std::nullopt, std::nullopt}),
            R"({"task":{},"contracts":[]})");
}

// For a QA task the checks come before the worker, and a failed one ends the run there. No reply
// is queued because none may be asked for.
TEST_F(ScopedRunTest, QARunnerChecksAllRunAndAFailureStartsNoWorker) {
  p_.Write("app/Order.php", "<?php");
  // qa reads both app and app/Order.php, and creating the file changes both fingerprints. They are
  // stored again here, or the run would be refused for changed input instead of reaching its
  // checks.
  Change([&](State& s) { s.files["app/Order.php"] = *store_->FileHash("app/Order.php"); });
  Change([&](State& s) { s.files["app"] = *store_->FileHash("app"); });
  Passed({"found", "impl"});
  platform::Result<tools::Result> r = RunTask("qa");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(gateway_.RequestCount(), 0u);
  EXPECT_EQ(rt_->workers_used, 1);  // the run started
  const devuvovidu::Run run = Stored("qa");
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.output, "QA runner checks failed before independent review; see check evidence");
  // The first check fails and the later two still have entries, so a failure does not stop the
  // list.
  ASSERT_EQ(run.checks.size(), 3u);
  EXPECT_FALSE(run.checks[0].passed);
  EXPECT_EQ(run.checks[0].log, ".quarnel/team/checks/qa-" + run.id + "-1-1.log");
  EXPECT_FALSE(run.checks[1].passed);
  // echo hi is turned down by the runner itself. It gets a failed entry and a log name but no
  // process, which is why three checks make only two toolchain calls below.
  EXPECT_EQ(run.checks[1].output, "unsupported verification command");
  EXPECT_EQ(run.checks[1].log, ".quarnel/team/checks/qa-" + run.id + "-1-2.log");
  EXPECT_TRUE(run.checks[2].passed);
  EXPECT_THAT(toolchain_.Calls(),
              ElementsAre("php artisan test --filter=fail-first", "php -l app/Order.php"));
}

TEST_F(ScopedRunTest, PassingQAHandsTheEvidenceToTheWorker) {
  // The read list is empty, so no file has to exist or be fingerprinted for this run, and both
  // commands pass.
  qa_ = R"({"summary":"Check","role":"qa","depends_on":["impl"],"requirements":["a1"],
            "read":[],"write":[],"acceptance":["ok"],
            "checks":["php artisan test","php -l app/Order.php"]})";
  SetUp();
  Passed({"found", "impl"});
  // One reply is enough, since this worker calls no tool.
  Reply(kScopedCompleted);
  platform::Result<tools::Result> r = RunTask("qa");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->is_error) << TextOf(*r);
  const devuvovidu::Run run = Stored("qa");
  EXPECT_EQ(run.status, "passed");
  ASSERT_EQ(run.checks.size(), 2u);
  const std::string prompt = FirstUserText(gateway_.LastRequest());
  platform::Json packet = platform::Json::parse(prompt.substr(prompt.find("{\"task\"")));
  // The checks have finished before the prompt is built, so their results can stand in the
  // worker's packet.
  ASSERT_EQ(packet["verification_evidence"].size(), 2u);
  EXPECT_EQ(packet["verification_evidence"][0]["command"], "php artisan test");
  EXPECT_EQ(packet["verification_evidence"][0]["passed"], true);
  // The log path in the evidence is the one in the stored record, so both point to the same file.
  EXPECT_EQ(packet["verification_evidence"][1]["log"], run.checks[1].log);
  // QA workers are offered no writing tool.
  EXPECT_THAT(gateway_.LastRequest().body, Not(HasSubstr(R"("name":"write")")));
}

// An implementation task goes the other way round from QA: the worker writes and reports first,
// then the checks run on its work.
TEST_F(ScopedRunTest, ChecksAfterTheWorkerAndTheAnswersCuts) {
  Passed({"found"});
  Reply("", {{"w1", "write", R"({"path":"app/Order.php","content":"<?php class Order {}\n"})"}});
  // A summary of 3000 characters makes the stored output longer than the 2000 that the answer may
  // carry.
  Reply(std::string(R"({"outcome":"completed","summary":")") + std::string(3000, 's') +
        R"(","blockers":[]})");
  platform::Result<tools::Result> r = RunTask("impl");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The worker reported completed, but two of the three checks fail, and they decide the outcome.
  EXPECT_TRUE(r->is_error);
  const devuvovidu::Run run = Stored("impl");
  EXPECT_EQ(run.status, "failed");
  ASSERT_EQ(run.checks.size(), 3u);
  EXPECT_TRUE(run.checks[0].passed);
  EXPECT_FALSE(run.checks[1].passed);
  EXPECT_EQ(run.checks[1].output, "unsupported verification command");
  EXPECT_FALSE(run.checks[2].passed);
  EXPECT_GT(run.checks[2].output.size(), 4000u);  // the stored record keeps more

  platform::Json answer = JsonOf(*r);
  EXPECT_EQ(answer["id"], "impl");
  EXPECT_EQ(answer["output"], truncate(run.output, 2000));
  // A passed check is cut at 500 characters and a failed one at 4000, so the answer gives more
  // room to what went wrong.
  EXPECT_EQ(answer["checks"][0]["output"], truncate(run.checks[0].output, 500));
  EXPECT_EQ(answer["checks"][2]["output"], truncate(run.checks[2].output, 4000));
  EXPECT_EQ(answer["checks"][2]["log"], run.checks[2].log);
  // Parsing keeps the written key order here. With sorted keys attempts would come first, so this
  // shows that the answer is written with id in front.
  EXPECT_EQ(platform::Json::parse(TextOf(*r)).begin().key(), "id");
}

// Calls ScopedRunAnswer directly to hit the limits exactly, without a run.
TEST_F(ScopedRunTest, AnswerCutsAtTheirLimits) {
  struct Case {
    size_t output;
    bool passed;
    // A text of exactly the limit stays whole: 500 gives 500. One character more gives the first
    // 500 plus the note, so the cut text is longer than the limit by the note's size.
    size_t check, want_check;
  } cases[] = {{2000, true, 500, 500},
               {2001, true, 501, 500 + kTruncationNote.size()},
               {10, false, 4000, 4000},
               {10, false, 4001, 4000 + kTruncationNote.size()}};
  for (const Case& c : cases) {
    devuvovidu::Run run;
    run.status = "passed";
    run.attempts = 1;
    run.output = std::string(c.output, 'o');
    run.checks.push_back({false, "checks/x.log", "npm test", c.passed, std::string(c.check, 'c')});
    tools::Result answer = ScopedRunAnswer("t", run);
    // Two of the cases hold a failed check and still give no error, because the run's status
    // decides it.
    EXPECT_FALSE(answer.is_error);
    platform::Json json = JsonOf(answer);
    EXPECT_EQ(json["output"], truncate(run.output, 2000));
    EXPECT_EQ(json["checks"][0]["output"].get<std::string>().size(), c.want_check);
    // These 40 characters fix the order of the first three keys and their compact form.
    EXPECT_EQ(TextOf(answer).substr(0, 40), R"({"id":"t","status":"passed","attempts":1)");
  }
  devuvovidu::Run failed;
  // An interrupted run counts as an error just as a failed one does.
  failed.status = "interrupted";
  EXPECT_TRUE(ScopedRunAnswer("t", failed).is_error);
}

TEST_F(ScopedRunTest, WrittenFilesAndTheirFoldersAreFingerprintedAgain) {
  Passed({"found"});
  Reply("", {{"w1", "write", R"({"path":"app/Order.php","content":"<?php class Order {}\n"})"}});
  Reply(kScopedCompleted);
  platform::Result<tools::Result> r = RunTask("impl");
  // Only the Result is checked, because the run itself ends as failed: two of impl's default
  // checks do not pass. The fingerprints are renewed all the same.
  ASSERT_TRUE(r.ok()) << r.error().text();
  const State after = *store_->Load();
  EXPECT_EQ(after.files.at("app/Order.php"), hash("<?php class Order {}\n"));
  // The folder has a fingerprint of its own, which changes when a file appears in it.
  EXPECT_EQ(after.files.at("app"), *store_->FileHash("app"));
  // A file the worker did not write keeps the fingerprint of its approved content.
  EXPECT_EQ(after.files.at("docs/notes.md"), hash("notes\n"));

  // The QA task reads both; its input check passes.
  Passed({"impl"});
  Reply(kScopedCompleted);
  platform::Result<tools::Result> qa = RunTask("qa");
  ASSERT_TRUE(qa.ok()) << qa.error().text();
  // Three entries show that the run got past its inputs to the checks, the first of which fails by
  // design.
  EXPECT_EQ(Stored("qa").checks.size(), 3u);
}

}  // namespace
}  // namespace devuvovidu

namespace devuvovidu {
namespace {

TEST_F(ScopedRunTest, BootstrapIsCheckNumberZeroAndRefreshesEveryFingerprint) {
  found_ = R"({"summary":"Base","role":"foundation","depends_on":[],"requirements":["a1"],
               "bootstrap":"13.*","read":[],"write":["routes/web.php"],"acceptance":["ok"],
               "checks":["php artisan test --filter=found"]})";
  // impl reads a file that does not exist yet; the skeleton made by found's bootstrap brings it.
  impl_ = R"({"summary":"Build","role":"implementation","depends_on":["found"],
              "requirements":["a1"],"read":["app/Models/User.php"],"write":["app/Order.php"],
              "acceptance":["ok"],"checks":["php artisan test"]})";
  SetUp();
  // A file absent at approval is recorded with this word instead of being left out. Once the
  // skeleton creates it the record no longer fits, so without a refresh impl would be refused for
  // changed input.
  ASSERT_EQ(store_->Load()->files.at("app/Models/User.php"), "missing");
  Reply("", {{"w1", "write", R"({"path":"routes/web.php","content":"<?php\n"})"}});
  Reply(kScopedCompleted);
  platform::Result<tools::Result> r = RunTask("found");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->is_error) << TextOf(*r);
  const devuvovidu::Run run = Stored("found");
  ASSERT_TRUE(run.bootstrap.has_value());
  EXPECT_EQ(run.bootstrap->command, "runner: Laravel bootstrap 13.*");
  EXPECT_TRUE(run.bootstrap->passed);
  EXPECT_THAT(run.bootstrap->output, HasSubstr("Created official Laravel 13.* skeleton"));
  // The final 0 is the bootstrap's number; the task's own checks count from 1.
  EXPECT_EQ(run.bootstrap->log, ".quarnel/team/checks/found-" + run.id + "-1-0.log");
  // The bootstrap has its own field in the record and is not counted among the checks.
  EXPECT_EQ(run.checks.size(), 1u);
  // The guard was asked for the composer command, never for the checks.
  int composer = 0;
  for (const agent::fakes::ScriptedGuard::Asked& a : guard_.asked()) {
    if (a.arguments.find("composer create-project laravel/laravel") != std::string::npos) {
      ++composer;
    }
    EXPECT_THAT(a.arguments, Not(HasSubstr("php artisan test")));
  }
  EXPECT_EQ(composer, 1);
  const std::string prompt = FirstUserText(gateway_.Requests()[0]);
  // The skeleton is made before the worker starts, so its evidence is already in the first prompt.
  platform::Json packet = platform::Json::parse(prompt.substr(prompt.find("{\"task\"")));
  EXPECT_EQ(packet["bootstrap_evidence"]["command"], "runner: Laravel bootstrap 13.*");

  // What the skeleton created counts as approved input of the next task.
  EXPECT_EQ(store_->Load()->files.at("app/Models/User.php"), hash("<?php class User {}\n"));
  // This worker writes nothing; the run passes on its report and its one check.
  Reply(kScopedCompleted);
  platform::Result<tools::Result> next = RunTask("impl");
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_FALSE(next->is_error) << TextOf(*next);
}

TEST_F(ScopedRunTest, DeniedBootstrapFailsTheRunWithoutAWorker) {
  found_ = R"({"summary":"Base","role":"foundation","depends_on":[],"requirements":["a1"],
               "bootstrap":"13.*","read":[],"write":["routes/web.php"],"acceptance":["ok"],
               "checks":["php artisan test --filter=found"]})";
  SetUp();
  // The returned text is the reason for the denial and ends up in the run's output behind
  // "verification denied: ".
  agent::fakes::ScriptedGuard deny(
      [](const agent::fakes::ScriptedGuard::Asked&) { return std::string("not on this machine"); });
  // Has to come after SetUp(), which sets the fixture's allowing guard.
  rt_->guard = &deny;
  platform::Result<tools::Result> r = RunTask("found");
  // A denial is met after the start, so it gives a stored failed run and not a refusal.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_error);
  const devuvovidu::Run run = Stored("found");
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.output, "verification denied: not on this machine");
  ASSERT_TRUE(run.bootstrap.has_value());
  EXPECT_FALSE(run.bootstrap->passed);
  EXPECT_TRUE(run.checks.empty());
  EXPECT_EQ(gateway_.RequestCount(), 0u);
  EXPECT_TRUE(toolchain_.Calls().empty());
  // The run is counted from its start, even though no request went out.
  EXPECT_EQ(rt_->workers_used, 1);
}

TEST_F(ScopedRunTest, CancelledTurnEndsInterruptedAndTheStartDropsTheRelease) {
  // Uses the store's setter because it writes the seal along with the approval; KeepSealed drops
  // an approval that has none.
  Change([&](State& s) { ASSERT_TRUE(store_->SetApproval(s, "release", "earlier").ok()); });
  // Shows that the approval survived saving and loading, so its absence at the end is the run's
  // doing.
  ASSERT_EQ(store_->Load()->approvals.count("release"), 1u);
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Cancelled before the run begins, so no reply is queued. The run still starts and leaves a
  // record.
  cancel();
  platform::Result<tools::Result> r = RunTask("found", ctx);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_error);
  const State after = *store_->Load();
  EXPECT_EQ(after.runs.at("found").status, "interrupted");
  EXPECT_TRUE(after.runs.at("found").checks.empty());
  EXPECT_EQ(after.approvals.count("release"), 0u);
}

TEST_F(ScopedRunTest, TheEighthWorkerRunsAndTheNinthIsRefused) {
  // Refusals before a worker started spend nothing.
  p_.Write("routes/web.php", "edited");
  EXPECT_TRUE(Call(R"({"action":"run","id":"found"})").is_error);
  EXPECT_EQ(rt_->workers_used, 0);
  // Takes the edit away again, so that the next call finds the input as it was approved and can
  // start.
  ASSERT_TRUE(platform::RemoveAll(p_.Path("routes/web.php")).ok());

  // Stands for seven earlier runs in the same turn, which makes the next one the eighth.
  rt_->workers_used = 7;
  Reply(kScopedBlocked);
  tools::Result eighth = Call(R"({"action":"run","id":"found"})");
  // The failed status comes from the blocked worker, which proves that the eighth run was let
  // through.
  EXPECT_EQ(JsonOf(eighth)["status"], "failed") << TextOf(eighth);
  EXPECT_EQ(rt_->workers_used, 8);

  // Taken after the eighth run, so the comparison would show an added attempt or a new record.
  const State before = *store_->Load();
  const size_t requests = gateway_.RequestCount();
  tools::Result ninth = Call(R"({"action":"run","id":"found"})");
  EXPECT_TRUE(ninth.is_error);
  EXPECT_EQ(TextOf(ninth),
            "team: worker budget reached (8 tasks per turn); continue in another turn");
  EXPECT_EQ(*store_->Load(), before);
  EXPECT_EQ(gateway_.RequestCount(), requests);
  EXPECT_EQ(rt_->workers_used, 8);
}

}  // namespace
}  // namespace devuvovidu

namespace devuvovidu {
namespace {

TEST_F(ScopedRunTest, QAEvidenceBeyondTheBudgetStartsNoWorker) {
  // Both commands produce long passing output, which then has to fit into the QA worker's packet
  // as evidence.
  qa_ = R"({"summary":"Check","role":"qa","depends_on":["impl"],"requirements":["a1"],
            "read":[],"write":[],"acceptance":["ok"],
            "checks":["php artisan test --filter=big","npm test -- big"]})";
  SetUp();
  Change([&](State& s) {
    PutArtifact(*store_, s, "integration", "pay",
                J(R"({"summary":"Pay","evidence_status":"documented","notes":")" +
                  std::string(88000, 'n') + "\"}"));
  });
  ApproveGate("spec");
  Passed({"found", "impl"});
  platform::Result<tools::Result> r = RunTask("qa");
  // The same kind of excess before the start would be an error Result. Here the checks have
  // already run, so the record is kept and marked failed.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_error);
  const devuvovidu::Run run = Stored("qa");
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.output, "QA context exceeds beta budget; refine contracts");
  ASSERT_EQ(run.checks.size(), 2u);
  // Both checks passed, so the size alone is what failed the run.
  EXPECT_TRUE(run.checks[0].passed && run.checks[1].passed);
  EXPECT_EQ(gateway_.RequestCount(), 0u);
}

}  // namespace
}  // namespace devuvovidu
