// Test helpers for code that runs agents: gateway reply bodies, scripted
// guards and small tools with behaviour that real tools cannot be made to
// show on demand (blocking until cancelled, answering without text).
#ifndef VARNOC_INTERNAL_AGENT_AGENT_TESTING_H_
#define VARNOC_INTERNAL_AGENT_AGENT_TESTING_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/guard.h"
#include "internal/audit/transcript.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/result.h"

namespace agent {
namespace fakes {

// One tool call of a scripted reply.
struct FakeCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Token counts of a scripted reply, written as the gateway's "usage" object
// ("prompt_tokens", "completion_tokens", "prompt_tokens_details.cached_tokens",
// "server_tool_use.web_search_requests").
struct FakeUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t web_searches = 0;
};

// A whole chat-completions reply with the text (null content when empty)
// and the tool calls in order.
std::string ReplyBody(std::string_view text, const std::vector<FakeCall>& calls = {},
                      const FakeUsage& usage = {});

// A guard that answers from a function and remembers every question.
class ScriptedGuard : public Guard {
 public:
  struct Asked {
    std::string tool;
    std::string arguments;
    bool read_only = false;
    std::vector<audit::Turn> turns;  // the transcript at the time of the call
  };
  using Decide = std::function<platform::Result<std::string>(const Asked&)>;

  explicit ScriptedGuard(Decide decide) : decide_(std::move(decide)) {}

  platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                       std::string_view arguments, bool read_only,
                                       const audit::Transcript* transcript) override;

  std::vector<Asked> asked() const;

 private:
  Decide decide_;
  mutable std::mutex mu_;
  std::vector<Asked> asked_;
};

// "wait": signals that it started, then blocks until the context ends and
// returns the context's error.
class BlockingTool : public tools::Tool {
 public:
  tools::Definition GetDefinition() const override;
  platform::Result<tools::Result> Execute(const platform::Context& ctx,
                                          std::string_view arguments) override;
  // Blocks until a call has started.
  void WaitStarted();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
};

// "silent": a result with no text block at all.
class SilentTool : public tools::Tool {
 public:
  tools::Definition GetDefinition() const override;
  platform::Result<tools::Result> Execute(const platform::Context& ctx,
                                          std::string_view arguments) override;
};

}  // namespace fakes
}  // namespace agent

#endif  // VARNOC_INTERNAL_AGENT_AGENT_TESTING_H_
