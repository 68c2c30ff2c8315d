// Approved execution over a stored flexible plan, with waves scripted
// through the dispatch's services: forming, the judgement of failed waves,
// the hand-backs and the closing.
#include "devuvovidu/run_approved.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "devuvovidu/runtime.h"
#include "devuvovidu/team_testing.h"
#include "devuvovidu/truncate.h"
#include "devuvovidu/wave_testing.h"
#include "internal/llm/service_error.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Waves = std::vector<std::vector<std::string>>;
using TaskRun = ::devuvovidu::Run;

// Pairs each id with its task JSON and keeps the order of `ids`, which the expected waves below
// rely on. The task whose id equals `serial` gets the serial flag; a test that leaves the argument
// out gets a plan in which no implementation task is serial.
std::vector<std::pair<std::string, std::string>> Tasks(const std::vector<std::string>& ids,
                                                       const std::string& serial = "") {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& id : ids) {
    // The extra fragment starts with a comma because it is added behind the members the task's
    // JSON object already has.
    out.push_back({id, ImplementationTask(id, id == serial ? R"(,"serial":true)" : "")});
  }
  return out;
}

// A passed run of one attempt with one passing check.
TaskRun Passed(const std::string& id) {
  TaskRun run;
  run.id = "1";
  run.status = "passed";
  run.attempts = 1;
  // The budget-stop messages quote this value and the branch below: a step-limit failure of c must
  // read "100-call attempt limit" and "Preserved branch: task-c-1". Changing either breaks those
  // expected texts.
  run.step_limit = 100;
  run.branch = "task-" + id + "-1";
  run.merged = true;
  run.checks = {Check{.command = "npm test -- " + id, .passed = true}};
  return run;
}

// Starts from a passed run, so the id, step limit and branch stay filled in, and then turns the
// status, merge flag and single check around. `reason` decides how runApproved judges the wave:
// "step_limit" is a budget stop, while "verification_failed" goes to the coordinator.
TaskRun Failed(const std::string& id, const std::string& reason, int64_t attempts = 1) {
  TaskRun run = Passed(id);
  run.status = "failed";
  run.stop_reason = reason;
  run.attempts = attempts;
  run.merged = false;
  run.checks[0].passed = false;
  return run;
}

// Waves scripted on a stored plan: each records its ids and stores the
// run that `outcome` gives for each task (its n-th run, from 0; a passed
// run when `outcome` is empty). The result is an error result unless every
// run passed.
class ScriptedWaves {
 public:
  // Keeps a reference to the project, so the WaveProject must be declared before this object and
  // outlive it.
  explicit ScriptedWaves(WaveProject& p) : p_(p) {}

  // Called inside the state change, once for each id of a wave. `nth` counts the earlier runs of
  // that id by this object, which lets a test fail a task once and pass it on the retry.
  std::function<TaskRun(const std::string& id, int nth)> outcome;
  // Gives the body of the wave's result; when empty, the body is the word "wave".
  std::function<std::string(const std::vector<std::string>& ids)> text;
  // The ids of each started wave, in order, including the waves whose runs failed.
  Waves waves;
  // What runApproved passed to on_tool: the dispatch call and the result that belongs to it.
  std::vector<std::pair<session::Block, tools::Result>> reports;

  // The callbacks capture `this`, so the returned services must not be used after this object is
  // gone. `status` and `before_dispatch` stay unset; tests that need them set them on the returned
  // copy.
  dispatchServices Services() {
    dispatchServices s;
    s.store = p_.store();
    s.wave = [this](const platform::Context&, const std::vector<std::string>& ids) {
      return Wave(ids);
    };
    s.on_tool = [this](const session::Block& call, const tools::Result& result) {
      reports.push_back({call, result});
    };
    return s;
  }

 private:
  // Stands in for a real wave: it stores a run for each id and answers with one result. A failed
  // task still yields a successful return that holds an error result; tests of a wave that itself
  // returns an error replace the callback.
  platform::Result<tools::Result> Wave(const std::vector<std::string>& ids) {
    waves.push_back(ids);
    bool failed = false;
    // All runs of the wave are stored in one change, so runApproved sees the whole wave when it
    // reads the state afterwards.
    p_.Change([&](State& state) {
      for (const std::string& id : ids) {
        // The map index creates a count of 0 on an id's first run; the increment follows the call,
        // so the first run gets nth 0 and a retry gets 1.
        TaskRun run = outcome ? outcome(id, nth_[id]) : Passed(id);
        ++nth_[id];
        // A paused run counts as failed here too, since anything other than "passed" turns the
        // wave's result into an error.
        failed = failed || run.status != "passed";
        state.runs[id] = run;
      }
    });
    std::string body = text ? text(ids) : "wave";
    return failed ? tools::Error(body) : tools::Text(body);
  }

