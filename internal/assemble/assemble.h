// Assemble: one model request from the conversation log and the settings.
#ifndef VARNOC_INTERNAL_ASSEMBLE_ASSEMBLE_H_
#define VARNOC_INTERNAL_ASSEMBLE_ASSEMBLE_H_

#include "internal/assemble/config.h"
#include "internal/session/log.h"
#include "internal/wire/request.h"

namespace assemble {

// The request for the log's current surface. Provider, model, tools,
// reasoning effort, token limit and web-search settings come from the config.
// When the first surface message has role "system", its non-empty text blocks
// joined by "\n" become the request's system prompt and it is left out of the
// messages; every other message follows in surface order, unchanged. Never
// fails and changes nothing.
wire::Request Assemble(const session::Log& log, const Config& config);

}  // namespace assemble

#endif  // VARNOC_INTERNAL_ASSEMBLE_ASSEMBLE_H_
