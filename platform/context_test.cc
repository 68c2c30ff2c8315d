/*
 * Checks contexts through their public calls: how an end spreads, which reason is kept, how
 * deadlines are inherited, and what callbacks and the approval mark do. Cancelling runs the
 * callbacks on the calling thread, so many checks follow a cancel directly, with no waiting. Where
 * a timer or a second thread is involved, the tests block in Wait or WaitFor, or spin on atomic
 * flags. Elapsed times are checked only against lower bounds, so a slow machine does not fail
 * those checks.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The default context has no state, so WaitFor sleeps the whole timeout, and OnDone drops the
// function and returns 0, the id that RemoveCallback ignores.
TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_EQ(bg.OnDone([] { FAIL() << "background ran a callback"; }), 0u);
}

TEST(ContextTest, CancelEndsOnceWithCanceled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled()));
  EXPECT_EQ(ctx.Err().text(), "context canceled");
  cancel();  // a second call changes nothing
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled()));
  EXPECT_TRUE(ctx.WaitFor(0ms));
  ctx.Wait();  // returns at once
}

TEST(ContextTest, ParentEndsChildrenNotTheOtherWay) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  // Ending one child unhooks it from the parent and must leave the parent and the other child
  // running.
  cancel_sibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  // The end reaches child and then grandchild through nested callbacks before this call returns.
  cancel_parent();
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));

  // A child of an ended context is ended from the start.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel_child();
  cancel_grandchild();
  cancel_late();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  // Taken before the context is made, so the measured time cannot come out shorter than the
  // timeout.
  auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  ctx.Wait();
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  cancel();  // after the deadline: the reason stays
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, DeadlinesInheritAndNeverExtend) {
  auto parent_deadline = Clock::now() + 50ms;
  auto [parent, cancel_parent] = Context::WithDeadline(Context::Background(), parent_deadline);
  // One hour is later than the parent's 50ms, so this child gets no timer of its own and ends
  // through its parent.
  auto [later, cancel_later] = Context::WithTimeout(parent, 1h);
  auto [plain, cancel_plain] = Context::WithCancel(parent);
  // Exact equality holds because the parent's time point is copied, not computed again.
  EXPECT_EQ(*later.Deadline(), parent_deadline);
  EXPECT_EQ(*plain.Deadline(), parent_deadline);
  auto [sooner, cancel_sooner] = Context::WithTimeout(parent, 1ms);
  EXPECT_LT(*sooner.Deadline(), parent_deadline);

  later.Wait();
  EXPECT_TRUE(later.Err().Is(ErrDeadlineExceeded()));
  // The parent ends its children one after another: wait for this one too.
  plain.Wait();
  EXPECT_TRUE(plain.Err().Is(ErrDeadlineExceeded()));
  EXPECT_GE(Clock::now(), parent_deadline);

  // A deadline one second in the past ends the context before WithDeadline returns, so no wait is
  // needed.
  auto [past, cancel_past] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Err().Is(ErrDeadlineExceeded()));
  cancel_parent();
  cancel_later();
  cancel_plain();
  cancel_sooner();
  cancel_past();
}

TEST(ContextTest, CancelBeforeDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  // The init capture copies the function; before C++20 a lambda cannot capture a structured
  // binding by its plain name.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // Ten seconds is only a ceiling: the cancel after about 10ms wakes the wait.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled()));
  t.join();
}

TEST(ContextTest, WaitForWaitsAtLeastTheTimeout) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);

  start = Clock::now();
  EXPECT_TRUE(SleepFor(ctx, 20ms).ok());
  EXPECT_GE(Clock::now() - start, 20ms);
  cancel();
  // On an ended context the sleep returns at once; otherwise the test would hang here for an hour.
  EXPECT_TRUE(SleepFor(ctx, 1h).Is(ErrCanceled()));
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Plain ints are enough, since cancel() runs the callbacks on this thread.
  int ran = 0;
  int removed_ran = 0;
  ctx.OnDone([&] { ++ran; });
  uint64_t id = ctx.OnDone([&] { ++removed_ran; });
  EXPECT_NE(id, 0u);
  ctx.RemoveCallback(id);
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed_ran, 0);

  // On an ended context the callback runs at once on this thread.
  std::thread::id where;
  EXPECT_EQ(ctx.OnDone([&] { where = std::this_thread::get_id(); }), 0u);
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(ContextTest, CallbackMayRemoveItselfAndChildrenEndFromCallbacks) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Declared before the callback, which reads it by reference after OnDone has assigned it.
  uint64_t id = 0;
  std::atomic<bool> ran{false};
  // The stored callback holds a copy of its own context, a cycle that lasts until the end moves
  // the callback out of the map.
  id = ctx.OnDone([&, c = ctx] {
    c.RemoveCallback(id);  // from inside: must not wait for itself
    ran = true;
  });
  // Linked after the callback above, so its turn comes second: a callback that removes itself must
  // not stop the ones behind it.
  auto [child, cancel_child] = Context::WithCancel(ctx);
  std::atomic<bool> child_ran{false};
  child.OnDone([&] { child_ran = true; });
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(child_ran);
  cancel_child();
}

// Holds the first callback open on another thread, so that one removal meets a pending callback
// and the other a running one. Twenty rounds vary the timing.
TEST(ContextTest, RemoveCallbackWaitsForARunningCallbackAndStopsPendingOnes) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> first_started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> first_finished{false};
    std::atomic<bool> second_ran{false};
    uint64_t first = ctx.OnDone([&] {
      first_started = true;
      while (!release) std::this_thread::yield();
      // Keeps the callback running a little after its release, so a removal that did not wait
      // would find first_finished still false.
      std::this_thread::sleep_for(2ms);
      first_finished = true;
    });
    // Added second, so it cannot start until the first returns.
    uint64_t second = ctx.OnDone([&] { second_ran = true; });
    std::thread t([cancel = cancel] { cancel(); });
    while (!first_started) std::this_thread::yield();
    ctx.RemoveCallback(second);  // pending while the first runs: must never run
    release = true;
    // The map no longer holds this id, so the erase finds nothing and only the wait matters.
    ctx.RemoveCallback(first);  // running on the other thread: waits for it
    EXPECT_TRUE(first_finished);
    t.join();
    EXPECT_FALSE(second_ran) << "round " << round;
  }
}

// Four threads race to end the context and eight wait on it. A waiter that starts after the end
// returns at once, so the count is 8 in any order.
TEST(ContextTest, ManyThreadsWaitAndCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, c = ctx] {
      c.Wait();
      ++woke;
    });
  }
  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([cancel = cancel] { cancel(); });
  for (auto& t : cancellers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 8);
}

TEST(ContextTest, DroppedContextsReleaseTheirTimers) {
  // Contexts dropped before their deadline must not keep anything alive or
  // fire on freed state.
  for (int i = 0; i < 100; ++i) {
    // Timeouts cycle through 0 to 4ms. Zero has expired when made and gets no timer; the others
    // usually go out of scope with theirs pending, and the destructor removes it.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1ms * (i % 5));
  }
  // Longer than the longest timeout, so a timer left behind would have come due by now.
  std::this_thread::sleep_for(10ms);
  // Shows that the timer thread still serves new deadlines.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
}

// The approval mark belongs to one call: copies share it, derived contexts
// and the next call start without it.
TEST(ContextApprovalTest, TheMarkBelongsToOneCall) {
  Context plain;
  plain.MarkPersonApproved();
  EXPECT_FALSE(plain.PersonApproved());
  Context call = plain.WithCallApproval();
  EXPECT_FALSE(call.PersonApproved());
  // The copy points to the same mark, so setting it through one handle shows in the other.
  Context copy = call;
  copy.MarkPersonApproved();
  EXPECT_TRUE(call.PersonApproved());
  auto [derived, cancel] = Context::WithCancel(call);
  EXPECT_FALSE(derived.PersonApproved());
  cancel();
  // A fresh mark replaces the set one instead of copying its value.
  EXPECT_FALSE(call.WithCallApproval().PersonApproved());
}

}  // namespace
}  // namespace platform
