// Helpers of Project::Branch.
#ifndef VARNOC_INTERNAL_STORE_BRANCH_H_
#define VARNOC_INTERNAL_STORE_BRANCH_H_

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

// "branch-" and 16 lower-case hexadecimal digits from the secure random
// source.
std::string NewBranchID();

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_BRANCH_H_
