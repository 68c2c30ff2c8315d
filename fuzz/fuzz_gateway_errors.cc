// links: llm wire
// Feeds arbitrary gateway answers to the failure and usage readers and to
// the request encoding: none of them may crash, and their results keep their
// stated bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/llm/errors.h"
#include "internal/llm/usage.h"
#include "internal/wire/outbound.h"
#include "platform/json.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  int status = 400 + static_cast<uint8_t>(input[0]) % 200;
  std::string_view body = input.substr(1);

  platform::Error err = llm::ResponseError(llm::kServiceModelCalls, status, "", body);
  std::string_view prefix = "llm: Varnoc AI returned ";
  if (!platform::StartsWith(err.text(), prefix)) std::abort();
  // The detail is at most 512 code points after "<status>: ".
  if (platform::RuneCount(err.text()) > prefix.size() + 5 + 512) std::abort();
  if (const llm::ServiceError* se = llm::FindServiceError(err)) {
    if (status != 429 || !se->Resumable()) std::abort();
  }
  (void)llm::EventError(body);

  platform::Result<platform::Json> parsed = platform::ParseJson(body);
  if (parsed.ok()) {
    llm::Usage usage = llm::ParseUsage(*parsed);
    if (usage.uncached_input_tokens < 0 || usage.cache_read_tokens < 0 ||
        usage.cache_write_tokens < 0 || usage.output_tokens < 0 || usage.reasoning_tokens < 0 ||
        usage.web_searches < 0) {
      std::abort();
    }
    (void)usage.Add(usage).HitRate();
  }

  // Arbitrary bytes as texts, call ids and arguments of a conversation.
  wire::Request request;
  request.system = std::string(body.substr(0, body.size() / 2));
  session::Message reply{
      "assistant",
      {session::Text(std::string(body)),
       session::ToolCall(std::string(body.substr(0, 3)), "read", std::string(body))},
      ""};
  session::Message result{
      "tool", {session::ToolResult(std::string(body.substr(0, 3)), std::string(body), false)}, ""};
  request.messages = {reply, result};
  for (const wire::Outbound& m : wire::Messages(request)) {
    if (!platform::IsValidJson(wire::EncodeOutbound(m))) std::abort();
  }
  return 0;
}
