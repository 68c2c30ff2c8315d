#include "internal/agent/leaked_call.h"

#include <re2/re2.h>

#include "platform/text.h"

namespace agent {
namespace {

const RE2& LeakedCallPattern() {
  // \s, \w and \b are ASCII classes in RE2.
  static const RE2* const pattern = new RE2(
      "(?s)[<\xEF\xBD\x9C|]\\s*[\xEF\xBD\x9C|]?\\s*\\w*\\s*[\xEF\xBD\x9C|]?\\s*"
      "(invoke|tool_call|function_call)\\b");
  return *pattern;
}

}  // namespace

bool LooksLikeLeakedToolCall(std::string_view text) {
  if (platform::TrimSpace(text).empty()) return false;
  return RE2::PartialMatch(text, LeakedCallPattern());
}

}  // namespace agent
