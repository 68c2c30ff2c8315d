// Token counts of model calls and their parsing from the gateway's "usage"
// object.
#ifndef VARNOC_INTERNAL_LLM_USAGE_H_
#define VARNOC_INTERNAL_LLM_USAGE_H_

#include <cstdint>

#include "platform/json.h"

namespace llm {

// The token counts of one model call, or of a sum of calls.
struct Usage {
  // Input tokens neither read from nor written to the prompt cache.
  int64_t uncached_input_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t output_tokens = 0;
  int64_t reasoning_tokens = 0;
  // Web searches the gateway ran for the call.
  int64_t web_searches = 0;

  // Uncached input + cache read + cache write.
  int64_t BilledInputTokens() const;

  // Cache reads divided by billed input; 0 when there was no billed input.
  double HitRate() const;

  // The sum of the uncached-input, cache-read, cache-write and output counts
  // of both usages. The reasoning-token and web-search counts of a sum are 0:
  // a sum is read only for its token and cache figures.
  Usage Add(const Usage& other) const;

  bool operator==(const Usage&) const = default;
};

// Maps a decoded "usage" member onto the six counts, accepting the naming
// dialects gateways use ("prompt_tokens"/"input_tokens",
// "cached_tokens"/"prompt_cache_hit_tokens"/"cache_read_input_tokens", the
// nested "prompt_tokens_details", "completion_tokens_details" and
// "server_tool_use" objects, ...). The input total is taken to include cache
// reads and writes; the uncached count is what remains, never below 0.
//
// A value that is not an object (absent, null, anything else) counts 0
// throughout, as does every member that is not a whole non-negative number.
// Never fails.
Usage ParseUsage(const platform::Json& usage);

}  // namespace llm

#endif  // VARNOC_INTERNAL_LLM_USAGE_H_