  WaveProject& p_;
  // Lives as long as the object, so the counts go on across waves and across repeated runApproved
  // calls.
  std::map<std::string, int> nth_;
};

// Puts newlines between lines only, with none at the end, to match the shape of ApprovedRun's
// text; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

// Collects the call ids of the reported waves in report order; a wave that was never reported
// leaves no entry.
std::vector<std::string> CallIDs(const ScriptedWaves& w) {
  std::vector<std::string> out;
  for (const auto& [call, result] : w.reports) out.push_back(call.call_id);
  return out;
}

// A serial task at the head of the ready list runs alone. Otherwise the wave takes ready tasks in
// order and passes over serial ones, until it holds three or the call's count reaches eight. With
// 6 dispatched, two places are left: {a, s, b} with s serial gives {a, b}, so the skipped task
// uses up no place. With 7 dispatched, five ready tasks give {a}.
TEST(FormWaveTest, Table) {
  struct Case {
    std::vector<std::string> ready;
    std::vector<std::string> serial;
    // Tasks already started in the same call, which are taken off the eight allowed.
    int64_t dispatched;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"t1", "t2", "t3"}, {"t1"}, 0, {"t1"}},
      {{"t2", "t3"}, {}, 1, {"t2", "t3"}},
      {{"t1", "t2", "t3"}, {"t2"}, 0, {"t1", "t3"}},
      {{"t2"}, {"t2"}, 2, {"t2"}},
      {{"a", "b", "c", "d", "e"}, {}, 6, {"a", "b"}},
      {{"a", "b", "c", "d", "e"}, {}, 7, {"a"}},
      {{"a", "b", "c", "d"}, {}, 0, {"a", "b", "c"}},
      {{"a", "s", "b"}, {"s"}, 6, {"a", "b"}},
      {{"s", "t"}, {"s", "t"}, 0, {"s"}},
      {{"a", "s", "t"}, {"s", "t"}, 0, {"a"}},
  };
  for (const Case& c : cases) {
    auto serial = [&](const std::string& id) {
      return std::find(c.serial.begin(), c.serial.end(), id) != c.serial.end();
    };
    EXPECT_EQ(formWave(c.ready, serial, c.dispatched), c.want)
        << ::testing::PrintToString(c.ready) << " after " << c.dispatched;
  }
}

// Pins the ids and the exact argument text of both kinds of dispatch call. A wave carries an "ids"
// array, even though the single-task form has a plain "id".
TEST(DispatchCallTest, CallIDsAndArguments) {
  // The 2 is the count with this wave included, which is why a first wave of two tasks is reported
  // as "dispatch-2".
  session::Block wave = waveDispatchCall(2, {"api", "ui"});
  EXPECT_EQ(wave.type, "tool_call");
  EXPECT_EQ(wave.call_id, "dispatch-2");
  EXPECT_EQ(wave.name, "team");
  EXPECT_EQ(wave.arguments, R"({"action":"run","ids":["api","ui"]})");
  // A scoped task is numbered by the count before it.
  session::Block task = taskDispatchCall(0, "foundation");
  EXPECT_EQ(task.call_id, "dispatch-0");
  EXPECT_EQ(task.name, "team");
  EXPECT_EQ(task.arguments, R"({"action":"run","id":"foundation"})");
}

