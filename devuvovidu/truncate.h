// Cutting texts of the team pipeline to a byte limit.
#ifndef VARNOC_DEVUVOVIDU_TRUNCATE_H_
#define VARNOC_DEVUVOVIDU_TRUNCATE_H_

#include <string>
#include <string_view>

namespace devuvovidu {

// The note that ends every text the team pipeline cut.
inline constexpr std::string_view kTruncationNote =
    "\n[truncated; retrieve the source for details]";

// The text itself when it is at most `limit` bytes long, else its first
// `limit` bytes followed by kTruncationNote. The cut counts bytes and may
// split a multi-byte character.
std::string truncate(std::string_view text, size_t limit);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_TRUNCATE_H_
