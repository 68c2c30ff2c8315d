/*
 * Passes a turn's reports, outcome and answers between threads under one mutex. Reporters append
 * and notify; the stream moves entries out and notifies back, because reporters may be waiting for
 * room on the same condition variable. Since waiters with different conditions share it, each
 * wake-up is notify_all: notify_one could pick a waiter that has nothing to do. The sseSink
 * methods encode each report as JSON and hand it to Report, so a full queue slows the runner down.
 */
#include "desktop/internal/api/turn.h"

#include <cmath>
#include <utility>

#include "platform/json.h"

namespace api {

// The parameters hide the members of the same name, so each std::move takes from the parameter.
Turn::Turn(std::string id, std::string workspace, std::string session_id, platform::Context context,
           platform::CancelFunc cancel)
    : id(std::move(id)),
      workspace(std::move(workspace)),
      session_id(std::move(session_id)),
      steering(std::make_shared<agent::SteeringQueue>()),
      context(std::move(context)),
      cancel(std::move(cancel)) {}

Turn::WakeOnDone::WakeOnDone(Turn* turn, const platform::Context& ctx) : ctx_(ctx) {
  // Taking the lock orders the wake-up after a waiter's check of Done().
  id_ = ctx_.OnDone([turn] {
    std::lock_guard<std::mutex> lock(turn->mu_);
    turn->cv_.notify_all();
  });
}

// The callback holds a bare Turn pointer, so it has to be removed while the turn still exists.
Turn::WakeOnDone::~WakeOnDone() { ctx_.RemoveCallback(id_); }

void Turn::Report(TurnEvent event) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested once more when the time is up; false means that the queue is still
  // full, and the event is dropped.
  if (!cv_.wait_for(lock, kReportWait, [&] { return events_.size() < kTurnEventCapacity; })) {
    return;
  }
  events_.push_back(std::move(event));
  cv_.notify_all();
}

bool Turn::ReportQuestion(const platform::Context& ctx, TurnEvent event) {
  // Both are declared before the lock, so they are destroyed after it is released; their callbacks
  // take the same mutex.
  WakeOnDone wake_ctx(this, ctx);
  WakeOnDone wake_turn(this, context);
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock,
           [&] { return events_.size() < kTurnEventCapacity || ctx.Done() || context.Done(); });
  // Checked even when there is room: a question for an ended turn must not be queued.
  if (ctx.Done() || context.Done()) return false;
  events_.push_back(std::move(event));
  cv_.notify_all();
  return true;
}

void Turn::Finish(platform::Result<TurnResult> outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first outcome stays; a later call changes nothing.
  if (!outcome_) outcome_ = std::move(outcome);
  cv_.notify_all();
}

Turn::Next Turn::Wait(TurnEvent* event, std::optional<platform::Result<TurnResult>>* outcome) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return context.Done() || !events_.empty() || outcome_.has_value(); });
  if (context.Done()) return Next::kCancelled;
  // The outcome before events: a task that keeps reporting must not hold
  // the stream open; what is still queued then is drained.
  if (outcome_.has_value()) {
    *outcome = std::move(outcome_);
    // Moving from an optional leaves it engaged, so without the reset the next Wait would report a
    // moved-from outcome.
    outcome_.reset();
    return Next::kOutcome;
  }
  *event = std::move(events_.front());
  events_.pop_front();
  cv_.notify_all();  // room for a waiting report
  return Next::kEvent;
}

// Looks at neither the context nor the outcome, so the queue can still be emptied after Wait has
// handed the outcome over.
std::optional<TurnEvent> Turn::NextEvent(platform::Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return std::nullopt;
  TurnEvent event = std::move(events_.front());
  events_.pop_front();
  cv_.notify_all();
  return event;
}

int64_t Turn::BeginQuestion() {
  std::lock_guard<std::mutex> lock(mu_);
  pending_ = true;
  // Numbers start at 1, so an ApprovalAnswer left at its default 0 matches no question.
  return ++question_;
}

void Turn::EndQuestion(int64_t question) {
  std::lock_guard<std::mutex> lock(mu_);
  // A late end must not clear a newer question: after questions 1 and 2 have begun, EndQuestion(1)
  // leaves 2 pending.
  if (question_ == question) pending_ = false;
}

std::optional<int64_t> Turn::WaitingQuestion() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_) return std::nullopt;
  return question_;
}

