// The reader of a streamed chat-completions reply (server-sent events).
//
// The body is read line by line (lines of up to 4 MiB). "event:" lines name
// the next event; "data:" lines carry a payload; every other line is passed
// over; "data: [DONE]" ends the reading. A payload is, in this order:
// - an error object (any JSON object with a non-null "error" member, or any
//   payload of an event named "error"): the call fails with its ServiceError;
// - a full message ({"choices": [{"message": ...}]}): the whole reply at
//   once, read like a buffered reply; mixed with deltas or a second full
//   message it fails with the "invalid_response" ServiceError;
// - a delta frame: reasoning and text increments, reported as they come
//   (within one choice the reasoning first), tool-call fragments joined per
//   "index" in first-seen order, the finish reason and the usage object.
// Payloads that decode as none of these are skipped.
//
// At the end the gathered reply is returned like a buffered reply: a text
// block, then the named tool calls; a body that ended with neither a finish
// reason nor "[DONE]" (and held no full message) marks the reply
// `ended_early`. Read failures give "llm: reading the
// stream: ...". Increments already reported are not withdrawn on failure.
#ifndef VARNOC_INTERNAL_LLM_STREAM_READER_H_
#define VARNOC_INTERNAL_LLM_STREAM_READER_H_

#include <cstddef>

#include "internal/llm/provider.h"
#include "platform/http_client.h"
#include "platform/result.h"

namespace llm {

// The line buffer of the reader: its first size and the longest line.
inline constexpr size_t kStreamInitialLineBytes = 64 << 10;
inline constexpr size_t kStreamMaxLineBytes = 4 << 20;

// Reads a whole event stream from `body`, reporting increments to
// `on_delta` (which may be empty).
platform::Result<Response> ConsumeStream(platform::BodyReader& body, const DeltaFunc& on_delta);

}  // namespace llm

#endif  // VARNOC_INTERNAL_LLM_STREAM_READER_H_
