// The texts that the agent loop reads out of messages and tool results.
#ifndef VARNOC_INTERNAL_AGENT_TEXT_H_
#define VARNOC_INTERNAL_AGENT_TEXT_H_

#include <string>
#include <vector>

#include "internal/session/message.h"

namespace agent {

// The texts of the message's "text" blocks, concatenated with nothing
// between them.
std::string TextOf(const session::Message& message);

// The texts of the "text" blocks joined with "\n"; "(no output)" when there
// is no text block at all (a single empty text block gives the empty text).
std::string ResultText(const std::vector<session::Block>& content);

// `text` cut to its first `max_bytes` bytes (a byte count, also inside a
// multi-byte character) followed by a line break and the truncation marker,
// when `max_bytes` is above 0 and the text is longer; otherwise unchanged.
std::string CutToBudget(std::string text, int64_t max_bytes);

// The marker put after a tool result cut to the byte budget.
inline constexpr const char* kTruncatedMarker =
    "[truncated by context budget; retrieve targeted line ranges or artifact fields before "
    "relying on omitted content]";

}  // namespace agent

#endif  // VARNOC_INTERNAL_AGENT_TEXT_H_
