// The session view: a stored conversation reshaped into the messages the
// page shows, with each turn's review record on its assistant message, each
// file change placed right after the tool call that made it, and reviews
// left "running" by a turn that no longer lives shown as recoverable
// interruptions. Nothing here writes to the store.
#ifndef VARNOC_DESKTOP_INTERNAL_API_SESSION_VIEW_H_
#define VARNOC_DESKTOP_INTERNAL_API_SESSION_VIEW_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/log.h"
#include "internal/store/review.h"
#include "platform/json.h"

namespace api {

// The view reads the log's messages and the reviews where they are: its
// texts are views into them, valid while the log (and, for projectMessages,
// the map of reviews) lives, so that a long conversation is shown without
// copying it.

// One piece of a shown message: "text", "tool" (a tool call) or "diff".
struct BlockView {
  std::string_view kind;
  std::string_view id;                      // "id": the tool call's id
  std::unique_ptr<store::ReviewDiff> diff;  // "diff"
  std::string_view text;                    // "text"
  std::string_view tool;                    // "tool": the tool's name
  std::string_view arguments;               // "arguments": the call's JSON as text
};

struct ToolCallView {
  std::string_view id;
  std::string_view name;
  std::string_view arguments;
};

// One shown message.
struct MessageView {
  std::string_view role;
  std::string_view text;  // every text block, joined
  int64_t seq = 0;        // the message's event number
  std::vector<BlockView> blocks;
  std::vector<ToolCallView> tool_calls;
  std::vector<std::string_view> tool_results;
  bool is_error = false;
  const store::Review* review = nullptr;  // filed under this event number
  // The texts joined from several blocks, which `text` and the text blocks
  // may view (a list: its strings stay where they are when the view moves).
  std::list<std::string> joined;
};

// The messages of the log's surface in order (system messages and nodes
// without a message left out), each with the review filed under its event
// number.
std::vector<MessageView> projectMessages(const session::Log& log,
                                         const std::map<int64_t, store::Review>& reviews);

// Places the diffs of each message's review after the tool blocks that made
// them; a diff without such a place goes to the front of its message,
// behind a tool block made from the review's record of the call when there
// is one.
void inlineReviewDiffs(std::vector<MessageView>& messages);

// Views into the log given to BuildSessionView; the reviews are its own.
struct SessionView {
  std::map<int64_t, store::Review> filed;  // by event number
  std::vector<MessageView> messages;
  std::vector<store::Review> recoveries;
  std::vector<store::Review> unattached;

  SessionView() = default;
  SessionView(SessionView&&) = default;  // the messages' reviews stay in `filed`
  SessionView& operator=(SessionView&&) = default;
  SessionView(const SessionView&) = delete;
  SessionView& operator=(const SessionView&) = delete;
};

// The whole view of a log and its reviews (in the store's order); it views
// the log, which must outlive it.
// `live` tells whether a live turn runs on the session; it is asked only
// when a review is "running".
SessionView BuildSessionView(const session::Log& log, std::vector<store::Review> reviews,
                             const std::function<bool()>& live);

// {"messages": list or null, "recoveries": list, "unattachedReviews": list}.
void WriteJson(platform::JsonWriter& w, const SessionView& view);
void WriteJson(platform::JsonWriter& w, const MessageView& message);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_SESSION_VIEW_H_
