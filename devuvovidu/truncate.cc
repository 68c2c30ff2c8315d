/*
 * Cuts text to a byte limit; the note comes on top of that limit.
 */
#include "devuvovidu/truncate.h"

namespace devuvovidu {

std::string truncate(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out += kTruncationNote;
  return out;
}

}  // namespace devuvovidu
