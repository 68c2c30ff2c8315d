/*
 * Builds content blocks in which only the fields of their type are set, and picks a message's tool
 * calls out as copies that do not depend on the message.
 */
#include "internal/session/message.h"

#include <utility>

namespace session {

std::vector<Block> Message::ToolCalls() const {
  std::vector<Block> calls;
  for (const Block& b : content) {
    if (b.type == kBlockToolCall) calls.push_back(b);
  }
  return calls;
}

Block Text(std::string text) {
  Block b;
  b.type = kBlockText;
  b.text = std::move(text);
  return b;
}

Block ToolCall(std::string call_id, std::string name, std::string arguments) {
  Block b;
  b.type = kBlockToolCall;
  b.call_id = std::move(call_id);
  b.name = std::move(name);
  // Arguments are raw JSON, and an empty string is not valid JSON, so a call without arguments
  // gets an empty object.
  b.arguments = arguments.empty() ? "{}" : std::move(arguments);
  return b;
}

Block ToolResult(std::string call_id, std::string text, bool is_error) {
  Block b;
  b.type = kBlockToolResult;
  b.call_id = std::move(call_id);
  b.text = std::move(text);
  b.is_error = is_error;
  return b;
}

}  // namespace session
