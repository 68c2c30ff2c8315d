/*
 * Writes chat-completions reply JSON and implements a guard and two tools whose behaviour a test
 * controls. The guard logs each question before answering it, so asked() also shows calls that
 * were refused or failed. BlockingTool pairs Execute on one thread with WaitStarted on another
 * through a mutex-guarded flag, so a test can cancel the context knowing the call has begun.
 */
#include "internal/agent/agent_testing.h"

#include "platform/json.h"

namespace agent {
namespace fakes {

std::string ReplyBody(std::string_view text, const std::vector<FakeCall>& calls,
                      const FakeUsage& usage) {
  platform::JsonWriter w;
  w.BeginObject().Key("choices").BeginArray().BeginObject();
  w.Key("index").Int(0);
  w.Key("message").BeginObject().Key("role").String("assistant").Key("content");
  if (text.empty()) {
    w.Null();
  } else {
    w.String(text);
  }
  if (!calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const FakeCall& c : calls) {
      w.BeginObject().Key("id").String(c.id).Key("type").String("function");
      w.Key("function").BeginObject().Key("name").String(c.name);
      w.Key("arguments").String(c.arguments).EndObject().EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  // Depends on calls alone: a reply with both text and calls still finishes with "tool_calls".
  w.Key("finish_reason").String(calls.empty() ? "stop" : "tool_calls");
  w.EndObject().EndArray();
  w.Key("usage").BeginObject();
  w.Key("prompt_tokens").Int(usage.prompt_tokens);
  w.Key("completion_tokens").Int(usage.completion_tokens);
  // Zero or less leaves the whole nested object out, so a default FakeUsage writes just the two
  // token counts.
  if (usage.cached_tokens > 0) {
    w.Key("prompt_tokens_details").BeginObject().Key("cached_tokens").Int(usage.cached_tokens);
    w.EndObject();
  }
  if (usage.web_searches > 0) {
    w.Key("server_tool_use").BeginObject().Key("web_search_requests").Int(usage.web_searches);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

platform::Result<std::string> ScriptedGuard::Permit(const platform::Context& ctx,
                                                    std::string_view tool,
                                                    std::string_view arguments, bool read_only,
                                                    const audit::Transcript* transcript) {
  Asked a{std::string(tool), std::string(arguments), read_only, {}};
  if (transcript != nullptr) a.turns = transcript->Turns();
  {
    // The lock covers the log alone. decide_ runs after its release, so it may block or call
    // asked() without deadlocking on mu_.
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(a);
  }
  // An empty text allows the call; invoking an empty std::function would throw instead.
  if (!decide_) return std::string();
  return decide_(a);
}

std::vector<ScriptedGuard::Asked> ScriptedGuard::asked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return asked_;
}

tools::Definition BlockingTool::GetDefinition() const {
  tools::Definition d;
  d.name = "wait";
  d.description = "Waits until the turn is cancelled.";
  d.parameters = R"({"type":"object","properties":{}})";
  d.read_only = true;
  return d;
}

platform::Result<tools::Result> BlockingTool::Execute(const platform::Context& ctx,
                                                      std::string_view arguments) {
  {
    // Set under mu_ so the change cannot fall between WaitStarted's check and its sleep, which
    // would lose the wakeup.
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
  }
  cv_.notify_all();
  ctx.Wait();
  return ctx.Err();
}

void BlockingTool::WaitStarted() {
  std::unique_lock<std::mutex> lock(mu_);
  // started_ is never reset, so this returns at once after the first call.
  cv_.wait(lock, [this] { return started_; });
}

tools::Definition SilentTool::GetDefinition() const {
  tools::Definition d;
  d.name = "silent";
  d.description = "Answers without any text.";
  d.parameters = R"({"type":"object","properties":{}})";
  d.read_only = true;
  return d;
}

platform::Result<tools::Result> SilentTool::Execute(const platform::Context& ctx,
                                                    std::string_view arguments) {
  return tools::Result{};
}

}  // namespace fakes
}  // namespace agent
