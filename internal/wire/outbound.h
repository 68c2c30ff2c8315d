// The chat-completions records a request is sent as, and their making from a
// Request.
//
// Messages() pairs tool calls with their results by call id: a call without a
// recorded result and a result without its call are not sent, so every
// request is well paired even after a turn that ended between a tool-calling
// reply and its results.
#ifndef VARNOC_INTERNAL_WIRE_OUTBOUND_H_
#define VARNOC_INTERNAL_WIRE_OUTBOUND_H_

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "internal/session/message.h"
#include "internal/wire/request.h"
#include "internal/wire/tool_schema.h"
#include "platform/json.h"

namespace wire {

struct OutboundFunction {
  // The tool's name.
  std::string name;
  // The arguments' JSON, sent as a string.
  std::string arguments;

  bool operator==(const OutboundFunction&) const = default;
};

struct OutboundCall {
  std::string id;
  std::string type = "function";
  OutboundFunction function;

  bool operator==(const OutboundCall&) const = default;
};

// The "content" of a message as sent: null, a string, or blocks in their
// session JSON form.
using OutboundContent = std::variant<std::nullptr_t, std::string, std::vector<session::Block>>;

// One chat-completions message as sent.
struct Outbound {
  std::string role;
  OutboundContent content = nullptr;
  std::vector<OutboundCall> tool_calls;
  std::string tool_call_id;

  bool operator==(const Outbound&) const = default;
};

struct OutboundToolFunc {
  std::string name;
  std::string description;
  // Raw JSON.
  std::string parameters;

  bool operator==(const OutboundToolFunc&) const = default;
};

struct OutboundTool {
  std::string type = "function";
  OutboundToolFunc function;

  bool operator==(const OutboundTool&) const = default;
};

// The system prompt (role "system", string content, when not empty) followed
// by the request's messages, each encoded for the gateway, with unanswered
// tool calls and orphan tool results removed.
//
// A message holding a tool result and no tool call goes out as role "tool"
// with the result's text; a message without tool calls keeps its role, with
// string content when it is a single text block and its block list otherwise;
// a message with tool calls carries its texts joined by "\n" (null when it has
// none) and its calls. A reply whose calls all lack results is dropped when it
// has no text, and sent without "tool_calls" otherwise.
std::vector<Outbound> Messages(const Request& request);

// One declaration per schema, in the given order. The deferred-loading flag
// is not sent.
std::vector<OutboundTool> ToolDeclarations(const std::vector<ToolSchema>& schemas);

// JSON: {"role", "content" (always written), "tool_calls" (left out when
// empty), "tool_call_id" (left out when empty)}; a call is {"id", "type",
// "function": {"name", "arguments"}}.
void WriteOutbound(platform::JsonWriter& w, const Outbound& message);
// JSON: {"type", "function": {"name", "description", "parameters"}}.
void WriteOutboundTool(platform::JsonWriter& w, const OutboundTool& tool);

// The compact JSON forms of the two records.
std::string EncodeOutbound(const Outbound& message);
std::string EncodeOutboundTool(const OutboundTool& tool);

}  // namespace wire

#endif  // VARNOC_INTERNAL_WIRE_OUTBOUND_H_
