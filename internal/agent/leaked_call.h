// Notices a model reply that wrote a tool call out as text.
//
// Some models, when confused, print the markup of a tool call ("<tool_call>",
// "<invoke ...>", "<|tool_call|>" and similar) into their answer instead of
// calling the tool. Nothing is run then, and the user should be told.
#ifndef VARNOC_INTERNAL_AGENT_LEAKED_CALL_H_
#define VARNOC_INTERNAL_AGENT_LEAKED_CALL_H_

#include <string_view>

namespace agent {

// True when `text` holds an opening "<", "|" or "｜" (U+FF5C), then, with
// optional white space, an optional bar, an optional word and another
// optional bar between, one of the words invoke, tool_call or function_call
// ending at a word boundary. False for an empty or blank text.
bool LooksLikeLeakedToolCall(std::string_view text);

}  // namespace agent

#endif  // VARNOC_INTERNAL_AGENT_LEAKED_CALL_H_