// Runs whole plans with passing waves and checks how they were split, reported and announced. The
// project adds a QA task "verify" to the ids given here; it becomes ready after the implementation
// tasks and therefore forms the last wave when the batch limit is not reached first.
TEST(RunApprovedTest, WavesFormedFromTheStoredPlan) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string serial;
    Waves want;
    // Each id carries the running total after its wave. Waves of 1, 2 and 1 tasks give 1, 3 and 4;
    // waves of 3, 3 and 2 give 3, 6 and 8.
    std::vector<std::string> call_ids;
    // Tells the two clean endings apart: every task passed, or the batch of eight is used up while
    // work remains. Neither is an error.
    std::string last_line;
  };
  const Case cases[] = {
      {"serial first",
       {"t1", "t2", "t3"},
       "t1",
       {{"t1"}, {"t2", "t3"}, {"verify"}},
       {"dispatch-1", "dispatch-3", "dispatch-4"},
       std::string(kAllPassedLine)},
      {"serial second",
       {"t1", "t2", "t3"},
       "t2",
       {{"t1", "t3"}, {"t2"}, {"verify"}},
       {"dispatch-2", "dispatch-3", "dispatch-4"},
       std::string(kAllPassedLine)},
      // Six dispatched, five ready: a wave of two, then the batch ends.
      {"batch limit",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
       "",
       {{"a", "b", "c"}, {"d", "e", "f"}, {"g", "h"}},
       {"dispatch-3", "dispatch-6", "dispatch-8"},
       std::string(kBatchLimitLine)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveProject p(Tasks(c.ids, c.serial));
    ScriptedWaves w(p);
    ApprovedRun r = runApproved(platform::Context(), w.Services());
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(w.waves, c.want);
    EXPECT_EQ(CallIDs(w), c.call_ids);
    // The expected count and text are derived from the expected waves, so a new case needs no
    // separate list of lines. Each task is announced once, in wave order.
    int64_t tasks = 0;
    std::vector<std::string> lines;
    for (const auto& wave : c.want) {
      tasks += static_cast<int64_t>(wave.size());
      for (const std::string& id : wave) lines.push_back("Verified and integrated " + id + ".");
    }
    lines.push_back(c.last_line);
    EXPECT_EQ(r.dispatched, tasks);
    EXPECT_EQ(r.text, Join(lines));
    // Each report names the team tool and the wave's ids in order, with
    // the wave's result.
    ASSERT_EQ(w.reports.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const session::Block& call = w.reports[i].first;
      EXPECT_EQ(call.type, "tool_call");
      EXPECT_EQ(call.name, "team");
      platform::Json ids = platform::Json::array();
      for (const std::string& id : c.want[i]) ids.push_back(id);
      // Compares the serialized text, so the order of the ids and the spacing of the arguments
      // matter.
      EXPECT_EQ(call.arguments, R"({"action":"run","ids":)" + platform::WriteJson(ids) + "}");
      EXPECT_EQ(w.reports[i].second.content.at(0).text, "wave");
    }
  }
}

// A paused run ends the call with a service error instead of a review. The first wave has been
// announced by then and its line is kept, while both tasks of the second wave are counted, giving
// 1 + 2 = 3.
TEST(RunApprovedTest, QuotaPauseIsAResumableServiceErrorWithTheLinesSoFar) {
  WaveProject p(Tasks({"a", "b", "c"}, "a"));
  ScriptedWaves w(p);
  w.outcome = [](const std::string& id, int) {
    if (id != "c") return Passed(id);
    TaskRun run = Failed(id, "quota");
    // Overrides the "failed" status from the helper; the stop reason stays "quota", and the window
    // and reset time below must reach the error unchanged.
    run.status = "paused";
    run.quota_window = "h5";
    run.quota_reset = "2026-12-16T10:00:00Z";
    return run;
  };
  ApprovedRun r = runApproved(platform::Context(), w.Services());
  EXPECT_EQ(w.waves, (Waves{{"a"}, {"b", "c"}}));
  EXPECT_EQ(r.dispatched, 3);
  // The passed task of the paused wave is not announced yet.
  EXPECT_EQ(r.text, "Verified and integrated a.");
  const llm::ServiceError* quota = llm::FindServiceError(r.error);
  ASSERT_NE(quota, nullptr) << r.error.text();
  EXPECT_EQ(quota->code, llm::kCodeRequestLimit);
  EXPECT_EQ(quota->message,
            "Quota exhausted. Progress is saved; resume when allowance is available.");
  EXPECT_EQ(quota->window, "h5");
  EXPECT_EQ(quota->resets_at, "2026-12-16T10:00:00Z");
  // The two flags differ on purpose: the request is not to be retried by itself, yet the saved
  // work can be resumed later.
  EXPECT_FALSE(quota->can_retry);
  EXPECT_TRUE(quota->Resumable());
  EXPECT_EQ(r.error.text(), quota->Text());
}

// A run that stops at its step limit with attempts left does not end the call. The loop adds the
// diagnosing line, finds c ready again and dispatches it in a wave of its own.
TEST(RunApprovedTest, BudgetStopIsDiagnosedAndContinuedInTheSameCall) {
  WaveProject p(Tasks({"a", "b", "c"}, "a"));
  ScriptedWaves w(p);
  // c runs out of steps once, then passes.
  w.outcome = [](const std::string& id, int nth) {
    return id == "c" && nth == 0 ? Failed(id, "step_limit") : Passed(id);
  };
  ApprovedRun r = runApproved(platform::Context(), w.Services());
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(w.waves, (Waves{{"a"}, {"b", "c"}, {"c"}, {"verify"}}));
  EXPECT_THAT(CallIDs(w), ElementsAre("dispatch-1", "dispatch-3", "dispatch-4", "dispatch-5"));
  // The retry counts like any other task: 1 for a, 2 for b and c, 1 for c again and 1 for verify
  // make 5, so retries use up the batch of eight.
  EXPECT_EQ(r.dispatched, 5);
  EXPECT_EQ(r.text,
            "Verified and integrated a.\n"
            "Verified and integrated b.\n"
            "Coordinator is diagnosing the budget stop before continuing preserved work.\n"
            "Verified and integrated c.\n"
            "Verified and integrated verify.\n" +
                std::string(kAllPassedLine));
}

