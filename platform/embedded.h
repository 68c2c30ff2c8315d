// Files turned into bytes of the binary at build time (cmake/embed.cmake).
//
// A package embeds a folder with
//   varnoc_embed(mypkg NAMESPACE mypkg FUNCTION EmbeddedStatic ROOT ${CMAKE_CURRENT_SOURCE_DIR}/static)
// and declares in its own header
//   std::span<const platform::EmbeddedFile> EmbeddedStatic();
// The entries are sorted by name; the bytes live for the whole program.
#ifndef VARNOC_PLATFORM_EMBEDDED_H_
#define VARNOC_PLATFORM_EMBEDDED_H_

#include <span>
#include <string_view>

namespace platform {

struct EmbeddedFile {
  std::string_view name;   // path relative to the embedded folder, "/"-separated
  std::string_view bytes;  // the file's content
};

// The entry named `name`, or nullptr.
const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view name);

}  // namespace platform

#endif  // VARNOC_PLATFORM_EMBEDDED_H_
