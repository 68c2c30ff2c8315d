/*
 * Calls a chat-completions gateway over HTTP and lists its models. Complete() and Stream() both
 * end in Call(), which encodes the request, sends it and reads the answer as one JSON reply or as
 * an event stream; a null `on_delta` pointer is what marks a buffered call. Call() and Models()
 * share NewEndpointRequest(), which chooses address and credential, and FailedAnswer(), which
 * turns a status outside 200 to 299 into an error. Failures are returned as values, and the
 * provider keeps no state between calls beyond its options.
 */
#include "internal/llm/http_provider.h"

#include <utility>

#include "internal/llm/errors.h"
#include "internal/llm/json_fields.h"
#include "internal/llm/reply.h"
#include "internal/llm/stream_reader.h"
#include "internal/wire/outbound.h"
#include "platform/json.h"
#include "platform/text.h"

namespace llm {

using platform::Error;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Json;
using platform::Result;

namespace {

const Error& ErrBaseURLRequired() {
  static const Error e = Error::New("llm: BaseURL is required");
  return e;
}

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// Leaves exactly one slash at the seam whatever the two sides bring: "gw/v1//" and "/models" give
// "gw/v1/models".
std::string JoinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

Result<std::vector<ModelCard>> DecodeModelList(const Json& payload) {
  if (Error err = CheckRecord(payload, "model list"); err) return err;
  const Json* data = nullptr;
  if (Error err = ReadArray(payload, "data", &data); err) return err;
  std::vector<ModelCard> cards;
  // A list without "data" counts as empty here and not as malformed; Models() then reports that
  // there are no models.
  if (data == nullptr) return cards;
  for (const Json& entry : *data) {
    ModelCard card;
    Error err = CheckRecord(entry, "data");
    // Each read runs only while the ones before it succeeded, so the first error is the one
    // returned. One bad entry fails the whole list.
    if (!err) err = ReadString(entry, "id", &card.id);
    if (!err) err = ReadString(entry, "description", &card.description);
    if (!err) err = ReadInt(entry, "context_window", &card.context_window);
    if (!err) err = ReadInt(entry, "max_output_tokens", &card.max_output_tokens);
    if (err) return err;
    cards.push_back(std::move(card));
  }
  return cards;
}

}  // namespace

std::string ModelFor(std::string_view requested, std::string_view fallback) {
  return std::string(requested.empty() ? fallback : requested);
}

// "default" and "auto" leave the field out of the request, just like an empty value. The
// comparison is exact, so "Auto" would be sent.
bool SendsReasoningEffort(std::string_view effort) {
  return !effort.empty() && effort != "default" && effort != "auto";
}

HTTPProvider::HTTPProvider(HTTPProviderOptions options) : options_(std::move(options)) {}

std::shared_ptr<platform::HttpClient> HTTPProvider::client() const {
  // A client from the options is shared by all calls; without one, each call builds its own with
  // the default time limit.
  if (options_.client) return options_.client;
  platform::HttpClientOptions options;
  options.timeout = kDefaultExchangeLimit;
  return std::make_shared<platform::HttpClient>(std::move(options));
}

Result<HttpRequest> HTTPProvider::NewEndpointRequest(const platform::Context& ctx,
                                                     std::string_view method, std::string_view path,
                                                     std::optional<std::string> body) const {
  std::string_view base = options_.base_url;
  std::string credential = options_.api_key;
  // Address and credential change together, so the OAuth token goes only to the OAuth address and
  // the API key only to the plain one. A failed or empty token is not an error: the request falls
  // back to base_url and api_key.
  if (options_.oauth && !options_.oauth_base_url.empty()) {
    Result<std::string> token = options_.oauth->AccessToken(ctx);
    if (token.ok() && !token->empty()) {
      base = options_.oauth_base_url;
      credential = std::move(*token);
    }
  }
  // Reached from Call() when only the OAuth address is set and no token could be had; the check
  // there lets that case pass.
  if (base.empty()) return ErrBaseURLRequired();
  Result<HttpRequest> request =
      platform::NewHttpRequest(method, JoinURL(base, path), std::move(body));
  if (!request.ok()) return platform::Wrapf(request.error(), "llm: building request");
  request->headers.Set("Content-Type", "application/json");
  request->headers.Set("Accept", "application/json");
  // Without a credential the field is left out, instead of sending "Bearer " with nothing after
  // it.
  if (!credential.empty()) request->headers.Set("Authorization", "Bearer " + credential);
  if (!options_.session_id.empty()) request->headers.Set("X-Session-Id", options_.session_id);
  return request;
}

std::string HTTPProvider::EncodeChatRequest(const wire::Request& request, bool stream) const {
  platform::JsonWriter w;
  w.BeginObject();
  w.Key("model").String(ModelFor(request.model, options_.model));
  w.Key("messages").BeginArray();
  for (const wire::Outbound& message : wire::Messages(request)) wire::WriteOutbound(w, message);
  w.EndArray();
  if (!request.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const wire::OutboundTool& tool : wire::ToolDeclarations(request.tools)) {
      wire::WriteOutboundTool(w, tool);
    }
    w.EndArray();
  }
  // Zero and empty mean "not set" for the optional members; they are left out so that the gateway
  // applies its own defaults.
  if (request.max_tokens != 0) w.Key("max_tokens").Int(request.max_tokens);
  if (!request.web_search.empty()) w.Key("web_search").String(request.web_search);
  if (request.web_search_uses != 0) w.Key("web_search_uses").Int(request.web_search_uses);
  w.Key("stream").Bool(stream);
  // In this protocol a stream reports token usage only when asked to; a buffered reply carries it
  // anyway.
  if (stream) w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  if (SendsReasoningEffort(request.reasoning_effort)) {
    w.Key("reasoning").BeginObject().Key("effort").String(request.reasoning_effort).EndObject();
  }
  w.EndObject();
  return w.Take();
}

