// Request: one model request, as the request assembly builds it and the
// gateway client sends it.
#ifndef VARNOC_INTERNAL_WIRE_REQUEST_H_
#define VARNOC_INTERNAL_WIRE_REQUEST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/session/message.h"
#include "internal/wire/tool_schema.h"

namespace wire {

struct Request {
  // Carried with the request; the gateway client does not send it.
  std::string provider;
  // Empty means the client's configured model.
  std::string model;
  std::vector<ToolSchema> tools;
  // The system prompt; sent as the first message when not empty.
  std::string system;
  // The conversation, without the system message.
  std::vector<session::Message> messages;
  std::string reasoning_effort;
  // The web-search mode.
  std::string web_search;
  // The web searches still allowed.
  int64_t web_search_uses = 0;
  int64_t max_tokens = 0;

  bool operator==(const Request&) const = default;
};

}  // namespace wire

#endif  // VARNOC_INTERNAL_WIRE_REQUEST_H_