// The waves of 3, 3 and 2 use up the batch, so h cannot be continued in this call although it has
// made only one attempt. The result is an error and not the batch limit line.
TEST(RunApprovedTest, BudgetStopAtTheBatchLimitEndsTheCall) {
  WaveProject p(Tasks({"a", "b", "c", "d", "e", "f", "g", "h"}));
  ScriptedWaves w(p);
  w.outcome = [](const std::string& id, int) {
    return id == "h" ? Failed(id, "step_limit") : Passed(id);
  };
  ApprovedRun r = runApproved(platform::Context(), w.Services());
  EXPECT_EQ(w.waves, (Waves{{"a", "b", "c"}, {"d", "e", "f"}, {"g", "h"}}));
  EXPECT_EQ(r.dispatched, 8);
  EXPECT_EQ(r.error.text(),
            "automatic recovery stopped at its approved budget. h reached its 100-call attempt "
            "limit after 1 attempt(s). Preserved branch: task-h-1. Review saved worker reports "
            "and diagnoses before retrying; dependent tasks were not run");
  // A budget stop is a plain error without review detail, which is how a caller can tell it from a
  // wave that needs the coordinator.
  EXPECT_EQ(r.error.Find<ExecutionReview>(), nullptr);
  // g passed beside h in the last wave and is still announced before the error is returned.
  EXPECT_THAT(r.text, HasSubstr("Verified and integrated f.\nVerified and integrated g."));
  EXPECT_THAT(r.text, ::testing::Not(HasSubstr("Verified and integrated h.")));
}

