#include "internal/llm/usage.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace llm {
namespace {

using FlatUsage = std::map<std::string, const platform::Json*>;

// One flat map of the usage object: the members of "prompt_tokens_details"
// under their own names, those of "completion_tokens_details" and
// "server_tool_use" under "<object>.<member>", then every top-level member,
// replacing anything copied before under the same name.
FlatUsage Flatten(const platform::Json& usage) {
  FlatUsage flat;
  auto details = usage.find("prompt_tokens_details");
  if (details != usage.end() && details->is_object()) {
    for (auto it = details->begin(); it != details->end(); ++it) flat[it.key()] = &it.value();
  }
  for (const char* name : {"completion_tokens_details", "server_tool_use"}) {
    auto nested = usage.find(name);
    if (nested == usage.end() || !nested->is_object()) continue;
    for (auto it = nested->begin(); it != nested->end(); ++it) {
      flat[std::string(name) + "." + it.key()] = &it.value();
    }
  }
  for (auto it = usage.begin(); it != usage.end(); ++it) flat[it.key()] = &it.value();
  return flat;
}

// A whole non-negative number that fits a signed 64-bit integer.
std::optional<int64_t> AsInt(const platform::Json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(kMax)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < 0) return std::nullopt;
    return v;
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    // 2^63 is the first value past the signed 64-bit range.
    if (!std::isfinite(v) || v < 0 || v >= 9223372036854775808.0 || std::floor(v) != v) {
      return std::nullopt;
    }
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

// The count of the first alias that is present and holds a count.
std::optional<int64_t> FirstIntOK(const FlatUsage& flat,
                                  std::initializer_list<const char*> aliases) {
  for (const char* alias : aliases) {
    auto it = flat.find(alias);
    if (it == flat.end()) continue;
    if (std::optional<int64_t> n = AsInt(*it->second)) return n;
  }
  return std::nullopt;
}

int64_t FirstInt(const FlatUsage& flat, std::initializer_list<const char*> aliases) {
  return FirstIntOK(flat, aliases).value_or(0);
}

// a - b for non-negative counts, 0 when b is the larger.
int64_t SubtractClamped(int64_t a, int64_t b) { return a > b ? a - b : 0; }

// a + b, held at the limits of the type instead of overflowing: counts come
// from the gateway and may be absurdly large.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

int64_t Usage::BilledInputTokens() const {
  return SaturatingAdd(SaturatingAdd(uncached_input_tokens, cache_read_tokens), cache_write_tokens);
}

double Usage::HitRate() const {
  int64_t billed = BilledInputTokens();
  if (billed == 0) return 0;
  return static_cast<double>(cache_read_tokens) / static_cast<double>(billed);
}

Usage Usage::Add(const Usage& other) const {
  Usage sum;
  sum.uncached_input_tokens = SaturatingAdd(uncached_input_tokens, other.uncached_input_tokens);
  sum.cache_read_tokens = SaturatingAdd(cache_read_tokens, other.cache_read_tokens);
  sum.cache_write_tokens = SaturatingAdd(cache_write_tokens, other.cache_write_tokens);
  sum.output_tokens = SaturatingAdd(output_tokens, other.output_tokens);
  return sum;
}

Usage ParseUsage(const platform::Json& usage) {
  Usage u;
  if (!usage.is_object()) return u;
  FlatUsage flat = Flatten(usage);

  u.output_tokens = FirstInt(flat, {"completion_tokens", "output_tokens"});
  u.reasoning_tokens =
      FirstInt(flat, {"reasoning_tokens", "completion_tokens_details.reasoning_tokens"});
  u.web_searches = FirstInt(flat, {"web_search_requests", "server_tool_use.web_search_requests"});

  std::optional<int64_t> cache_read =
      FirstIntOK(flat, {"prompt_cache_hit_tokens", "cached_tokens", "cache_read_input_tokens"});
  std::optional<int64_t> cache_miss = FirstIntOK(flat, {"prompt_cache_miss_tokens"});
  int64_t cache_write = FirstInt(flat, {"cache_write_tokens", "cache_creation_input_tokens"});
  std::optional<int64_t> input_total = FirstIntOK(flat, {"prompt_tokens", "input_tokens"});

  if (cache_read || cache_miss) {
    u.cache_read_tokens = cache_read.value_or(0);
    u.cache_write_tokens = cache_write;
    u.uncached_input_tokens =
        input_total
            ? SubtractClamped(SubtractClamped(*input_total, u.cache_read_tokens), cache_write)
            : cache_miss.value_or(0);
  } else if (input_total) {
    u.cache_write_tokens = cache_write;
    u.uncached_input_tokens = SubtractClamped(*input_total, cache_write);
  }
  return u;
}

}  // namespace llm
