// Cancellation and deadlines.
//
// A Context is a shared handle on a cancellation state. It ends when its
// cancel function is called, when its deadline passes, or when its parent
// ends; once ended it stays ended and Err() tells why. Contexts are safe to
// use from any number of threads.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, std::chrono::seconds(300));
//   ... pass ctx down; call cancel() when done to release resources ...
//
// A context may also carry the approval mark of one tool call. The agent
// loop gives every tool call a context of its own with WithCallApproval()
// and hands that same context to the guards and then to the tool. A guard
// that put the call to a person and got a yes calls MarkPersonApproved();
// a tool that runs commands reads PersonApproved() to choose between running
// the command as the person approved it and running it confined. Contexts
// derived with WithCancel, WithDeadline or WithTimeout carry no mark, so
// whatever starts from them counts as not approved by a person.
#ifndef VARNOC_PLATFORM_CONTEXT_H_
#define VARNOC_PLATFORM_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// The fixed error of a cancelled context: "context canceled".
const Error& ErrCanceled();
// The fixed error of an expired context: "context deadline exceeded".
const Error& ErrDeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that never ends (the default).
  Context();
  static Context Background() { return Context(); }

  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or the parent's, if earlier).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // True once the context has ended.
  bool Done() const;
  // Empty while running; ErrCanceled() or ErrDeadlineExceeded() once ended
  // (identity, so callers can test it with Is()).
  Error Err() const;
  // The deadline, if any (the earliest of this context and its ancestors).
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;

  // Calls `fn` once when the context ends (at once, on this thread, when it
  // already has). Returns an id for RemoveCallback. `fn` runs on the thread
  // that ends the context and must not block.
  uint64_t OnDone(std::function<void()> fn) const;
  // Removes a callback that has not run yet. When the callback is running
  // on another thread, waits until it has returned.
  void RemoveCallback(uint64_t id) const;

  // A copy of this context (same cancellation) with a fresh approval mark,
  // not set.
  Context WithCallApproval() const;
  // Sets the mark; nothing when the context carries none. Safe from any
  // thread.
  void MarkPersonApproved() const;
  // True when the context carries a mark and it is set.
  bool PersonApproved() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;                 // null for Background
  std::shared_ptr<std::atomic<bool>> approval_;  // null: no mark
};

// Sleeps for `d` or until `ctx` ends; returns ctx.Err() when it ended first,
// otherwise the empty error.
Error SleepFor(const Context& ctx, Clock::duration d);

}  // namespace platform

#endif  // VARNOC_PLATFORM_CONTEXT_H_
