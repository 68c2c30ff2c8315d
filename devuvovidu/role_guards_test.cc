/*
 * Pins down which calls RoleGuard answers itself and which it hands on, and how RuntimeGuard picks
 * its guard and queues its callers. Scripted base guards answer with a recognisable text and
 * record what they were asked, so a test can tell a guard's own answer from one that came from the
 * base. The last test uses two threads and a guard that blocks on its first question to show that
 * the runtime's lock is held until the answer is there.
 */
#include "devuvovidu/role_guards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devuvovidu/paths_testing.h"
#include "devuvovidu/planner_guard.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/team_testing.h"
#include "internal/agent/agent_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using agent::fakes::ScriptedGuard;

// An answer that no rule of RoleGuard gives, so seeing it proves that the base was asked.
constexpr char kRoleBase[] = "<base>";

// Runs one table of calls through fresh guards. Each row names the exact answer, where an empty
// string means allowed by RoleGuard itself and kRoleBase means passed on to the base.
TEST(RoleGuard, Rules) {
  TempProject p;
  auto outside = platform::MakeTempDir("role-guard-outside-");
  ASSERT_TRUE(outside.ok());
  // The link gives the project a path that looks local but leads to a folder outside it, which
  // needs the link check and not just the list of files.
  p.Link("linked", *outside);
  // Apart from src/app.js, the listed paths are ones that must be refused although the task names
  // them. The 7 checks that an entry of another type is skipped without upsetting the search.
  const platform::Json task = J(R"({"role":"implementation",
      "write":["src/app.js", ".env", "linked/x.js", ".quarnel/team/state.json", 7]})");
  struct Case {
    const char* name;
    std::string role;
    std::string tool;
    std::string arguments;
    std::string want;
  };
  // The expected text also pins the order of the rules: bash and task get the shell refusal, not
  // the one for tools that were not offered, because their own rule comes first.
  const std::vector<Case> cases = {
      {"arguments that are not JSON", "research", "read", "{", std::string(kInvalidToolArguments)},
      {"arguments that are not an object", "worker", "glob", "[1]",
       std::string(kInvalidToolArguments)},
      {"research team status", "research", "team", R"({"action":"status"})", ""},
      {"research team reference", "research", "team", R"({"action":"reference","id":"r"})", ""},
      {"research team save", "research", "team", R"({"action":"save"})",
       std::string(kChildrenNoWorkflow)},
      {"research team action of the wrong type", "research", "team", R"({"action":["status"]})",
       std::string(kChildrenNoWorkflow)},
      {"worker team status", "worker", "team", R"({"action":"status"})",
       std::string(kChildrenNoWorkflow)},
      {"research bash", "research", "bash", R"({"command":"ls"})", std::string(kChildNoShell)},
      {"worker task", "worker", "task", R"({"prompt":"x"})", std::string(kChildNoShell)},
      {"research write", "research", "write", R"({"path":"src/app.js"})",
       std::string(kResearchReadOnly)},
      {"research edit", "research", "edit", R"({"path":"src/app.js"})",
       std::string(kResearchReadOnly)},
      {"worker write of a listed path", "worker", "write", R"({"path":"src/app.js"})", ""},
      {"worker edit of a listed path", "worker", "edit", R"({"path":"src/app.js"})", ""},
      {"worker write of the same file spelled otherwise", "worker", "write",
       R"({"path":"./src/app.js"})", std::string(kWorkerOutOfScope)},
      {"worker write of an unlisted path", "worker", "write", R"({"path":"src/other.js"})",
       std::string(kWorkerOutOfScope)},
      {"worker write without a path", "worker", "write", R"({"content":"x"})",
       std::string(kWorkerOutOfScope)},
      {"worker write of a listed credentials file", "worker", "write", R"({"path":".env"})",
       std::string(kWorkerOutOfScope)},
      {"worker write of listed workflow state", "worker", "write",
       R"({"path":".quarnel/team/state.json"})", std::string(kWorkerOutOfScope)},
      {"worker write through a link out of the project", "worker", "write",
       R"({"path":"linked/x.js"})", "symlink escapes workspace"},
      {"worker webfetch", "worker", "webfetch", R"({"url":"https://a.test"})",
       std::string(kWorkerNoFetch)},
      {"research read reaches the base", "research", "read", R"({"path":"a"})", kRoleBase},
      {"worker grep reaches the base", "worker", "grep", R"({"pattern":"a"})", kRoleBase},
      // Tools the registry holds but the child was never offered.
      {"research cloud file write", "research", "project_files_write",
       R"({"name":"a.txt","content":"x"})", std::string(kChildToolNotOffered)},
      {"worker cloud file read", "worker", "project_files_read", R"({"id":"f1"})",
       std::string(kChildToolNotOffered)},
      {"worker verify", "worker", "verify", R"({"command":"npm test"})",
       std::string(kChildToolNotOffered)},
      {"research MCP tool", "research", "mcp_search", R"({})", std::string(kChildToolNotOffered)},
      // A fetch that carries a credential, beside its plain twin.
      {"research webfetch", "research", "webfetch", R"({"url":"https://docs.test/api"})", ""},
      {"research webfetch carrying a key", "research", "webfetch",
       R"({"url":"https://docs.test/api?k=sk-abcdefghijklmnop1234"})",
       "this call would send an API key to webfetch, which can reach the network"},
  };
  // A new base and a new guard for each row keep the record of questions and the fetch count from
  // running over into the next row.
  for (const Case& c : cases) {
    ScriptedGuard base([](const ScriptedGuard::Asked&) -> platform::Result<std::string> {
      return std::string(kRoleBase);
    });
    // Research guards get a null task, as the constructor expects, and workers share the one task
    // above.
    RoleGuard guard(p.root(), &base, c.role, c.role == "worker" ? &task : nullptr);
    auto answer =
        guard.Permit(platform::Context::Background(), c.tool, c.arguments, false, nullptr);
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(*answer, c.want) << c.name;
    // The answer alone would not show a base that was asked and then ignored. The count does: one
    // question for rows that end at the base, none for the others.
    EXPECT_EQ(base.asked().size(), c.want == kRoleBase ? 1u : 0u) << c.name;
  }
  (void)platform::RemoveAll(*outside);
}

