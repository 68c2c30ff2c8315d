#include "desktop/internal/api/runner_testing.h"

#include <fmt/format.h>

#include <utility>

namespace api {

namespace {

TurnResult Done() {
  TurnResult result;
  result.text = "done";
  return result;
}

}  // namespace

ScriptedRunner::ScriptedRunner() : script_(Reply(Done())), models_(std::vector<Model>{}) {}

void ScriptedRunner::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

void ScriptedRunner::SetModels(platform::Result<std::vector<Model>> models) {
  std::lock_guard<std::mutex> lock(mu_);
  models_ = std::move(models);
}

platform::Result<std::vector<Model>> ScriptedRunner::Models(const platform::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  return models_;
}

platform::Result<TurnResult> ScriptedRunner::Run(const platform::Context& ctx,
                                                 const TurnRequest& request,
                                                 std::shared_ptr<Sink> sink) {
  Script script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    sinks_.push_back(sink);
    ++started_;
    // The script is copied so that it can run without the lock. One that blocks, such as
    // WaitForCancellation, would otherwise stall requests(), SetScript and the waits; a later
    // SetScript affects only later runs.
    script = script_;
    cv_.notify_all();
  }
  // A script that throws has returned too.
  struct Returned {
    ScriptedRunner* runner;
    // The destructor counts the return, so it runs on a normal end and during unwinding alike. It
    // can take mu_ because the block above has already released it.
    ~Returned() {
      std::lock_guard<std::mutex> lock(runner->mu_);
      ++runner->returned_;
      runner->cv_.notify_all();
    }
  } returned{this};
  return script(ctx, request, *sink);
}

// Returns a copy, so a test can inspect it while other runs go on appending.
std::vector<TurnRequest> ScriptedRunner::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::shared_ptr<Sink>> ScriptedRunner::sinks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sinks_;
}

bool ScriptedRunner::WaitStarted(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The count is cumulative, so a wait for a number already reached returns true at once; false
  // means the timeout passed first.
  return cv_.wait_for(lock, timeout, [&] { return started_ >= n; });
}

bool ScriptedRunner::WaitReturned(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return returned_ >= n; });
}

ScriptedRunner::Script ScriptedRunner::Reply(TurnResult result) {
  // The result is captured by value, so one script can answer any number of runs.
  return [result](const platform::Context&, const TurnRequest&, Sink&) {
    return platform::Result<TurnResult>(result);
  };
}

ScriptedRunner::Script ScriptedRunner::Deltas(std::vector<std::string> deltas) {
  return [deltas](const platform::Context&, const TurnRequest&, Sink& sink) {
    TurnResult result;
    for (const std::string& delta : deltas) {
      sink.Delta(delta);
      result.text += delta;
    }
    result.steps = 1;
    return platform::Result<TurnResult>(result);
  };
}

ScriptedRunner::Script ScriptedRunner::WaitForCancellation() {
  return [](const platform::Context& ctx, const TurnRequest&, Sink&) {
    // Err is read only after Wait returns, when the context has ended and has an error to give.
    ctx.Wait();
    return platform::Result<TurnResult>(ctx.Err());
  };
}

ScriptedRunner::Script ScriptedRunner::SteppedDeltas(std::vector<std::string> deltas) {
  return [deltas](const platform::Context& ctx, const TurnRequest& request, Sink& sink) {
    if (request.steering == nullptr) {
      return platform::Result<TurnResult>(platform::Error::New("scripted turn: no steering queue"));
    }
    // A sink need not implement SteeringSink. Without it the directions are still drained and
    // release the wait, but are not reported.
    auto* steered = dynamic_cast<SteeringSink*>(&sink);
    TurnResult result;
    sink.Step(0, 10);
    for (size_t i = 0; i < deltas.size(); ++i) {
      // Steps count from 1 here: the deltas "a" and "b" give step 0 10, step 1 0, "a", a wait,
      // step 2 0, "b", and the answer "ab" with 2 steps.
      sink.Step(static_cast<int>(i) + 1, 0);
      sink.Delta(deltas[i]);
      result.text += deltas[i];
      ++result.steps;
      if (i + 1 == deltas.size()) break;
      std::vector<std::string> directions;
      // Polls every 5 ms. Directions that are drained together release a single wait, so a test
      // has to send one after each delta it sees.
      while ((directions = request.steering->Drain()).empty()) {
        if (platform::Error err = platform::SleepFor(ctx, std::chrono::milliseconds(5)); err) {
          return platform::Result<TurnResult>(err);
        }
      }
      for (const std::string& direction : directions) {
        if (steered != nullptr) steered->Steered(direction);
      }
    }
    // Reached only when all deltas are out; a run whose context ends during a wait returns above
    // and leaves the queue open.
    request.steering->Close();
    return platform::Result<TurnResult>(result);
  };
}

RecordingSink::RecordingSink()
    : answer_([](const platform::Context&, const permission::Request&) {
        return platform::Result<permission::PromptAnswer>(permission::PromptAnswer{});
      }) {}

void RecordingSink::SetAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

platform::Result<permission::PromptAnswer> RecordingSink::Approval(
    const platform::Context& ctx, const permission::Request& request) {
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back("approval " + request.tool);
    // Copied under the lock and called after it, so an answer may block or read lines() without a
    // deadlock.
    answer = answer_;
  }
  return answer(ctx, request);
}

void RecordingSink::Delta(std::string_view text) { Record(fmt::format("delta {}", text)); }

void RecordingSink::Diff(std::string_view target, int added, int removed,
                         const std::vector<diff::Line>& lines) {
  // Only the number of diff lines is kept: 2 added and 1 removed in a 5-line diff of a.txt gives
  // "diff a.txt +2 -1 5 lines".
  Record(fmt::format("diff {} +{} -{} {} lines", target, added, removed, lines.size()));
}

void RecordingSink::Reasoning(std::string_view text) { Record(fmt::format("reasoning {}", text)); }

void RecordingSink::Step(int step, int limit) { Record(fmt::format("step {} {}", step, limit)); }

void RecordingSink::Tool(std::string_view name, std::string_view arguments) {
  Record(fmt::format("tool {} {}", name, arguments));
}

void RecordingSink::Steered(std::string_view text) { Record(fmt::format("steered {}", text)); }

std::vector<std::string> RecordingSink::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

// The reports share this one append, so those from several threads fall into a single order.
// Approval appends for itself because it reads answer_ under the same lock.
void RecordingSink::Record(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
}

}  // namespace api
