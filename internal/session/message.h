// Messages of a conversation: a role, content blocks and a source.
#ifndef VARNOC_INTERNAL_SESSION_MESSAGE_H_
#define VARNOC_INTERNAL_SESSION_MESSAGE_H_

#include <string>
#include <string_view>
#include <vector>

namespace session {

// Who speaks a message: one of the kRole* values.
using Role = std::string;

inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleDeveloper = "developer";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

// The block types.
inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockToolCall = "tool_call";
inline constexpr std::string_view kBlockToolResult = "tool_result";

// One content block of a message.
struct Block {
  std::string type;       // "text", "tool_call" or "tool_result"
  std::string text;       // the text of a "text" or "tool_result" block
  std::string call_id;    // "tool_call" and "tool_result" blocks
  std::string name;       // the tool's name, "tool_call" blocks
  std::string arguments;  // raw JSON, the call's arguments, "tool_call" blocks
  bool is_error = false;  // a "tool_result" of a failed or refused call

  bool operator==(const Block&) const = default;
};

// One message. `source` tells who produced it: "user" for the user's prompt
// and directions, the agent's input source for its prompt ("runner" for
// child agents), "approval_request" for a pending approval question, "tool:"
// plus the tool name for a tool result, and empty for model replies and the
// system message.
struct Message {
  Role role;
  std::vector<Block> content;
  std::string source;

  // The blocks of type "tool_call", in order.
  std::vector<Block> ToolCalls() const;

  bool operator==(const Message&) const = default;
};

// A "text" block.
Block Text(std::string text);
// A "tool_call" block; empty arguments become "{}".
Block ToolCall(std::string call_id, std::string name, std::string arguments);
// A "tool_result" block (no name).
Block ToolResult(std::string call_id, std::string text, bool is_error);

}  // namespace session

#endif  // VARNOC_INTERNAL_SESSION_MESSAGE_H_
