/*
 * Decides which event types take part in the surface, builds the two surface operations, and
 * compares and copies payloads.
 */
#include "internal/session/event.h"

#include "platform/json.h"

#include <utility>

namespace session {

// The match is exact, so "User/Message" is not eligible.
bool IsSurfaceEligible(std::string_view type) {
  return type == kSystemMessage || type == kDeveloperMessage || type == kUserMessage ||
         type == kAssistantMessage || type == kToolResult;
}

SurfaceOp AppendOp() { return SurfaceOp{kOpAppend, 0, 0}; }

SurfaceOp ReplaceOp(Seq start, Seq end) { return SurfaceOp{kOpReplace, start, end}; }

Payload::Payload(session::Message message) : value_(std::move(message)) {}

Payload::Payload(platform::Json value) : value_(std::move(value)) {}

bool Payload::operator==(const Payload& other) const {
  // Once the indexes agree, both sides hold the same alternative, so other.json() and
  // other.message() below cannot be null.
  if (value_.index() != other.value_.index()) return false;
  if (const platform::Json* mine = json()) return platform::WriteJson(*mine) == platform::WriteJson(*other.json());
  if (const session::Message* mine = message()) return *mine == *other.message();
  // Neither side has a payload, which counts as equal.
  return true;
}

std::optional<session::Message> Event::Message() const {
  if (const session::Message* m = payload.message()) return *m;
  return std::nullopt;
}

}  // namespace session
