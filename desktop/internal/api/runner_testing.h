// Fakes of the turn runner and of a turn's sink, for tests of the local API
// and of the programs built on it.
//
//   api::ScriptedRunner runner;
//   runner.SetScript(api::ScriptedRunner::WaitForCancellation());
//   ... start a turn through the handler, leave the stream ...
//   EXPECT_TRUE(runner.WaitReturned(1, std::chrono::seconds(10)));
//
// Both are safe for concurrent use.
#ifndef VARNOC_DESKTOP_INTERNAL_API_RUNNER_TESTING_H_
#define VARNOC_DESKTOP_INTERNAL_API_RUNNER_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/internal/api/types.h"

namespace api {

class ScriptedRunner : public Runner {
 public:
  using Script = std::function<platform::Result<TurnResult>(
      const platform::Context& ctx, const TurnRequest& request, Sink& sink)>;

  // Answers {"text":"done"} at once until a script is set.
  ScriptedRunner();

  void SetScript(Script script);
  void SetModels(platform::Result<std::vector<Model>> models);

  platform::Result<std::vector<Model>> Models(const platform::Context& ctx) override;
  platform::Result<TurnResult> Run(const platform::Context& ctx, const TurnRequest& request,
                                   std::shared_ptr<Sink> sink) override;

  // The requests Run was called with, in order.
  std::vector<TurnRequest> requests() const;
  // The sinks Run was given, in order; the runner keeps them alive, so a
  // script may go on reporting after it returned.
  std::vector<std::shared_ptr<Sink>> sinks() const;
  // Waits until Run has been entered (returned) `n` times in all.
  bool WaitStarted(int n, std::chrono::milliseconds timeout) const;
  bool WaitReturned(int n, std::chrono::milliseconds timeout) const;

  // A script that answers `result`.
  static Script Reply(TurnResult result);
  // A script that reports the given deltas, then answers with their text.
  static Script Deltas(std::vector<std::string> deltas);
  // A script that waits until its context ends and fails with its error.
  static Script WaitForCancellation();
  // The scripted turn: step 0 with the limit 10, then each delta in turn;
  // after every delta but the last it waits for a direction on the request's
  // steering queue and reports it as steered (as a turn records one at a
  // boundary), so a test proves each frame reached it before the turn goes
  // on. Answers with the deltas' text and one step per delta; fails with the
  // context's error when it ends first, and at once without a queue.
  static Script SteppedDeltas(std::vector<std::string> deltas);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  platform::Result<std::vector<Model>> models_;
  std::vector<TurnRequest> requests_;
  std::vector<std::shared_ptr<Sink>> sinks_;
  int started_ = 0;
  int returned_ = 0;
};

// Records every report as one line: "delta <text>", "reasoning <text>",
// "step <step> <limit>", "tool <name> <arguments>", "diff <target> +<added>
// -<removed> <n> lines", "steered <text>", "approval <tool>".
class RecordingSink : public Sink, public SteeringSink {
 public:
  using Answer = std::function<platform::Result<permission::PromptAnswer>(
      const platform::Context& ctx, const permission::Request& request)>;

  // Denies every question until an answer is set.
  RecordingSink();
  void SetAnswer(Answer answer);

  platform::Result<permission::PromptAnswer> Approval(const platform::Context& ctx,
                                                      const permission::Request& request) override;
  void Delta(std::string_view text) override;
  void Diff(std::string_view target, int added, int removed,
            const std::vector<diff::Line>& lines) override;
  void Reasoning(std::string_view text) override;
  void Step(int step, int limit) override;
  void Tool(std::string_view name, std::string_view arguments) override;
  void Steered(std::string_view text) override;

  std::vector<std::string> lines() const;

 private:
  void Record(std::string line);

  mutable std::mutex mu_;
  Answer answer_;
  std::vector<std::string> lines_;
};

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_RUNNER_TESTING_H_