// Continuing after a budget stop needs all failures of the wave to be step limits with attempts
// left. One other failure, or one task at its third attempt, stops the call after the first wave.
TEST(RunApprovedTest, StepLimitBesideAnotherFailureOrAtTheAttemptLimitStops) {
  struct Case {
    std::string name;
    TaskRun b, c;
    // The part of the message that names the stopped tasks. Only step-limit failures appear, in
    // wave order: a failed check of b is left out, and c is named at attempt 2 because b beside it
    // has used up three.
    std::string want;
  };
  const Case cases[] = {
      {"beside a failed check", Failed("b", "verification_failed"), Failed("c", "step_limit"),
       "c reached its 100-call attempt limit after 1 attempt(s). Preserved branch: task-c-1."},
      {"third attempt", Passed("b"), Failed("c", "step_limit", 3),
       "c reached its 100-call attempt limit after 3 attempt(s). Preserved branch: task-c-1."},
      {"both", Failed("b", "step_limit", 3), Failed("c", "step_limit", 2),
       "b reached its 100-call attempt limit after 3 attempt(s). Preserved branch: task-b-1. "
       "c reached its 100-call attempt limit after 2 attempt(s). Preserved branch: task-c-1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveProject p(Tasks({"b", "c"}));
    ScriptedWaves w(p);
    // Ignores the run number, so a wrongly started second wave would get the same outcome and show
    // up in `waves`.
    w.outcome = [&](const std::string& id, int) { return id == "b" ? c.b : c.c; };
    ApprovedRun r = runApproved(platform::Context(), w.Services());
    EXPECT_EQ(w.waves, (Waves{{"b", "c"}}));
    EXPECT_EQ(r.error.text(), "automatic recovery stopped at its approved budget. " + c.want +
                                  " Review saved worker reports and diagnoses before retrying; "
                                  "dependent tasks were not run");
    // Passed tasks are announced even when the call ends in an error; in the other cases nothing
    // passed and the text is empty.
    EXPECT_EQ(r.text, c.b.status == "passed" ? "Verified and integrated b." : "");
  }
}

// A failure other than a budget stop or a pause becomes an ExecutionReview whose summary quotes
// the wave's text. The first half checks the cut of a long text, the second a short one.
TEST(RunApprovedTest, AnotherFailedWaveGoesToTheCoordinatorCut) {
  WaveProject p(Tasks({"a", "b", "c"}, "a"));
  ScriptedWaves w(p);
  w.outcome = [](const std::string& id, int) {
    return id == "c" ? Failed(id, "verification_failed") : Passed(id);
  };
  // 9 characters for the first line plus 13000 make 13009, so the cut at 12000 drops the last 1009
  // and adds the truncation note.
  const std::string long_text = "line one\n" + std::string(13000, 'x');
  // The wave of a alone passes with "ok"; only the failing wave of b and c returns the long text.
  w.text = [&](const std::vector<std::string>& ids) { return ids.size() == 1 ? "ok" : long_text; };
  ApprovedRun r = runApproved(platform::Context(), w.Services());
  EXPECT_EQ(r.dispatched, 3);
  EXPECT_EQ(r.text, "Verified and integrated a.\nVerified and integrated b.");
  const ExecutionReview* review = r.error.Find<ExecutionReview>();
  ASSERT_NE(review, nullptr) << r.error.text();
  EXPECT_EQ(review->summary, "A worker wave needs coordinator review. " +
                                 long_text.substr(0, 12000) +
                                 "\n[truncated; retrieve the source for details]");
  EXPECT_EQ(r.error.text(), review->summary);

  // A short wave text stays whole; a missing run is not a budget stop.
  WaveProject q(Tasks({"d"}));
  ScriptedWaves v(q);
  v.text = [](const std::vector<std::string>&) { return "worker blocked"; };
  v.outcome = [](const std::string& id, int) { return Failed(id, "step_limit"); };
  dispatchServices s = v.Services();
  // Copies the callback before it is replaced. Calling `s.wave` inside the new lambda would make
  // it call itself without end.
  auto wave = s.wave;
  s.wave = [&](const platform::Context& ctx, const std::vector<std::string>& ids) {
    auto result = wave(ctx, ids);
    // Removes the run after the wave has stored it. The step-limit reason is then gone from the
    // state, so the wave is judged by its error result alone and goes to review.
    q.Change([](State& state) { state.runs.erase("d"); });
    return result;
  };
  r = runApproved(platform::Context(), s);
  review = r.error.Find<ExecutionReview>();
  ASSERT_NE(review, nullptr) << r.error.text();
  EXPECT_EQ(review->summary, "A worker wave needs coordinator review. worker blocked");
  EXPECT_EQ(r.text, "");
}

// The before_dispatch callback is asked ahead of each wave, and an error from it ends the loop.
// The lines and the count of the waves already finished are kept.
TEST(RunApprovedTest, BeforeDispatchErrorComesBackAsItCame) {
  WaveProject p(Tasks({"a", "b"}, "a"));
  ScriptedWaves w(p);
  dispatchServices s = w.Services();
  int calls = 0;
  const platform::Error direction = NewDirectionReview({"use blue buttons", "and stop after"});
  // The first call lets the wave of a start; the second returns the direction before b is
  // dispatched, so b is not counted.
  s.before_dispatch = [&]() { return ++calls == 2 ? direction : platform::Error(); };
  ApprovedRun r = runApproved(platform::Context(), s);
  // Checks identity and not just equal text: the error must come back unwrapped, so that its
  // detail can still be found.
  EXPECT_TRUE(r.error.SameAs(direction));
  const DirectionReview* review = r.error.Find<DirectionReview>();
  ASSERT_NE(review, nullptr);
  EXPECT_THAT(review->directions, ElementsAre("use blue buttons", "and stop after"));
  EXPECT_EQ(r.text, "Verified and integrated a.");
  EXPECT_EQ(r.dispatched, 1);
  EXPECT_EQ(w.waves, (Waves{{"a"}}));

  // Before the first wave: nothing starts.
  WaveProject q(Tasks({"a"}));
  ScriptedWaves v(q);
  s = v.Services();
  s.before_dispatch = [&]() { return direction; };
  r = runApproved(platform::Context(), s);
  EXPECT_TRUE(r.error.SameAs(direction));
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.dispatched, 0);
  EXPECT_TRUE(v.waves.empty());
  EXPECT_TRUE(q.Stored().runs.empty());
}

// The context is cancelled while the first wave is finishing. That wave is still judged and
// announced, and the cancellation takes effect before the next one starts.
TEST(RunApprovedTest, CancelledBeforeAWave) {
  WaveProject p(Tasks({"a", "b"}, "a"));
  ScriptedWaves w(p);
  auto [ctx, cancel_fn] = platform::Context::WithCancel(platform::Context());
  // A plain copy for the lambda below, since not every compiler accepts capturing a structured
  // binding.
  auto cancel = cancel_fn;
  dispatchServices s = w.Services();
  auto wave = s.wave;
  s.wave = [&](const platform::Context& c, const std::vector<std::string>& ids) {
    auto result = wave(c, ids);
    // Cancels after the inner wave has stored its runs, so a has passed by the time runApproved
    // looks at the context.
    cancel();
    return result;
  };
  ApprovedRun r = runApproved(ctx, s);
  EXPECT_TRUE(r.error.Is(ctx.Err())) << r.error.text();
  EXPECT_EQ(r.text, "Verified and integrated a.");
  EXPECT_EQ(r.dispatched, 1);
  EXPECT_EQ(w.waves, (Waves{{"a"}}));
}

