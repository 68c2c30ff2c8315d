// The conversation event log of one session.
//
// The log is append-only: events are never changed or removed. Three views
// grow from it:
//  - the events, in order; an event's Seq is its index;
//  - the surface: the sequence numbers ("nodes") of the events that make up
//    the conversation as the model sees it now, in conversation order (not
//    necessarily ascending). An event joins the end of the surface or stands
//    in for a run of nodes (a replacement);
//  - the projection: the Message of every event whose payload is one, by
//    Seq, whether or not the event is still on the surface.
//
// A log has no lock: one task owns it at a time. The observer runs
// synchronously inside Append on the caller's task.
#ifndef VARNOC_INTERNAL_SESSION_LOG_H_
#define VARNOC_INTERNAL_SESSION_LOG_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/session/event.h"
#include "internal/session/message.h"
#include "platform/error.h"
#include "platform/result.h"

namespace session {

// The fixed errors of Append. A failure's text is the fixed error's text,
// ": " and a detail; the error wraps the fixed one (test with Is()).
//   ErrSurfaceMarker  "session: surface marker does not match event type"
//   ErrNotOnSurface   "session: replacement references a node that is not on the surface"
//   ErrBadRange       "session: replacement range is invalid"
//   ErrSourceOrder    "session: sourceEventSeqs must reference earlier events"
//   ErrShadowsSystem  "session: a replacement may not cover the system node"
const platform::Error& ErrSurfaceMarker();
const platform::Error& ErrNotOnSurface();
const platform::Error& ErrBadRange();
const platform::Error& ErrSourceOrder();
const platform::Error& ErrShadowsSystem();

// Gives the current time in Unix milliseconds.
using Clock = std::function<int64_t()>;

class Log {
 public:
  // An empty log. An absent clock means the system clock.
  explicit Log(Clock clock = nullptr);

  // Appends an event. Checks, in this order, and changes nothing (reads no
  // clock, calls no observer) when one fails:
  //  1. a surface-eligible type needs an operation, any other type must have
  //     none (ErrSurfaceMarker);
  //  2. every source must be less than Len() (ErrSourceOrder, first offender);
  //  3. for kOpReplace: end < start (ErrBadRange); start not on the surface,
  //     then end not on the surface or before start (ErrNotOnSurface); a range
  //     starting at surface node 0 for a type other than "system/message"
  //     (ErrShadowsSystem).
  // The new event gets Seq = Len() and the clock's time; a Message payload is
  // projected; kOpAppend adds the event to the end of the surface, kOpReplace
  // puts it in place of the run and grows both generations by 1. The observer,
  // when set, sees the event before Append returns.
  platform::Result<Event> Append(std::string_view type, Payload payload,
                                 std::optional<SurfaceOp> op, std::vector<Seq> sources = {});
  // Append without handing back a copy of the event (a store rebuilding a
  // log from its file): the same checks, the same event, the same observer
  // call.
  platform::Status Replay(std::string type, Payload payload, std::optional<SurfaceOp> op,
                          std::vector<Seq> sources = {});
  // Replay with `time` as the event's time instead of a reading of the clock
  // (a store stamping every event of a file with the one time it loaded).
  platform::Status Replay(std::string type, Payload payload, std::optional<SurfaceOp> op,
                          std::vector<Seq> sources, int64_t time);

  // Replay of an event decoded straight into the log, which saves moving
  // it there (a store loading a file). `decode(Event*)` fills the new,
  // empty event's type, payload and surface, and answers false when it
  // cannot: the log is then as it was and the result false. Otherwise the
  // checks, the event (no sources, `time` its time) and the observer call
  // are Replay's, a failed check leaves the log as it was, and the result is
  // true. While `decode` runs, the event it fills is the last of Events().
  template <typename Decode>
  platform::Result<bool> ReplayDecoded(Decode&& decode, int64_t time) {
    Event* event = &events_.emplace_back();
    if (!decode(event)) {
      events_.pop_back();
      return false;
    }
    platform::Status s = SettleLast(time);
    if (!s.ok()) return s.error();
    return true;
  }

  // Makes room for `events` events in all, so that a log rebuilt from a file
  // of known size grows without moving its events again and again.
  void Reserve(size_t events) { events_.reserve(events); }

  // The number of events, which is also the Seq the next event gets.
  int64_t Len() const { return static_cast<int64_t>(events_.size()); }
  // The events in order (a view, valid until the next Append).
  const std::vector<Event>& Events() const { return events_; }
  // The surface's sequence numbers in conversation order (a view).
  const std::vector<Seq>& SurfaceNodes() const { return surface_; }

  // The projected message of an event, also when it has been replaced on the
  // surface; nullopt when the event carries no message or does not exist.
  std::optional<Message> MessageAt(Seq seq) const;
  // The projected message of every surface node in order; nodes without one
  // are skipped.
  std::vector<Message> DeriveMessages() const;
  // The message of surface node 0 when it has role "system".
  std::optional<Message> SystemHead() const;

  // Both grow by exactly 1 with every replacement, never otherwise.
  int64_t ReplaceGeneration() const { return replace_generation_; }
  int64_t ContentGeneration() const { return content_generation_; }

  // Sets the single observer (replacing any earlier one); null removes it.
  void SetObserver(std::function<void(const Event&)> observer);

 private:
  // Both Replays: `time` is read from the clock when absent.
  platform::Status Add(std::string&& type, Payload&& payload, std::optional<SurfaceOp> op,
                       std::vector<Seq>&& sources, std::optional<int64_t> time);
  // The checks of Add for an event of `type` with `op` and `sources` that
  // would get Seq `next`.
  platform::Status Check(std::string_view type, const std::optional<SurfaceOp>& op,
                         const std::vector<Seq>& sources, Seq next) const;
  // The surface and generations after the checked event `next` joins.
  void Apply(const std::optional<SurfaceOp>& op, Seq next);
  // Tells the observer of the last event.
  void Notify();
  // Checks the last event, which ReplayDecoded built, and completes it with
  // its Seq and `time`, or removes it when a check fails.
  platform::Status SettleLast(int64_t time);
  // The Message payload of event `seq`, or null.
  const Message* Projected(Seq seq) const;

  std::function<void(const Event&)> observer_;
  std::vector<Event> events_;
  Clock clock_;
  std::vector<Seq> surface_;
  // The projection is the Message payloads of events_: events never change.
  int64_t replace_generation_ = 0;
  int64_t content_generation_ = 0;
};

}  // namespace session

#endif  // VARNOC_INTERNAL_SESSION_LOG_H_
