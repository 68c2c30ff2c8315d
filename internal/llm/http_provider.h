// HTTPProvider: the client of the model gateway.
//
// Every call first asks the token source for the signed-in access token.
// With one (no error, not empty) the request goes to `oauth_base_url` with
// "Authorization: Bearer <token>"; otherwise it goes to `base_url` with the
// API key (and no "Authorization" header when the key is empty). Errors of
// the token source are not reported: they only select the second route.
//
// The request body is {"model", "messages", "tools"?, "max_tokens"?,
// "web_search"?, "web_search_uses"?, "stream", "stream_options"?,
// "reasoning"?} in that order; the optional members are left out when empty
// or 0, "reasoning" also when the effort is "default" or "auto".
//
// Nothing is retried and nothing is logged; a failed call gives its error
// alone. One provider serves any number of concurrent calls: it holds no
// state that changes.
#ifndef VARNOC_INTERNAL_LLM_HTTP_PROVIDER_H_
#define VARNOC_INTERNAL_LLM_HTTP_PROVIDER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/llm/provider.h"
#include "internal/wire/request.h"
#include "platform/context.h"
#include "platform/http_client.h"
#include "platform/result.h"

namespace llm {

// The overall limit of one exchange of the client a call makes for itself.
inline constexpr std::chrono::seconds kDefaultExchangeLimit{300};

struct HTTPProviderOptions {
  // The configured gateway address: the route without a signed-in token.
  std::string base_url;
  // Sent as "Authorization: Bearer <key>" on that route when not empty.
  std::string api_key;
  // The account service's route to the gateway (the account-service address
  // without trailing "/" followed by "/app/v1").
  std::string oauth_base_url;
  // Where the signed-in access token comes from; may be null.
  std::shared_ptr<AccessTokenSource> oauth;
  // The model of requests that name none.
  std::string model;
  // Sent as "X-Session-Id" when not empty.
  std::string session_id;
  // The HTTP client of every call; when null each call makes its own with an
  // overall limit of 300 seconds.
  std::shared_ptr<platform::HttpClient> client;
  // The most bytes of a failed answer's body that are read; 0 or less means
  // 4096.
  int max_error_body_bytes = 0;
};

// One entry of the gateway's model list.
struct ModelCard {
  std::string id;
  std::string description;
  int64_t context_window = 0;
  int64_t max_output_tokens = 0;

  bool operator==(const ModelCard&) const = default;
};

class HTTPProvider : public Provider, public Streamer {
 public:
  explicit HTTPProvider(HTTPProviderOptions options);

  // A request to `path` of the gateway, routed and with its headers set as
  // described above ("Content-Type" and "Accept" "application/json", then
  // "Authorization" and "X-Session-Id" when they apply). `path` is joined to
  // the base with exactly one "/". Fails with "llm: BaseURL is required" when
  // the chosen base is empty, and "llm: building request: ..." when the
  // address or method is not valid.
  platform::Result<platform::HttpRequest> NewEndpointRequest(
      const platform::Context& ctx, std::string_view method, std::string_view path,
      std::optional<std::string> body = std::nullopt) const;

  // The buffered call: POST "/chat/completions" with "stream" false.
  platform::Result<Response> Complete(const platform::Context& ctx,
                                      const wire::Request& request) override;

  // The streamed call: "stream" true, "Accept: text/event-stream"; the reply
  // is read as events (see stream_reader.h), or as a whole reply when the
  // answer is not an event stream (its text then reported as one increment).
  platform::Result<Response> Stream(const platform::Context& ctx, const wire::Request& request,
                                    const DeltaFunc& on_delta) override;

  // GET "/models": the cards whose id is not blank (ids trimmed), in the
  // gateway's order; "llm: the Gateway returned no enabled models" when none.
  platform::Result<std::vector<ModelCard>> Models(const platform::Context& ctx) const;

  // The client of a call: the configured one, or a new one with the 300
  // second limit.
  std::shared_ptr<platform::HttpClient> client() const;

  // The JSON body of a chat-completions request.
  std::string EncodeChatRequest(const wire::Request& request, bool stream) const;

  const HTTPProviderOptions& options() const { return options_; }

 private:
  platform::Result<Response> Call(const platform::Context& ctx, const wire::Request& request,
                                  const DeltaFunc* on_delta);
  platform::Error FailedAnswer(std::string_view service, platform::HttpResponse& answer) const;

  HTTPProviderOptions options_;
};

// The model sent for a request: its own when not empty, else `fallback`.
std::string ModelFor(std::string_view requested, std::string_view fallback);

// True when `effort` is sent as {"effort": ...}: not empty and neither
// "default" nor "auto" (compared exactly).
bool SendsReasoningEffort(std::string_view effort);

}  // namespace llm

#endif  // VARNOC_INTERNAL_LLM_HTTP_PROVIDER_H_