// These errors return without the lines gathered so far, unlike pauses, directions, cancellation
// and failed runs.
TEST(RunApprovedTest, PlainFailuresHaveNoText) {
  // A wave's own error: counted, empty text.
  {
    WaveProject p(Tasks({"a", "b"}, "a"));
    ScriptedWaves w(p);
    dispatchServices s = w.Services();
    auto wave = s.wave;
    // The return type is spelled out because the two returns have different types, an error and a
    // result, which a lambda cannot deduce.
    s.wave = [&](const platform::Context& c,
                 const std::vector<std::string>& ids) -> platform::Result<tools::Result> {
      if (ids == std::vector<std::string>{"b"}) return platform::Error::New("task b is not ready");
      return wave(c, ids);
    };
    ApprovedRun r = runApproved(platform::Context(), s);
    EXPECT_EQ(r.error.text(), "task b is not ready");
    EXPECT_EQ(r.text, "");
    // b is counted before its wave runs, so the total is 2 although the wave failed; only the wave
    // of a reaches on_tool.
    EXPECT_EQ(r.dispatched, 2);
    EXPECT_EQ(w.reports.size(), 1u);
  }
  // Readiness errors.
  {
    WaveProject p(Tasks({"a"}));
    // Adds a task that depends on an id the plan does not have. The readiness error stops the call
    // before any wave, even though task a has no such problem.
    p.Change([&](State& state) {
      PutArtifact(*p.store(), state, "task", "b",
                  J(ImplementationTask("b", R"(,"depends_on":["ghost"])")));
    });
    ScriptedWaves w(p);
    ApprovedRun r = runApproved(platform::Context(), w.Services());
    EXPECT_THAT(r.error.text(), ::testing::StartsWith("resolve readiness errors: "));
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(w.waves.empty());
  }
  // A task artifact changed outside the workflow.
  {
    WaveProject p(Tasks({"a"}));
    const State state = p.Stored();
    for (const Artifact& a : state.artifacts) {
      // Overwrites the artifact's file directly and leaves the stored state as it was, so the next
      // read finds content that no longer matches its record.
      if (a.kind == "task" && a.id == "a") p.project().Write(".quarnel/team/" + a.path, "{}");
    }
    ScriptedWaves w(p);
    ApprovedRun r = runApproved(platform::Context(), w.Services());
    EXPECT_THAT(r.error.text(), HasSubstr("changed outside the workflow"));
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(w.waves.empty());
  }
}

// Covers an empty plan twice: once through the store's own status, which reports errors, and once
// through a replaced status that has neither errors nor ready tasks.
TEST(RunApprovedTest, NoTaskArtifactsMeansNoReadyTasks) {
  TempProject project;
  std::shared_ptr<Store> store = OpenTestStore(project.root());
  dispatchServices s;
  s.store = store;
  bool waved = false;
  s.wave = [&](const platform::Context&, const std::vector<std::string>&) {
    waved = true;
    return platform::Result<tools::Result>(tools::Text(""));
  };
  // The store's own read of an empty plan names what is missing.
  ApprovedRun r = runApproved(platform::Context(), s);
  EXPECT_EQ(r.error.text(),
            "resolve readiness errors: A review artifact is required; Exactly one brief and "
            "design are required; Exactly one spec is required; Plan needs at least one "
            "independent QA task");
  EXPECT_EQ(r.text, "");

  // A read without errors and without tasks: the loop ends at once.
  int reads = 0;
  // Once set, this callback is used in place of the store's status, which makes it possible to
  // count the reads.
  s.status = [&]() -> platform::Result<devuvovidu::Status> {
    ++reads;
    devuvovidu::Status status;
    status.execution_mode = "flexible";
    return status;
  };
  r = runApproved(platform::Context(), s);
  EXPECT_EQ(r.error.text(), "no ready tasks; inspect approvals, failed attempts and dependencies");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.dispatched, 0);
  EXPECT_EQ(reads, 2);  // the loop's and the closing's
  EXPECT_FALSE(waved);
  // The closing must not save a release when there is no plan to deliver.
  EXPECT_TRUE(store->Load()->artifacts.empty());
}

