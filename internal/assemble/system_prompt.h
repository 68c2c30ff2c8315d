// The system prompt: rendered from named, ordered sections and kept as
// surface node 0 of the conversation log.
#ifndef VARNOC_INTERNAL_ASSEMBLE_SYSTEM_PROMPT_H_
#define VARNOC_INTERNAL_ASSEMBLE_SYSTEM_PROMPT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/assemble/config.h"
#include "internal/session/log.h"
#include "platform/error.h"
#include "platform/result.h"

namespace assemble {

// The names and orders of the sections RenderSystem adds from the config's
// prompt fields.
inline constexpr std::string_view kIdentitySection = "gorvane:identity";
inline constexpr int64_t kIdentityOrder = -1000;
inline constexpr std::string_view kPersonaPrefixSection = "deployment:persona-prefix";
inline constexpr int64_t kPersonaPrefixOrder = 0;
inline constexpr std::string_view kPersonaSuffixSection = "deployment:persona-suffix";
inline constexpr int64_t kPersonaSuffixOrder = 10200;

// "assemble: surface node 0 is not a system message"
const platform::Error& ErrNotSystemHead();

// The system prompt: the identity, persona prefix, guidance sections and
// persona suffix (the first, second and last only when not empty), sorted
// stably by order and then by name in byte order, their non-empty texts
// joined by a blank line. Section names are not written into the prompt.
std::string RenderSystem(const Config& config);

// Makes surface node 0 the system message holding exactly one text block with
// `text`. Appends nothing when it already is; appends a "system/message"
// event that replaces node 0 when node 0 is another system message; appends
// one to an empty log. Fails with ErrNotSystemHead(), appending nothing, when
// node 0 is anything but a system message; the log's own errors are returned
// unchanged.
platform::Status SyncSystem(session::Log& log, std::string_view text);

}  // namespace assemble

#endif  // VARNOC_INTERNAL_ASSEMBLE_SYSTEM_PROMPT_H_
