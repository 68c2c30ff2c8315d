/*
 * Keeps the events in order together with the surface, a list of event numbers that DeriveMessages
 * turns into messages. Append and both Replay forms lead to Add, which checks the event, reads the
 * clock if no time was given, updates the surface, stores the event and then calls the observer.
 * SettleLast does the same for an event already at the back of the list. A replacement takes nodes
 * off the surface but leaves their events stored.
 */
#include "internal/session/log.h"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "platform/text.h"
#include "platform/time.h"

namespace session {

using platform::Error;
using platform::WithContext;

// These five error functions each build their value on the first call and return the same object
// afterwards; Check adds the details of the case through WithContext.
const Error& ErrSurfaceMarker() {
  static const Error e = Error::New("session: surface marker does not match event type");
  return e;
}

const Error& ErrNotOnSurface() {
  static const Error e =
      Error::New("session: replacement references a node that is not on the surface");
  return e;
}

const Error& ErrBadRange() {
  static const Error e = Error::New("session: replacement range is invalid");
  return e;
}

const Error& ErrSourceOrder() {
  static const Error e = Error::New("session: sourceEventSeqs must reference earlier events");
  return e;
}

const Error& ErrShadowsSystem() {
  static const Error e = Error::New("session: a replacement may not cover the system node");
  return e;
}

namespace {

// The position of `seq` on the surface, or -1.
ptrdiff_t Position(const std::vector<Seq>& surface, Seq seq) {
  // The result is an index into the surface, not an event number. The two differ once something is
  // replaced: on [0, 3, 2], event 2 is at position 2 and event 3 at position 1.
  for (size_t i = 0; i < surface.size(); ++i) {
    if (surface[i] == seq) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace

// An empty clock falls back to the system time, so clock_ can be called without a test.
Log::Log(Clock clock) : clock_(clock ? std::move(clock) : Clock(platform::NowUnixMillis)) {}

platform::Result<Event> Log::Append(std::string_view type, Payload payload,
                                    std::optional<SurfaceOp> op, std::vector<Seq> sources) {
  platform::Status s = Replay(std::string(type), std::move(payload), op, std::move(sources));
  if (!s.ok()) return s.error();
  return events_.back();
}

platform::Status Log::Replay(std::string type, Payload payload, std::optional<SurfaceOp> op,
                             std::vector<Seq> sources) {
  return Add(std::move(type), std::move(payload), op, std::move(sources), std::nullopt);
}

platform::Status Log::Replay(std::string type, Payload payload, std::optional<SurfaceOp> op,
                             std::vector<Seq> sources, int64_t time) {
  return Add(std::move(type), std::move(payload), op, std::move(sources), time);
}

platform::Status Log::Add(std::string&& type, Payload&& payload, std::optional<SurfaceOp> op,
                          std::vector<Seq>&& sources, std::optional<int64_t> time) {
  // The number is the current length, which keeps each event's number equal to its index.
  const Seq next = Len();
  // Runs before anything changes, so a refused event leaves the log as it was and its number free
  // for the next one.
  platform::Status s = Check(type, op, sources, next);
  if (!s.ok()) return s;
  // The clock is read only once every check has passed.
  if (!time) time = clock_();
  Apply(op, next);
  events_.push_back(Event{.seq = next,
                          .type = std::move(type),
                          .time = *time,
                          .payload = std::move(payload),
                          .surface = op,
                          .source_event_seqs = std::move(sources)});
  // Comes last, so an observer that reads the log finds the event and the surface already in
  // place.
  Notify();
  return platform::OkStatus();
}

// The event must already be at the back of events_, so the list may not be empty. Its number is
// Len() - 1 because it is counted already: the last of three events is 2.
platform::Status Log::SettleLast(int64_t time) {
  Event& event = events_.back();
  const Seq next = Len() - 1;
  event.source_event_seqs.clear();
  platform::Status s = Check(event.type, event.surface, event.source_event_seqs, next);
  if (!s.ok()) {
    // The event was stored before its check, so a refusal has to take it out again; the surface
    // has not been touched yet.
    events_.pop_back();
    return s;
  }
  Apply(event.surface, next);
  event.seq = next;
  event.time = time;
  Notify();
  return platform::OkStatus();
}

platform::Status Log::Check(std::string_view type, const std::optional<SurfaceOp>& op,
                            const std::vector<Seq>& sources, Seq next) const {
  const bool eligible = IsSurfaceEligible(type);
  if (eligible && !op) {
    return WithContext(ErrSurfaceMarker(),
                       fmt::format("{} is surface-eligible and requires a surface operation",
                                   platform::Quote(type)));
  }
  if (!eligible && op) {
    return WithContext(
        ErrSurfaceMarker(),
        fmt::format("{} is not surface-eligible and cannot carry one", platform::Quote(type)));
  }
  for (Seq source : sources) {
    // An event may not name itself or a later one: for event 3, source 2 passes and source 3 is
    // refused.
    if (source >= next) {
      return WithContext(ErrSourceOrder(), fmt::format("source {} is not before {}", source, next));
    }
  }
  if (op && op->kind == kOpReplace) {
    if (op->end < op->start) {
      return WithContext(ErrBadRange(),
                         fmt::format("start {} is after end {}", op->start, op->end));
    }
    const ptrdiff_t first = Position(surface_, op->start);
    if (first < 0) return WithContext(ErrNotOnSurface(), fmt::format("start {}", op->start));
    const ptrdiff_t last = Position(surface_, op->end);
    // Numbers in order do not prove positions in order: on [0, 3, 2], the range 2..3 passes the
    // test above but its end lies before its start.
    if (last < 0 || last < first) {
      return WithContext(ErrNotOnSurface(), fmt::format("end {}", op->end));
    }
    // A range that covers position 0 must start there, so testing `first` is enough. The position
    // is protected whatever it holds.
    if (first == 0 && type != kSystemMessage) {
      return WithContext(ErrShadowsSystem(),
                         fmt::format("{}..{} would shadow it", op->start, op->end));
    }
  }
  return platform::OkStatus();
}

// Tests nothing itself and relies on Check having passed for the same operation on the same
// surface.
void Log::Apply(const std::optional<SurfaceOp>& op, Seq next) {
  if (op && op->kind == kOpAppend) {
    surface_.push_back(next);
  } else if (op && op->kind == kOpReplace) {
    // Check found both ends on the surface, start first.
    const ptrdiff_t first = Position(surface_, op->start);
    const ptrdiff_t last = Position(surface_, op->end);
    std::vector<Seq> surface;
    // The range shrinks to one node: with [0, 1, 2, 3, 4] and event 5 replacing 1..3, 5 - 2 = 3
    // places are needed for [0, 5, 4].
    surface.reserve(surface_.size() - static_cast<size_t>(last - first));
    surface.insert(surface.end(), surface_.begin(), surface_.begin() + first);
    surface.push_back(next);
    surface.insert(surface.end(), surface_.begin() + last + 1, surface_.end());
    surface_ = std::move(surface);
    // Both counters move only on a replacement; an append leaves them alone.
    ++replace_generation_;
    ++content_generation_;
  }
}

void Log::Notify() {
  if (!observer_) return;
  // A copy, so that an observer may replace itself without ending its own call.
  // The observer gets its own copy too: it may append to this log.
  auto observer = observer_;
  Event seen = events_.back();
  observer(seen);
}

// Null means either a number outside the log or a payload that is not a Message. The pointer
// refers into events_, and the callers here copy from it at once.
const Message* Log::Projected(Seq seq) const {
  if (seq < 0 || seq >= Len()) return nullptr;
  return events_[static_cast<size_t>(seq)].payload.message();
}

std::optional<Message> Log::MessageAt(Seq seq) const {
  const Message* m = Projected(seq);
  if (m == nullptr) return std::nullopt;
  return *m;
}

std::vector<Message> Log::DeriveMessages() const {
  std::vector<Message> messages;
  messages.reserve(surface_.size());
  for (Seq node : surface_) {
    // Check does not look at payloads, so a node may hold no Message; it is skipped and the result
    // is shorter than the surface.
    if (const Message* m = Projected(node)) messages.push_back(*m);
  }
  return messages;
}

std::optional<Message> Log::SystemHead() const {
  if (surface_.empty()) return std::nullopt;
  // Only the first node counts; a system message further along is not the head.
  const Message* m = Projected(surface_.front());
  if (m == nullptr || m->role != kRoleSystem) return std::nullopt;
  return *m;
}

void Log::SetObserver(std::function<void(const Event&)> observer) {
  // There is one observer at a time, and setting an empty function turns the calls off.
  observer_ = std::move(observer);
}

}  // namespace session
