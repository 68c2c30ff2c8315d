// Turn: the live record of one interactive turn, and sseSink, the sink its
// runner reports through.
//
// A turn is shared by three kinds of task: the stream route that started it
// (the only reader of its events and its outcome), the turn's task running
// Runner::Run (and, within team work, the tasks of its agents) reporting
// through the sink, and request tasks that steer, interrupt or answer it.
// Each holds a std::shared_ptr: after "interrupted" the turn's task goes on
// reporting into a record that nobody reads any more, until Run returns.
//
// One lock and one condition variable guard the event queue, the outcome,
// the waiting question and the answer slot. Nothing waits while holding the
// lock except on the condition variable; the cancellation of a context wakes
// it through a Context::OnDone callback.
//
// Queues:
//   events   64 entries. A report waits at most 2 seconds for room and is
//            dropped when none frees up; an approval question waits for
//            room until its context or the turn ends, since a dropped
//            question would leave the turn waiting for an answer that the
//            page never asks for.
//   answer   one entry. Every question gets a number; an answer carries the
//            number of the question it was meant for, and a waiting
//            question takes only its own and throws away any other.
#ifndef VARNOC_DESKTOP_INTERNAL_API_TURN_H_
#define VARNOC_DESKTOP_INTERNAL_API_TURN_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/api/types.h"
#include "internal/agent/steering.h"
#include "platform/context.h"
#include "platform/result.h"

namespace api {

inline constexpr size_t kTurnEventCapacity = 64;
inline constexpr std::chrono::seconds kReportWait{2};
inline constexpr std::chrono::seconds kAnswerWait{5};

// One queued report: the stream's event name and its data as compact JSON.
struct TurnEvent {
  std::string name;
  std::string data;
};

// The user's answer on its way to the waiting question.
struct ApprovalAnswer {
  bool approved = false;
  bool always = false;
  int64_t question = 0;  // the number of the question it answers
};

struct Turn {
  Turn(std::string id, std::string workspace, std::string session_id, platform::Context context,
       platform::CancelFunc cancel);
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  const std::string id;          // "turn-<n>"
  const std::string workspace;   // the request's folder, as sent
  const std::string session_id;  // the request's session id, after defaulting
  const std::shared_ptr<agent::SteeringQueue> steering;
  const platform::Context context;  // the turn's; ends with the request
  const platform::CancelFunc cancel;

  // The reporting side.

  // Queues an event, waiting at most kReportWait for room; drops it
  // otherwise.
  void Report(TurnEvent event);
  // Queues an approval question, waiting for room until `ctx` or the turn's
  // context ends. False when it ended first and nothing was queued.
  bool ReportQuestion(const platform::Context& ctx, TurnEvent event);
  // Sets the outcome of Run (once).
  void Finish(platform::Result<TurnResult> outcome);

  // The stream's side.

  // Wakes the turn's waits when `ctx` ends, for as long as it lives; the
  // stream holds one on the turn's context while it waits. Made and
  // destroyed without holding the turn's lock.
  class WakeOnDone {
   public:
    WakeOnDone(Turn* turn, const platform::Context& ctx);
    ~WakeOnDone();
    WakeOnDone(const WakeOnDone&) = delete;
    WakeOnDone& operator=(const WakeOnDone&) = delete;

   private:
    platform::Context ctx_;
    uint64_t id_;
  };

  enum class Next { kCancelled, kEvent, kOutcome };
  // Waits for the turn's cancellation, the outcome or an event, taking them
  // in that order when several are ready. Needs a WakeOnDone on the turn's
  // context.
  Next Wait(TurnEvent* event, std::optional<platform::Result<TurnResult>>* outcome);
  // The next queued event, waiting up to `timeout` for one.
  std::optional<TurnEvent> NextEvent(platform::Clock::duration timeout);

  // Questions and answers.

  // Marks the turn as waiting and gives the new question's number.
  int64_t BeginQuestion();
  // The turn no longer waits on question `question`.
  void EndQuestion(int64_t question);
  // The number of the question the turn waits on, or nothing.
  std::optional<int64_t> WaitingQuestion();
  // Puts an answer into the slot, waiting at most `wait` for room. False
  // when there was none.
  bool PutAnswer(ApprovalAnswer answer, platform::Clock::duration wait);
  // Waits for the answer to question `question` or the end of `ctx` or the
  // turn's context (whose error it then gives). Answers to other questions
  // are thrown away.
  platform::Result<ApprovalAnswer> WaitAnswer(const platform::Context& ctx, int64_t question);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TurnEvent> events_;                         // guarded by mu_
  std::optional<platform::Result<TurnResult>> outcome_;  // guarded by mu_
  bool pending_ = false;                                 // guarded by mu_
  int64_t question_ = 0;                                 // guarded by mu_
  std::optional<ApprovalAnswer> answer_;                 // guarded by mu_
};

// The "done" data of a result; nothing when it cannot be encoded (a cache
// hit rate that is not a finite number).
std::optional<std::string> EncodeTurnResult(const TurnResult& result);

// The sink of an interactive turn: every report becomes one event of the
// turn's stream. Besides the Sink's reports it sends "retry" {"attempt"}
// when a model call starts again, "toolStart" {"callId", "name",
// "arguments"} before a call runs, and "tool" with "callId" and "error"
// after it.
class sseSink : public Sink, public SteeringSink, public ProgressSink {
 public:
  explicit sseSink(std::shared_ptr<Turn> turn) : turn_(std::move(turn)) {}

  // Puts the question to the page as an "approval" event and waits, with no
  // time limit, for the answer or the end of `ctx` or the turn. A
  // one-time-only question never grants "always".
  platform::Result<permission::PromptAnswer> Approval(const platform::Context& ctx,
                                                      const permission::Request& request) override;
  void Delta(std::string_view text) override;
  void Diff(std::string_view target, int added, int removed,
            const std::vector<diff::Line>& lines) override;
  void Reasoning(std::string_view text) override;
  void Step(int step, int limit) override;
  void Tool(std::string_view name, std::string_view arguments) override;
  void Steered(std::string_view text) override;
  void Retrying(int attempt) override;
  void ToolStarted(std::string_view call_id, std::string_view name,
                   std::string_view arguments) override;
  void ToolFinished(std::string_view call_id, std::string_view name, std::string_view arguments,
                    bool is_error, std::string_view error_output) override;

 private:
  std::shared_ptr<Turn> turn_;
};

// The "approval" event's data for a question of turn `turn_id`; a bash
// command longer than kMaxApprovalCommand code points is cut and marked.
inline constexpr size_t kMaxApprovalCommand = 32768;
std::string ApprovalEventData(std::string_view turn_id, const permission::Request& request);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_TURN_H_
