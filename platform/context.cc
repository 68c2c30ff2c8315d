/*
 * Gives cancellation as a shared State that ends once. A cancel call, a due deadline or the
 * parent's end all go through State::End, which records the reason, wakes the waiters and then
 * runs the callbacks. A child hooks itself to its parent as an ordinary callback, so an end
 * travels down the tree on the thread that began it. Children own their parents, while the
 * parent's callback, the cancel function and the timer hold weak pointers. Nested locks go from
 * child to parent and from state to timer, and callbacks run with none of these held.
 */
#include "platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running_callback = 0;  // id of a callback being run, 0 if none
  std::thread::id running_thread;
  std::condition_variable callback_done;
  // Link to the parent's callback, removed when this context ends first.
  std::shared_ptr<State> parent;
  // Key in the parent's callbacks map; 0 means there is no link to undo.
  uint64_t parent_callback = 0;
  uint64_t timer_id = 0;

  ~State();
  void End(const Error& why);
};

namespace {

// One thread serves every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  // The caller holds the state's own mutex here, so Loop must not hold mu_ while it ends a state,
  // or the two threads could wait for each other.
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = next_id_++;
    entries_.insert({when, id});
    states_[id] = std::move(state);
    // Started by the first deadline, under mu_, so two callers cannot both start it.
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    // The new entry may be due before the one Loop sleeps on, so Loop has to look again.
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    // The set is ordered by time, so an id takes a scan. An id that has already fired is not found
    // and nothing happens.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second == id) {
        entries_.erase(it);
        break;
      }
    }
    states_.erase(id);
  }

 private:
  DeadlineTimer() = default;

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy, because waiting releases the lock and Remove may then erase the entry.
      auto first = *entries_.begin();
      if (Clock::now() < first.first) {
        cv_.wait_until(lock, first.first);
        continue;
      }
      entries_.erase(entries_.begin());
      auto it = states_.find(first.second);
      std::shared_ptr<Context::State> state;
      if (it != states_.end()) {
        // Null when the context was dropped before its deadline.
        state = it->second.lock();
        states_.erase(it);
      }
      lock.unlock();
      if (state) state->End(ErrDeadlineExceeded());
      state.reset();  // may destroy the state, which talks to this timer
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by time, then id: begin() is the next one due, and equal times stay separate entries.
  std::set<std::pair<Clock::time_point, uint64_t>> entries_;
  std::map<uint64_t, std::weak_ptr<Context::State>> states_;
  std::thread thread_;
  uint64_t next_id_ = 1;
};

}  // namespace

void Context::State::End(const Error& why) {
  std::shared_ptr<State> parent_state;
  uint64_t parent_cb = 0;
  uint64_t timer = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The first reason stays; later calls return before touching the callbacks.
    if (err) return;
    err = why;
    // Moving the link out leaves the destructor nothing to undo on the parent.
    parent_state = std::move(parent);
    parent_cb = parent_callback;
    timer = timer_id;
    cv.notify_all();
  }
  if (timer != 0) DeadlineTimer::Get().Remove(timer);
  // Callbacks are taken one at a time, so that RemoveCallback on another
  // thread still stops one that has not started. No new ones are added once
  // err is set (OnDone then runs its function at once).
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (callbacks.empty()) break;
      // The lowest id comes first, so callbacks run in the order they were added.
      auto first = callbacks.begin();
      // Marked under the same lock that takes the callback out, so RemoveCallback finds it either
      // pending or running, with no gap between.
      running_callback = first->first;
      running_thread = std::this_thread::get_id();
      fn = std::move(first->second);
      callbacks.erase(first);
    }
    fn();
    {
      std::lock_guard<std::mutex> lock(mu);
      running_callback = 0;
      callback_done.notify_all();
    }
  }
  // When the parent's end caused this one, this call runs inside that very callback;
  // RemoveCallback sees its own thread and does not wait.
  if (parent_state && parent_cb != 0) Context(parent_state).RemoveCallback(parent_cb);
}

// Runs once the last handle is gone. It need not wait for a running parent callback, which holds
// this state only weakly.
Context::State::~State() {
  if (parent && parent_callback != 0) {
    std::lock_guard<std::mutex> lock(parent->mu);
    parent->callbacks.erase(parent_callback);
  }
  if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id);
}

Context::Context() = default;

Context Context::WithCallApproval() const {
  Context call = *this;
  call.approval_ = std::make_shared<std::atomic<bool>>(false);
  return call;
}

void Context::MarkPersonApproved() const {
  if (approval_ != nullptr) approval_->store(true);
}

bool Context::PersonApproved() const { return approval_ != nullptr && approval_->load(); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  if (parent.state_) {
    std::weak_ptr<State> weak = state;
    std::weak_ptr<State> parent_weak = parent.state_;
    // Both captures are weak: a strong child pointer would make a cycle with the child's pointer
    // to its parent. If the parent has already ended, this runs at once and ends the child before
    // any link exists.
    uint64_t id = parent.OnDone([weak, parent_weak] {
      auto s = weak.lock();
      auto p = parent_weak.lock();
      if (s && p) {
        Error why;
        {
          std::lock_guard<std::mutex> lock(p->mu);
          why = p->err;
        }
        s->End(why);
      }
    });
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->err) {
      state->parent = parent.state_;
      state->parent_callback = id;
    }
    {
      std::lock_guard<std::mutex> plock(parent.state_->mu);
      state->deadline = parent.state_->deadline;
    }
  }
  std::weak_ptr<State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->End(ErrCanceled());
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& state = ctx.state_;
  bool expired = false;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // A deadline no earlier than the inherited one needs no timer, since the parent's end arrives
    // first. With a parent due in 50ms and a child asking for 1h, the child keeps the 50ms.
    if (!state->deadline || deadline < *state->deadline) {
      state->deadline = deadline;
      if (Clock::now() >= deadline) {
        expired = true;
      } else if (!state->err) {
        state->timer_id = DeadlineTimer::Get().Add(deadline, state);
      }
    }
  }
  // Called after the lock is released, because End takes the same mutex.
  if (expired) state->End(ErrDeadlineExceeded());
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Never ends.
    std::mutex mu;
    std::unique_lock<std::mutex> lock(mu);
    std::condition_variable cv;
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  // The predicate covers spurious wakeups and a context that ended before the wait.
  state_->cv.wait(lock, [this] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return static_cast<bool>(state_->err); });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // End sets err under this lock, so a function is either stored in time for End to find it or
    // run below by the caller.
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks[id] = std::move(fn);
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id);
  // A callback that removes itself must not wait for its own return. Another thread waits only
  // while this very id is running, not for other callbacks.
  if (state_->running_thread != std::this_thread::get_id()) {
    state_->callback_done.wait(lock, [&] { return state_->running_callback != id; });
  }
}

Error SleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace platform
