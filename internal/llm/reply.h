// Decoding of a whole (buffered) chat-completions reply.
//
// The reply is {"choices": [{"message": {"content", "tool_calls"},
// "finish_reason"}], "usage": {...}, "error": ...}; only the first choice is
// used and other members are ignored. A member of the wrong JSON type fails
// the decoding ("llm: decoding response: ...").
#ifndef VARNOC_INTERNAL_LLM_REPLY_H_
#define VARNOC_INTERNAL_LLM_REPLY_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/llm/provider.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/result.h"

namespace llm {

// The most bytes read of a buffered reply; a longer one fails to decode.
inline constexpr size_t kMaxReplyBytes = 64 << 20;

// Reads the body up to the end of its first JSON value: the bytes up to that
// point as soon as the value is complete (what follows is not read, nor
// waited for), or the whole body when it ends first. More than `max_bytes`
// without a complete value fails with "the reply is larger than %d bytes".
platform::Result<std::string> ReadFirstJsonValue(platform::BodyReader& body, size_t max_bytes);

// Reads one JSON value from the body as the whole reply (whatever follows the
// value is not read) and turns it into a Response; see ResponseFromReply.
platform::Result<Response> ConsumeBufferedResponse(platform::BodyReader& body);

// The Response of a decoded reply:
// - no choices: the ServiceError of the "error" member when it classifies as
//   one, otherwise "llm: response contained no choices";
// - a text block with the first choice's content (when not empty), then a
//   tool-call block per named tool call, in order (blank arguments become
//   "{}"; arguments that are not JSON fail the call, quoting the name;
//   calls without a name are dropped);
// - neither text nor tool call: "llm: the response contained neither text nor
//   a tool call (finish_reason=%q, output_tokens=%d)".
platform::Result<Response> ResponseFromReply(const platform::Json& reply);

// The text of a message's "content": the empty text for an absent or null
// content, a string's value, or the joined texts of the parts of type
// "text" of a list of parts; anything else fails with
// "llm: unrecognised message content: ...". `raw` is the raw JSON text.
platform::Result<std::string> DecodeContent(std::string_view raw);
platform::Result<std::string> DecodeContentValue(const platform::Json* content);

// A tool call's arguments as sent on: trimmed, "{}" when blank; an error
// quoting `name` when they are not valid JSON.
platform::Result<std::string> ToolArguments(std::string_view name, std::string_view arguments);

}  // namespace llm

#endif  // VARNOC_INTERNAL_LLM_REPLY_H_