bool Turn::PutAnswer(ApprovalAnswer answer, platform::Clock::duration wait) {
  std::unique_lock<std::mutex> lock(mu_);
  // The question number is not checked here; WaitAnswer sorts out answers that come too late.
  if (!cv_.wait_for(lock, wait, [&] { return !answer_.has_value(); })) return false;
  answer_ = answer;
  cv_.notify_all();
  return true;
}

platform::Result<ApprovalAnswer> Turn::WaitAnswer(const platform::Context& ctx, int64_t question) {
  WakeOnDone wake_ctx(this, ctx);
  WakeOnDone wake_turn(this, context);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The slot is looked at before the contexts, so a matching answer already there wins over a
    // cancellation. With question 3 waiting, an answer to 2 is taken out, room is announced and
    // the loop goes on.
    if (answer_.has_value()) {
      ApprovalAnswer answer = *answer_;
      answer_.reset();
      cv_.notify_all();  // room for the next answer
      if (answer.question == question) return answer;
      continue;  // meant for a question that is over
    }
    if (ctx.Done()) return ctx.Err();
    if (context.Done()) return context.Err();
    // Needs no predicate: the loop checks everything again after each wake-up, spurious ones
    // included.
    cv_.wait(lock);
  }
}

std::optional<std::string> EncodeTurnResult(const TurnResult& result) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(result.cache_hit)) return std::nullopt;
  platform::JsonWriter json;
  WriteJson(json, result);
  return json.Take();
}

namespace {

// The writer escapes line breaks, so the data stays on the single "data:" line of its frame.
std::string TextData(std::string_view text) {
  platform::JsonWriter json;
  json.BeginObject().Key("text").String(text).EndObject();
  return json.Take();
}

std::string_view DiffKindName(diff::Kind kind) {
  switch (kind) {
    case diff::kKindAdd:
      return "add";
    case diff::kKindDel:
      return "del";
    case diff::kKindGap:
      return "gap";
    default:
      return "same";
  }
}

}  // namespace

void sseSink::Delta(std::string_view text) { turn_->Report({"delta", TextData(text)}); }

void sseSink::Reasoning(std::string_view text) { turn_->Report({"reasoning", TextData(text)}); }

void sseSink::Steered(std::string_view text) { turn_->Report({"steered", TextData(text)}); }

void sseSink::Step(int step, int limit) {
  platform::JsonWriter json;
  json.BeginObject().Key("step").Int(step).Key("limit").Int(limit).EndObject();
  turn_->Report({"step", json.Take()});
}

void sseSink::Tool(std::string_view name, std::string_view arguments) {
  platform::JsonWriter json;
  json.BeginObject().Key("name").String(name).Key("arguments").String(arguments).EndObject();
  turn_->Report({"tool", json.Take()});
}

void sseSink::Retrying(int attempt) {
  platform::JsonWriter json;
  json.BeginObject().Key("attempt").Int(attempt).EndObject();
  turn_->Report({"retry", json.Take()});
}

void sseSink::ToolStarted(std::string_view call_id, std::string_view name,
                          std::string_view arguments) {
  platform::JsonWriter json;
  json.BeginObject().Key("callId").String(call_id).Key("name").String(name);
  json.Key("arguments").String(arguments).EndObject();
  turn_->Report({"toolStart", json.Take()});
}

// Shares the event name "tool" with Tool above; "callId" and "error" tell the two apart.
void sseSink::ToolFinished(std::string_view call_id, std::string_view name,
                           std::string_view arguments, bool is_error,
                           std::string_view error_output) {
  platform::JsonWriter json;
  json.BeginObject().Key("name").String(name).Key("arguments").String(arguments);
  json.Key("callId").String(call_id).Key("error").Bool(is_error);
  // An empty output is left out even when the call failed.
  if (!error_output.empty()) json.Key("output").String(error_output);
  json.EndObject();
  turn_->Report({"tool", json.Take()});
}

void sseSink::Diff(std::string_view target, int added, int removed,
                   const std::vector<diff::Line>& lines) {
  platform::JsonWriter json;
  json.BeginObject();
  json.Key("target").String(target).Key("added").Int(added).Key("removed").Int(removed);
  json.Key("lines");
  if (lines.empty()) {
    // A diff without lines sends null, not an empty array.
    json.Null();
  } else {
    json.BeginArray();
    for (const diff::Line& line : lines) {
      json.BeginObject().Key("kind").String(DiffKindName(line.kind));
      json.Key("text").String(line.text).EndObject();
    }
    json.EndArray();
  }
  json.EndObject();
  turn_->Report({"diff", json.Take()});
}

}  // namespace api
