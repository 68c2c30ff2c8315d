/*
 * Builds a model request in two steps: the settings are copied from the config, then the log's
 * messages are split into a system prompt and the rest.
 */
#include "internal/assemble/assemble.h"

#include <utility>
#include <vector>

#include "internal/session/message.h"

namespace assemble {
namespace {

// The non-empty texts of the message's text blocks, joined by "\n".
std::string SystemText(const session::Message& message) {
  std::string text;
  bool first = true;
  for (const session::Block& block : message.content) {
    if (block.type != session::kBlockText || block.text.empty()) continue;
    // `first` clears only once a text is written, so "", "a", "b" gives "a\nb" with no leading
    // break.
    if (!first) text += '\n';
    text += block.text;
    first = false;
  }
  return text;
}

}  // namespace

wire::Request Assemble(const session::Log& log, const Config& config) {
  wire::Request request;
  request.provider = config.provider;
  request.model = config.model;
  request.tools = config.tools;
  request.reasoning_effort = config.reasoning_effort;
  request.max_tokens = config.max_tokens;
  request.web_search = config.web_search;
  request.web_search_uses = config.web_search_uses;

  std::vector<session::Message> messages = log.DeriveMessages();
  auto first = messages.begin();
  if (first != messages.end() && first->role == session::kRoleSystem) {
    request.system = SystemText(*first);
    ++first;
  }
  // The messages are moved out of the local vector, so the log is untouched; `first` already
  // stands past a lifted system message.
  request.messages.assign(std::make_move_iterator(first), std::make_move_iterator(messages.end()));
  return request;
}

}  // namespace assemble
