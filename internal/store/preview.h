// The preview of a session in listings.
#ifndef VARNOC_INTERNAL_STORE_PREVIEW_H_
#define VARNOC_INTERNAL_STORE_PREVIEW_H_

#include <string>

#include "internal/session/message.h"

namespace store {

inline constexpr size_t kPreviewRunes = 120;

// The message's first non-empty "text" block (later blocks are not looked
// at), without the team-mode prefix "[Vidoririre RIV Ezov (Beta): ...]\n\n",
// its words joined by single blanks, cut to 120 characters (code points)
// plus "..." when longer. Empty when there is no such block.
std::string FirstText(const session::Message& message);

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_PREVIEW_H_
