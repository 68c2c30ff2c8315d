/*
 * Joins text blocks into one string and cuts long strings to a byte count.
 */
#include "internal/agent/text.h"

#include <cstdint>

namespace agent {

std::string TextOf(const session::Message& message) {
  std::string out;
  for (const session::Block& b : message.content) {
    if (b.type == session::kBlockText) out += b.text;
  }
  return out;
}

std::string ResultText(const std::vector<session::Block>& content) {
  std::string out;
  bool any = false;
  for (const session::Block& b : content) {
    if (b.type != session::kBlockText) continue;
    // `any` decides the separator, not out.empty(), so an empty first block counts: "" then "b"
    // gives "\nb".
    if (any) out += '\n';
    out += b.text;
    any = true;
  }
  if (!any) return "(no output)";
  return out;
}

std::string CutToBudget(std::string text, int64_t max_bytes) {
  if (max_bytes <= 0 || static_cast<uint64_t>(text.size()) <= static_cast<uint64_t>(max_bytes)) {
    return text;
  }
  // The marker comes on top of the limit, so the result is longer than max_bytes.
  text.resize(static_cast<size_t>(max_bytes));
  text += '\n';
  text += kTruncatedMarker;
  return text;
}

}  // namespace agent
