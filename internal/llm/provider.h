// The interfaces of a model gateway client and the records they exchange.
#ifndef VARNOC_INTERNAL_LLM_PROVIDER_H_
#define VARNOC_INTERNAL_LLM_PROVIDER_H_

#include <functional>
#include <string>

#include "internal/llm/usage.h"
#include "internal/session/message.h"
#include "internal/wire/request.h"
#include "platform/context.h"
#include "platform/result.h"

namespace llm {

// The whole reply of one model call: one assistant message (role
// "assistant", its text and tool-call blocks, no source) and its token
// counts.
struct Response {
  session::Message message;
  Usage usage;
  // A streamed reply whose body ended with neither a finish reason nor
  // "data: [DONE]": it may have been cut short on its way.
  bool ended_early = false;

  bool operator==(const Response&) const = default;
};

// One increment of a streamed reply. Exactly one of the two texts is set,
// and it is not empty.
struct Delta {
  std::string text;
  std::string reasoning;

  bool operator==(const Delta&) const = default;
};

// Receives the increments of a streamed reply, in order, on the calling
// thread; the reading waits while it runs.
using DeltaFunc = std::function<void(const Delta&)>;

// A model call with a buffered reply.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual platform::Result<Response> Complete(const platform::Context& ctx,
                                              const wire::Request& request) = 0;
};

// A model call whose reply is reported as it arrives. A holder of a Provider
// asks for this interface (dynamic_cast) when it wants increments. `on_delta`
// may be empty; the returned Response is the same whole reply a buffered call
// gives.
class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual platform::Result<Response> Stream(const platform::Context& ctx,
                                            const wire::Request& request,
                                            const DeltaFunc& on_delta) = 0;
};

// Where the signed-in access token comes from. An error or an empty token
// means there is none: the gateway client then uses its configured gateway
// address and API key.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  virtual platform::Result<std::string> AccessToken(const platform::Context& ctx) = 0;
};

}  // namespace llm

#endif  // VARNOC_INTERNAL_LLM_PROVIDER_H_