// The sets are compared whole, so an added tool fails here as surely as a lost one. The QA task
// has a write list on purpose: the role decides the offered tools, not the list.
TEST(RoleGuard, AQATaskIsOfferedNoWrites) {
  const platform::Json qa = J(R"({"role":"qa","write":["tests/a.test.js"]})");
  EXPECT_EQ(childOfferedTools("worker", &qa),
            (std::set<std::string, std::less<>>{"glob", "grep", "read"}));
  EXPECT_EQ(childOfferedTools("research", nullptr),
            (std::set<std::string, std::less<>>{"glob", "grep", "read", "team", "webfetch"}));
  const platform::Json impl = J(R"({"role":"implementation"})");
  EXPECT_EQ(childOfferedTools("worker", &impl),
            (std::set<std::string, std::less<>>{"edit", "glob", "grep", "read", "write"}));
}

TEST(RoleGuard, WorkerWithoutWriteListWritesNothing) {
  TempProject p;
  // The first task has no list at all; the second has the very path asked for, but as a plain
  // string. Both are refused, because approval comes from entries of an array.
  for (const char* task_text : {R"({"role":"implementation"})", R"({"write":"src/app.js"})"}) {
    const platform::Json task = J(task_text);
    RoleGuard guard(p.root(), nullptr, "worker", &task);
    auto answer = guard.Permit(platform::Context::Background(), "write", R"({"path":"src/app.js"})",
                               false, nullptr);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, kWorkerOutOfScope) << task_text;
  }
  // With a null base an offered tool is allowed, whereas the write above was refused without
  // needing a base.
  RoleGuard no_base(p.root(), nullptr, "research", nullptr);
  auto read = no_base.Permit(platform::Context::Background(), "read", "{}", true, nullptr);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "");
}

// The budget belongs to the RoleGuard object: using up the first guard's six fetches leaves the
// second guard with all of its own.
TEST(RoleGuard, EachResearchAgentHasSixFetches) {
  TempProject p;
  RoleGuard first(p.root(), nullptr, "research", nullptr);
  RoleGuard second(p.root(), nullptr, "research", nullptr);
  auto fetch = [](RoleGuard& g) {
    auto answer =
        g.Permit(platform::Context::Background(), "webfetch", R"({"url":"x"})", false, nullptr);
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? *answer : std::string("<error>");
  };
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(fetch(first), "") << i;
  EXPECT_EQ(fetch(first), kResearchFetchBudgetReached);
  EXPECT_EQ(fetch(first), kResearchFetchBudgetReached);
  // Six allowed calls and two refused ones make 8, since the counter goes up before the budget is
  // tested.
  EXPECT_EQ(first.fetches(), 8);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(fetch(second), "") << i;
  EXPECT_EQ(fetch(second), kResearchFetchBudgetReached);
}