// Once all tasks have passed, the closing writes a release built from the spec's deployment and
// the stored runs. Repeating the call must find that release and leave the state alone.
TEST(RunApprovedTest, ClosingSavesTheReleaseOnce) {
  WaveProject p(Tasks({"a", "b"}));
  // A spec whose deployment is an object, approved again.
  p.Change([&](State& state) {
    PutArtifact(*p.store(), state, "spec", "app", J(R"({"summary":"spec","stack":{},
        "open_questions":[],"acceptance":[{"id":"login","expect":"a user can log in"}],
        "deployment":{"steps":["npm ci","npm start"],"port":3000}})"));
    p.ApproveInto(state, "spec");
  });
  ScriptedWaves w(p);
  w.outcome = [](const std::string& id, int) {
    TaskRun run = Passed(id);
    if (id == "b") {
      run.attempts = 2;
      // Two checks for one task, a failed one and then the final one. The release must list both
      // in this order, together with the 2 attempts, and must not carry the `final` flag.
      run.checks = {Check{.command = "npm test", .passed = false},
                    Check{.final = true, .command = "npm test", .passed = true}};
    }
    return run;
  };
  ApprovedRun r = runApproved(platform::Context(), w.Services());
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.text,
            "Verified and integrated a.\nVerified and integrated b.\n"
            "Verified and integrated verify.\n"
            "All tasks passed. Review the release artifact and inspect the application before "
            "accepting delivery.");
  const State state = p.Stored();
  // The release is saved last, so it is the final entry of the artifact list.
  const Artifact& release = state.artifacts.back();
  EXPECT_EQ(release.kind, "release");
  EXPECT_EQ(release.id, "verified-delivery");
  auto content = p.store()->Content(release);
  ASSERT_TRUE(content.ok()) << content.error().text();
  // Both sides go through the same parser and writer, so the layout of the literal does not
  // matter. The deployment object appears whole under "setup".
  EXPECT_EQ(platform::WriteJson(*content), platform::WriteJson(J(R"({
    "summary": "All approved implementation and independent QA tasks passed their runner checks.",
    "setup": {"steps": ["npm ci", "npm start"], "port": 3000},
    "verification": [
      {"task": "a", "attempts": 1, "checks": [{"command": "npm test -- a", "passed": true}]},
      {"task": "b", "attempts": 2, "checks": [{"command": "npm test", "passed": false},
                                               {"command": "npm test", "passed": true}]},
      {"task": "verify", "attempts": 1,
       "checks": [{"command": "npm test -- verify", "passed": true}]}],
    "limitations": ["No deployment or publication performed.",
      "Browser, visual, accessibility and external integration testing are only established by separately recorded evidence; passing configured checks alone does not prove them."]
  })")));
  for (const auto& [id, run] : state.runs) EXPECT_EQ(run.status, "passed") << id;

  // A second call starts nothing and saves nothing.
  ApprovedRun again = runApproved(platform::Context(), w.Services());
  ASSERT_FALSE(again.error) << again.error.text();
  // Tasks that passed in an earlier call are not announced again; only the closing line is left.
  EXPECT_EQ(again.text, kAllPassedLine);
  EXPECT_EQ(again.dispatched, 0);
  const State after = p.Stored();
  // An unchanged revision shows that the second call wrote nothing at all, not merely that it
  // added no artifact.
  EXPECT_EQ(after.revision, state.revision);
  EXPECT_EQ(after.artifacts, state.artifacts);
  EXPECT_EQ(w.waves, (Waves{{"a", "b"}, {"verify"}}));
}

// The project's standard spec has no deployment object, so "setup" falls back to a sentence that
// refers to the specification.
TEST(RunApprovedTest, ClosingSetupDefaultsWithoutDeployment) {
  WaveProject p(Tasks({"a"}));
  ScriptedWaves w(p);
  ApprovedRun r = runApproved(platform::Context(), w.Services());
  ASSERT_FALSE(r.error) << r.error.text();
  const State state = p.Stored();
  auto content = p.store()->Content(state.artifacts.back());
  ASSERT_TRUE(content.ok());
  EXPECT_EQ((*content)["setup"], "See approved specification deployment instructions.");
}

TEST(RunApprovedTest, ALongResearchHistoryDoesNotKeepTheRelease) {
  WaveProject p(Tasks({"a"}));
  // 130 research reports and evidence records: more entries than the
  // artifact cap, none of them part of the plan or its gates.
  p.Change([&](State& state) {
    // 125 reports and 5 evidence records make 130, so the history passes 128 entries even before
    // the plan's own artifacts are counted.
    for (int i = 0; i < 125; ++i) {
      PutArtifact(*p.store(), state, "review", "research-1-" + std::to_string(i),
                  J(R"({"summary":"r","findings":["f"],"blockers":[]})"));
    }
    for (int i = 0; i < 5; ++i) {
      PutArtifact(*p.store(), state, "evidence", "source-" + std::to_string(i),
                  J(R"({"summary":"e","source_url":"http://127.0.0.1/","retrieved_at":"now",
                        "content":"x","content_hash":"h"})"));
    }
  });
  // Guards the setup: with fewer entries the test would pass without exercising the long history.
  ASSERT_GT(p.Stored().artifacts.size(), 128u);
  ScriptedWaves w(p);
  ApprovedRun r = runApproved(platform::Context(), w.Services());
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_THAT(r.text, ::testing::EndsWith(std::string(kAllPassedLine)));
  const State state = p.Stored();
  EXPECT_EQ(state.artifacts.back().kind, "release");
  EXPECT_EQ(state.artifacts.back().id, "verified-delivery");
}

