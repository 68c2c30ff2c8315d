// Helpers of Project::Branch.
#ifndef VARNOC_INTERNAL_STORE_BRANCH_H_
#define VARNOC_INTERNAL_STORE_BRANCH_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/session/event.h"

namespace store {

// The last event at or before `seq` (0 <= seq < events.size()) at which a
// copy of the log may end: walking back from `seq`, the first event that is
// not an assistant message with a "tool_call" block directly followed by a
// "tool/result" event. So a copy never ends on a tool-calling reply whose
// results follow it, while a point inside a batch of tool results keeps the
// reply with the results up to that point. When no event qualifies, `seq`.
session::Seq LastCompleteBoundary(const std::vector<session::Event>& events, session::Seq seq);

// A source of random bytes: `n` of them, or nullopt when it failed.
using RandomSource = std::function<std::optional<std::string>(size_t n)>;

// The system's secure random source.
std::optional<std::string> SecureRandom(size_t n);

// "branch-" and 16 lower-case hexadecimal digits from 8 bytes of `random`;
// when that fails, "branch-" and the current Unix time in nanoseconds.
std::string NewBranchID(const RandomSource& random = SecureRandom);

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_BRANCH_H_