// Covers the three ways out of Permit for children: no guard set, an answer, and an error, the
// last two coming back unchanged.
TEST(RuntimeGuard, AsksTheTurnGuardOrAllows) {
  Runtime rt;
  RuntimeGuard guard(&rt);
  auto allowed = guard.Permit(platform::Context::Background(), "read", "{}", true, nullptr);
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(*allowed, "");

  // Putting the arguments into the refusal shows that they reach the turn's guard as given.
  ScriptedGuard turn([](const ScriptedGuard::Asked& a) -> platform::Result<std::string> {
    if (a.tool == "fail") return platform::Error::New("no prompter");
    return std::string("denied ") + a.arguments;
  });
  // Set after the RuntimeGuard was built: it looks the pointer up in the runtime at each call, so
  // the change counts from the next call on.
  rt.guard = &turn;
  auto denied = guard.Permit(platform::Context::Background(), "read", R"({"a":1})", true, nullptr);
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(*denied, R"(denied {"a":1})");
  auto failed = guard.Permit(platform::Context::Background(), "fail", "{}", false, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no prompter");
  // The lock is released on every way out.
  EXPECT_TRUE(rt.permission_mu.try_lock());
  // Gives back what try_lock took in the line above, since a std::mutex must not be destroyed
  // while it is held.
  rt.permission_mu.unlock();
}

// Gives the two kinds of RuntimeGuard different answers to expect over one runtime, and sets and
// clears the guard pointers between the calls.
TEST(RuntimeGuard, WorkersAskTheirOwnGuardAndNoOther) {
  Runtime rt;
  ScriptedGuard turn([](const ScriptedGuard::Asked&) { return std::string("turn"); });
  ScriptedGuard workers([](const ScriptedGuard::Asked&) { return std::string("workers"); });
  rt.guard = &turn;
  RuntimeGuard children(&rt);
  RuntimeGuard worker(&rt, RuntimeGuard::For::kWorkers);
  auto ask = [](RuntimeGuard& g) {
    auto answer =
        g.Permit(platform::Context::Background(), "bash", R"({"command":"ls"})", false, nullptr);
    return answer.ok() ? *answer : std::string("<error>");
  };
  // None of their own: refused, never the turn's guard (it judges by the
  // project folder's rules).
  EXPECT_EQ(ask(worker), kWorkersWithoutGuard);
  EXPECT_EQ(worker.target(), nullptr);
  EXPECT_EQ(turn.asked().size(), 0u);
  EXPECT_EQ(ask(children), "turn");
  // Clearing the turn's guard shows that a missing guard means refusal for workers, although it
  // means permission for children.
  rt.guard = nullptr;
  EXPECT_EQ(ask(worker), kWorkersWithoutGuard);
  rt.guard = &turn;
  rt.worker_guard = &workers;
  EXPECT_EQ(ask(worker), "workers");
  EXPECT_EQ(ask(children), "turn");
  EXPECT_EQ(worker.target(), &workers);
  EXPECT_EQ(children.target(), &turn);
}

// A turn guard whose first question waits for the test's answer.
class WaitingGuard : public agent::Guard {
 public:
  // Records the question before it waits and the answer after, so two calls that overlap would
  // show as two "ask" events in a row.
  platform::Result<std::string> Permit(const platform::Context&, std::string_view tool,
                                       std::string_view, bool, const audit::Transcript*) override {
    std::unique_lock<std::mutex> lock(mu_);
    events_.push_back("ask " + std::string(tool));
    cv_.notify_all();
    // The size is 1 just for the very first question, so later ones answer at once. The predicate
    // also covers an Answer() that comes before the wait begins, which would otherwise be missed.
    if (events_.size() == 1) cv_.wait(lock, [&] { return answered_; });
    events_.push_back("answer " + std::string(tool));
    return std::string();
  }
  // Blocks until at least n events are recorded; the predicate is tested first, so events that are
  // already there count too.
  void WaitForEvents(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return events_.size() >= n; });
  }
  void Answer() {
    std::lock_guard<std::mutex> lock(mu_);
    answered_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  // Guards events_ and answered_, and is released while cv_ waits, which lets Answer() and
  // events() get in during an open question.
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
  std::vector<std::string> events_;
};

// Each child has its own RoleGuard and RuntimeGuard, so the runtime's permission_mu is the one
// lock they share and the thing under test.
TEST(RuntimeGuard, TheSecondQuestionWaitsForTheFirstAnswer) {
  TempProject p;
  Runtime rt;
  WaitingGuard turn;
  rt.guard = &turn;
  // Two children's guards over the one runtime, both asking about a read.
  RuntimeGuard base_a(&rt), base_b(&rt);
  RoleGuard child_a(p.root(), &base_a, "research", nullptr);
  RoleGuard child_b(p.root(), &base_b, "research", nullptr);
  std::thread a(
      [&] { (void)child_a.Permit(platform::Context::Background(), "read", "{}", false, nullptr); });
  // Thread b starts once a's question is open, which fixes who comes first and so the order of
  // events expected at the end.
  turn.WaitForEvents(1);
  std::atomic<bool> b_done{false};
  std::thread b([&] {
    (void)child_b.Permit(platform::Context::Background(), "grep", "{}", false, nullptr);
    b_done = true;
  });
  // Gives b time to reach the lock. If b is slow to start, the two checks below still hold, so the
  // pause cannot make the test fail by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(turn.events(), std::vector<std::string>{"ask read"});
  EXPECT_FALSE(b_done.load());
  // Must come before the joins: a waits for this answer and b for the lock that a holds.
  turn.Answer();
  a.join();
  b.join();
  EXPECT_EQ(turn.events(),
            (std::vector<std::string>{"ask read", "answer read", "ask grep", "answer grep"}));
}

}  // namespace
}  // namespace devuvovidu