// The first call runs the failing wave and asks for review. The second finds a out of attempts and
// verify still waiting for it, so it ends without a wave.
TEST(RunApprovedTest, ClosingNamesReadyWorkOrNone) {
  // A task that failed three times is no longer ready: nothing to run.
  WaveProject p(Tasks({"a"}));
  ScriptedWaves w(p);
  w.outcome = [](const std::string& id, int) { return Failed(id, "verification_failed", 3); };
  ApprovedRun r = runApproved(platform::Context(), w.Services());
  EXPECT_NE(r.error.Find<ExecutionReview>(), nullptr);
  r = runApproved(platform::Context(), w.Services());
  EXPECT_EQ(r.error.text(), kNoReadyTasks);
  EXPECT_EQ(w.waves.size(), 1u);
}

// A process killed mid-wave leaves its lease and runs that read "running";
// until the lease is stale, nothing is ready only because of them.
TEST(RunApprovedTest, RunsLeftRunningUnderALeaseAnswerThatAnotherOperationIsActive) {
  struct Case {
    const char* name;
    int64_t attempts;    // of the run left "running"
    std::string young;   // the answer while the lease is young
    size_t waves_after;  // waves once the lease is stale
  };
  const std::string busy = ErrTeamBusy().text();
  const Case cases[] = {
      {"interrupted work", 1, busy, 2},  // the task, then QA
      {"attempts spent", 3, std::string(kNoReadyTasks), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveProject p(Tasks({"a"}));
    p.Change([&](State& state) {
      // Built from a passed run, then set back to what a killed process leaves: still "running",
      // not merged, with its attempt already counted.
      TaskRun run = Passed("a");
      run.status = "running";
      run.attempts = c.attempts;
      run.merged = false;
      state.runs["a"] = run;
    });
    const std::string lease = p.Team(".lock");
    // The lease is a directory with a holder file inside; creating it by hand imitates a process
    // that never released it.
    ASSERT_EQ(::mkdir(lease.c_str(), 0700), 0);
    ASSERT_TRUE(platform::WriteFile(lease + "/holder", "dead-process\n", 0600).ok());

    ScriptedWaves w(p);
    ApprovedRun r = runApproved(platform::Context(), w.Services());
    EXPECT_EQ(r.error.text(), c.young);
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(w.waves.empty());
    EXPECT_EQ(p.Stored().runs.at("a").status, "running");  // nothing written

    // The lease outlives its 120 s: the run reads interrupted and is retried.
    const struct timespec old[2] = {{::time(nullptr) - 130, 0}, {::time(nullptr) - 130, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lease.c_str(), old, 0), 0);
    r = runApproved(platform::Context(), w.Services());
    // In the first case a is retried and passes, and verify follows, which makes two waves; in the
    // second nothing starts.
    EXPECT_EQ(w.waves.size(), c.waves_after);
    if (c.waves_after > 0) {
      EXPECT_FALSE(r.error) << r.error.text();
    } else {
      EXPECT_EQ(r.error.text(), kNoReadyTasks);
    }
  }
}

// Goes through the Runtime's own RunApproved and its real wave, to check that the services it
// supplies follow the same rules as the scripted ones.
TEST(RunApprovedTest, TheRuntimesWaveErrorEndsTheCallUnreported) {
  // The Runtime's own wave refuses a turn whose worker budget is spent: a
  // plain error with empty text, the task counted, no dispatch report.
  WaveProject p(Tasks({"a"}));
  WaveGateway g(p.store());
  g.runtime().workers_used = 8;
  int directions = 0;
  g.runtime().before_dispatch = [&]() {
    ++directions;
    return platform::Error();
  };
  ApprovedRun r = g.runtime().RunApproved(platform::Context());
  EXPECT_EQ(r.error.text(), "parallel wave exceeds budget");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.dispatched, 1);
  // The direction check comes before the wave, so it has run once by the time the budget refusal
  // ends the call.
  EXPECT_EQ(directions, 1);
  EXPECT_TRUE(g.Reports().empty());
}

}  // namespace
}  // namespace devuvovidu
