// Events of the conversation log, their payloads and surface operations.
#ifndef VARNOC_INTERNAL_SESSION_EVENT_H_
#define VARNOC_INTERNAL_SESSION_EVENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/session/message.h"
#include "platform/json.h"

namespace session {

// An event's sequence number: its index in the log (the first event is 0).
using Seq = int64_t;

// The five event types that take part in the surface. Each must carry a
// surface operation; every other type must carry none.
inline constexpr std::string_view kSystemMessage = "system/message";
inline constexpr std::string_view kDeveloperMessage = "developer/message";
inline constexpr std::string_view kUserMessage = "user/message";
inline constexpr std::string_view kAssistantMessage = "assistant/message";
inline constexpr std::string_view kToolResult = "tool/result";

// True for the five surface-eligible event types above.
bool IsSurfaceEligible(std::string_view type);

using OpKind = uint8_t;
inline constexpr OpKind kOpAppend = 1;   // the event joins the end of the surface
inline constexpr OpKind kOpReplace = 2;  // the event replaces nodes start..end

// How an event changes the surface. `start` and `end` (both included) are
// read only for kOpReplace.
struct SurfaceOp {
  OpKind kind = 0;
  Seq start = 0;
  Seq end = 0;

  bool operator==(const SurfaceOp&) const = default;
};

// A new append operation (start and end 0).
SurfaceOp AppendOp();
// A new replace operation over start..end.
SurfaceOp ReplaceOp(Seq start, Seq end);

// The payload of an event: nothing, a Message, or any other JSON value.
class Payload {
 public:
  Payload() = default;                // no payload
  Payload(session::Message message);  // NOLINT: implicit by design
  Payload(platform::Json value);      // NOLINT: implicit by design

  // False only for the absent payload.
  bool has_value() const { return !std::holds_alternative<std::monostate>(value_); }
  // The message, or null when the payload is not a Message.
  const session::Message* message() const { return std::get_if<session::Message>(&value_); }
  // The generic JSON value, or null when the payload is not one.
  const platform::Json* json() const { return std::get_if<platform::Json>(&value_); }
  // Makes the payload an empty Message and gives it to be filled in place.
  session::Message& EmplaceMessage() { return value_.emplace<session::Message>(); }

  // Generic values are equal when they hold the same members, whatever
  // their order.
  bool operator==(const Payload& other) const;

 private:
  std::variant<std::monostate, session::Message, platform::Json> value_;
};

// One event of the log.
struct Event {
  Seq seq = 0;
  std::string type;  // e.g. "user/message"
  int64_t time = 0;  // Unix milliseconds from the log's clock
  Payload payload;
  std::optional<SurfaceOp> surface;
  std::vector<Seq> source_event_seqs;  // earlier events this one derives from

  // A copy of the payload when it is a Message.
  std::optional<session::Message> Message() const;

  bool operator==(const Event&) const = default;
};

}  // namespace session

#endif  // VARNOC_INTERNAL_SESSION_EVENT_H_
