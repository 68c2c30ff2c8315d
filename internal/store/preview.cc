/*
 * Boils a message down to one line for a listing: it picks a text block, drops the team prefix,
 * collapses white space and only then measures the length, so runs of blanks do not use up the
 * limit.
 */
#include "internal/store/preview.h"

#include <string_view>
#include <vector>

#include "platform/text.h"

namespace store {

namespace {

constexpr std::string_view kTeamPrefix = "[Vidoririre RIV Ezov (Beta):";
constexpr std::string_view kTeamPrefixEnd = "]\n\n";

}  // namespace

std::string FirstText(const session::Message& message) {
  std::string_view text;
  for (const session::Block& block : message.content) {
    if (block.type == session::kBlockText && !block.text.empty()) {
      text = block.text;
      break;
    }
  }
  if (text.empty()) return "";
  if (platform::StartsWith(text, kTeamPrefix)) {
    // Without the closing marker the prefix stays and is shown like other text.
    size_t end = text.find(kTeamPrefixEnd);
    if (end != std::string_view::npos) text.remove_prefix(end + kTeamPrefixEnd.size());
  }
  std::string joined;
  for (std::string_view word : platform::Fields(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  // The dots come on top of the limit, so a cut preview has 123 characters.
  if (platform::RuneCount(joined) > kPreviewRunes) {
    std::string cut(platform::CutRunes(joined, kPreviewRunes));
    cut += "...";
    return cut;
  }
  return joined;
}

}  // namespace store