Error HTTPProvider::FailedAnswer(std::string_view service, HttpResponse& answer) const {
  // A limit of zero or less selects the default, so the error body cannot be left unbounded
  // through the options.
  int limit =
      options_.max_error_body_bytes > 0 ? options_.max_error_body_bytes : kDefaultMaxErrorBodyBytes;
  std::string body;
  // A failure to read only shortens what is read.
  (void)answer.ReadAtMost(static_cast<size_t>(limit), &body);
  return ResponseError(service, answer.status(), answer.headers().Get("Content-Type"), body, limit);
}

Result<Response> HTTPProvider::Complete(const platform::Context& ctx,
                                        const wire::Request& request) {
  return Call(ctx, request, nullptr);
}

Result<Response> HTTPProvider::Stream(const platform::Context& ctx, const wire::Request& request,
                                      const DeltaFunc& on_delta) {
  // The address is never null, so even an empty DeltaFunc asks for a stream.
  return Call(ctx, request, &on_delta);
}

Result<Response> HTTPProvider::Call(const platform::Context& ctx, const wire::Request& request,
                                    const DeltaFunc* on_delta) {
  bool stream = on_delta != nullptr;
  // Checked first, so that a provider without any address fails before it encodes the body or asks
  // for a token.
  if (options_.base_url.empty() && options_.oauth_base_url.empty()) return ErrBaseURLRequired();
  Result<HttpRequest> http =
      NewEndpointRequest(ctx, "POST", "/chat/completions", EncodeChatRequest(request, stream));
  if (!http.ok()) return http.error();
  if (stream) http->headers.Set("Accept", "text/event-stream");

  auto sent = client()->Send(ctx, *http);
  if (!sent.ok()) return platform::Wrapf(sent.error(), "llm: transport");
  // A reference into `sent`, which must stay in scope until the body has been read.
  HttpResponse& answer = **sent;
  if (!IsSuccess(answer.status())) return FailedAnswer(kServiceModelCalls, answer);

  std::string content_type = platform::ToLowerASCII(answer.headers().Get("Content-Type"));
  if (!stream) return ConsumeBufferedResponse(answer.body());
  // The answer's type decides, not the request's: a gateway may reply to a stream request with one
  // whole JSON reply. Lower case and a substring search also accept "Text/Event-Stream;
  // charset=utf-8".
  if (content_type.find("text/event-stream") != std::string::npos) {
    return ConsumeStream(answer.body(), *on_delta);
  }
  Result<Response> reply = ConsumeBufferedResponse(answer.body());
  if (!reply.ok()) return reply.error();
  // Replays a whole reply to a caller who expects deltas, one call per non-empty text block and
  // only after the full body was read. Other blocks reach the caller just through the returned
  // response.
  if (*on_delta) {
    for (const session::Block& block : reply->message.content) {
      if (block.type == session::kBlockText && !block.text.empty()) {
        (*on_delta)(Delta{.text = block.text, .reasoning = ""});
      }
    }
  }
  return reply;
}

Result<std::vector<ModelCard>> HTTPProvider::Models(const platform::Context& ctx) const {
  Result<HttpRequest> http = NewEndpointRequest(ctx, "GET", "/models");
  if (!http.ok()) return http.error();
  auto sent = client()->Send(ctx, *http);
  if (!sent.ok()) return platform::Wrapf(sent.error(), "llm: listing models");
  HttpResponse& answer = **sent;
  if (!IsSuccess(answer.status())) return FailedAnswer(kServiceModelList, answer);

  Result<std::string> text = ReadFirstJsonValue(answer.body(), kMaxReplyBytes);
  if (!text.ok()) return platform::Wrapf(text.error(), "llm: decoding model list");
  Result<Json> payload = platform::DecodeFirstJson(*text);
  if (!payload.ok()) return platform::Wrapf(payload.error(), "llm: decoding model list");
  Result<std::vector<ModelCard>> cards = DecodeModelList(*payload);
  if (!cards.ok()) return platform::Wrapf(cards.error(), "llm: decoding model list");

  std::vector<ModelCard> kept;
  for (ModelCard& card : *cards) {
    std::string_view id = platform::TrimSpace(card.id);
    if (id.empty()) continue;
    // `id` is a view into card.id itself, so the trimmed text is copied out before the assignment
    // replaces it. " m1 " is kept as "m1", and an id of blanks alone drops the card.
    card.id = std::string(id);
    kept.push_back(std::move(card));
  }
  // An empty result is an error, so a caller that gets a list can count on at least one model.
  if (kept.empty()) return Error::New("llm: the Gateway returned no enabled models");
  return kept;
}

}  // namespace llm
