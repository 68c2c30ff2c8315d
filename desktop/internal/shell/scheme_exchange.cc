/*
 * Carries a web view request to a handler on another thread and brings the answer back.
 * ServeSchemeRequest copies the request into plain values on the main thread and starts the
 * handler with a SchemeWriter. The writer posts operations to an Exchange, which queues them under
 * a mutex and applies them in posting order from the main loop. An answer is either one
 * WholeAnswer, or a StartStream followed by pieces and an EndStream. Cancellation runs the other
 * way: a page that drops the stream ends the context that the writer checks.
 */
#include "desktop/internal/shell/scheme_exchange.h"

#include <libsoup/soup.h>

#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/internal/shell/piece_stream.h"
#include "platform/context.h"
#include "platform/http_client.h"

namespace shell {
namespace {

// What the handler's thread hands to the main thread, in order.
struct StartStream {
  int status;
  platform::HttpHeaders headers;
};
struct Piece {
  std::string bytes;
};
struct EndStream {};
struct WholeAnswer {
  int status;
  platform::HttpHeaders headers;
  std::string body;
};
using Op = std::variant<StartStream, Piece, EndStream, WholeAnswer>;

// Appends rather than replaces, so a name that occurs twice in entries() keeps both values. The
// caller owns the result; NewResponse passes it to WebKit's response, which takes it over.
SoupMessageHeaders* ToSoupHeaders(const platform::HttpHeaders& headers) {
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers.entries()) {
    soup_message_headers_append(soup, name.c_str(), value.c_str());
  }
  return soup;
}

// The response takes its own reference to `body`, so the caller still has to drop the one it
// holds. A length of -1 tells WebKit that the size is not known in advance.
WebKitURISchemeResponse* NewResponse(GInputStream* body, gint64 length, int status,
                                     const platform::HttpHeaders& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  std::string reason(platform::HttpStatusText(status));
  // A status without a known text gets a null phrase instead of an empty one.
  webkit_uri_scheme_response_set_status(response, status,
                                        reason.empty() ? nullptr : reason.c_str());
  std::string type = headers.Get("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, ToSoupHeaders(headers));
  return response;
}

// Kept alive by shared pointers in the handler's closure, the writer and a waiting idle source. It
// holds a reference to the request until the answer starts, and one to the stream until EndStream.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(WebKitURISchemeRequest* request, platform::CancelFunc cancel)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), cancel_(std::move(cancel)) {}

  // Any thread.
  void Post(Op op) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> hold(mu_);
      ops_.push_back(std::move(op));
      // Only the first Post since the last Drain adds a source. Three posts made before the main
      // loop gets its turn cost one callback, which applies all three.
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (!schedule) return;
    // An idle source, never an inline call: WebKit is touched on the main
    // loop's thread alone.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<Exchange>*>(data))->Drain();
          // One shot; a later Post adds a new source. Removing this one runs the function below,
          // which deletes the shared pointer that kept the exchange alive until the callback had
          // run.
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Exchange>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<Exchange>*>(data); });
  }

  // Any thread: the page left, or the handler is done.
  void Cancel() { cancel_(); }

 private:
  // Main thread.
  void Drain() {
    // The queue is swapped out under the lock and applied outside it, so WebKit calls never hold
    // up a handler that posts. scheduled_ is cleared in the same locked step: an op posted after
    // the swap then finds it false and adds a new source. Cleared later, that op could be left in
    // the queue with nothing to drain it.
    std::vector<Op> ops;
    {
      std::lock_guard<std::mutex> hold(mu_);
      ops.swap(ops_);
      scheduled_ = false;
    }
    for (Op& op : ops) std::visit([this](auto& o) { Apply(o); }, op);
  }

  void Apply(WholeAnswer& a) {
    // Null means the request was answered before; WebKit takes one answer per request, so a second
    // is dropped.
    if (request_ == nullptr) return;
    gsize size = a.body.size();
    // A copy, because the op is destroyed when Drain returns while WebKit may read the stream
    // later. An empty body gives a null pointer with size 0, which g_bytes_new_take accepts.
    GBytes* bytes = g_bytes_new_take(g_memdup2(a.body.data(), size), size);
    GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        NewResponse(body, static_cast<gint64>(size), a.status, a.headers);
    webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
    g_object_unref(body);
    ReleaseRequest();
  }

  void Apply(StartStream& s) {
    if (request_ == nullptr) return;
    // The stream's callback holds the exchange weakly. A shared pointer would make a cycle, since
    // the exchange owns a reference to the stream, and neither would be freed before EndStream.
    std::weak_ptr<Exchange> weak = weak_from_this();
    stream_ = NewPieceStream([weak] {
      if (auto self = weak.lock()) self->Cancel();
    });
    WebKitURISchemeResponse* response = NewResponse(stream_, -1, s.status, s.headers);
    webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
    // The request is finished as soon as the headers are out; later pieces need only stream_.
    ReleaseRequest();
  }

  void Apply(Piece& p) {
    // There is no stream when StartStream found the request already answered, or after EndStream;
    // the piece is then dropped.
    if (stream_ != nullptr) PushPiece(stream_, std::move(p.bytes));
  }

  void Apply(EndStream&) {
    if (stream_ == nullptr) return;
    EndPieces(stream_);
    g_object_unref(stream_);
    stream_ = nullptr;
  }

  void ReleaseRequest() {
    g_object_unref(request_);
    request_ = nullptr;
  }

  WebKitURISchemeRequest* request_;  // main thread; null once answered
  GInputStream* stream_ = nullptr;   // main thread; the streamed body
  platform::CancelFunc cancel_;

  std::mutex mu_;
  std::vector<Op> ops_;     // guarded by mu_
  bool scheduled_ = false;  // guarded by mu_
};

const platform::Error& ErrPageLeft() {
  // Built once on first use; the language makes this initialization safe when several handler
  // threads arrive together.
  static const platform::Error err = platform::Error::New("the page left the request");
  return err;
}

// The handler's writer, on the handler's thread. Written bytes wait until
// a flush or the end; an answer that was never flushed goes out whole.
class SchemeWriter : public platform::ResponseWriter {
 public:
  SchemeWriter(std::shared_ptr<Exchange> exchange, platform::Context ctx)
      : exchange_(std::move(exchange)), ctx_(std::move(ctx)) {}

  platform::HttpHeaders& headers() override { return headers_; }

  void WriteHeader(int status) override {
    // The first status wins, and 0 means none was chosen yet. The headers are copied here, so what
    // the handler changes in headers() afterwards does not reach the page.
    if (status_ != 0) return;
    status_ = status;
    sent_headers_ = headers_;
  }

  platform::Status Write(std::string_view bytes) override {
    if (ctx_.Done()) return ErrPageLeft();
    // A handler that writes without choosing a status answers 200; after an explicit WriteHeader
    // this does nothing.
    WriteHeader(200);
    pending_.append(bytes);
    return platform::OkStatus();
  }

  platform::Status Flush() override {
    if (ctx_.Done()) return ErrPageLeft();
    WriteHeader(200);
    // The first flush sends status and headers even when no bytes wait, which lets a page see the
    // answer begin before any data exists.
    if (!streaming_) {
      streaming_ = true;
      exchange_->Post(StartStream{status_, sent_headers_});
    }
    if (!pending_.empty()) exchange_->Post(Piece{std::exchange(pending_, {})});
    return platform::OkStatus();
  }

  // After the handler returned.
  void Finish() {
    // Finish does not look at the context, so an abandoned request is still completed and the
    // exchange drops its references. A handler that wrote nothing gives an empty 200. Write "ab",
    // Flush, Write "c" and return posts StartStream, "ab", "c" and EndStream; without the Flush it
    // posts one WholeAnswer with "abc".
    WriteHeader(200);
    if (!streaming_) {
      exchange_->Post(WholeAnswer{status_, sent_headers_, std::exchange(pending_, {})});
      return;
    }
    if (!pending_.empty()) exchange_->Post(Piece{std::exchange(pending_, {})});
    exchange_->Post(EndStream{});
  }

 private:
  std::shared_ptr<Exchange> exchange_;
  platform::Context ctx_;
  platform::HttpHeaders headers_;
  platform::HttpHeaders sent_headers_;
  int status_ = 0;
  bool streaming_ = false;
  std::string pending_;
};

// Answers without a handler thread. The exchange outlives this function through the idle source
// that Post adds. The context is there only because an Exchange needs a cancel function.
void AnswerAtOnce(WebKitURISchemeRequest* request, int status, std::string text) {
  platform::HttpHeaders headers;
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  auto exchange = std::make_shared<Exchange>(request, cancel);
  exchange->Post(WholeAnswer{status, headers, std::move(text) + "\n"});
  cancel();
}

}  // namespace

platform::Result<SchemeAddress> ParseSchemeAddress(std::string_view uri) {
  std::string text(uri);
  GError* error = nullptr;
  // The ENCODED flag keeps percent escapes in path and query, so "a%2Fb" stays one path segment
  // instead of becoming "a/b".
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (parsed == nullptr) {
    std::string reason = error != nullptr ? error->message : "not an address";
    g_clear_error(&error);
    return platform::Error::New("window: unusable address " + text + ": " + reason);
  }
  SchemeAddress out;
  if (const char* host = g_uri_get_host(parsed)) out.host = host;
  // GLib reports -1 when the address has no port, and then the host stays bare; "app" with port
  // 8080 becomes "app:8080".
  if (int port = g_uri_get_port(parsed); port > 0) out.host += ":" + std::to_string(port);
  if (const char* path = g_uri_get_path(parsed)) out.path = path;
  if (out.path.empty()) out.path = "/";
  if (const char* query = g_uri_get_query(parsed)) out.query = query;
  g_uri_unref(parsed);
  return out;
}

platform::Result<platform::ServerRequest> ToServerRequest(WebKitURISchemeRequest* request) {
  platform::Result<SchemeAddress> address =
      ParseSchemeAddress(webkit_uri_scheme_request_get_uri(request));
  if (!address.ok()) return address.error();
  platform::ServerRequest out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A missing or empty method counts as GET.
  out.method = method != nullptr && *method != '\0' ? method : "GET";
  out.path = address->path;
  out.raw_query = address->query;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          // Add, not Set, so that repeated header names keep all their values.
          static_cast<platform::HttpHeaders*>(data)->Add(name, value);
        },
        &out.headers);
  }
  if (!out.headers.Has("Host")) out.headers.Set("Host", address->host);
  // WebKit hands the body over as a stream of bytes it already holds.
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    std::string bytes;
    char buffer[64 * 1024];
    GError* error = nullptr;
    for (;;) {
      gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, &error);
      // 0 is the end of the body and a negative count a failure; `error`, checked after the loop,
      // tells them apart.
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    // WebKit's getter hands over a reference, which is dropped before the error check so that both
    // outcomes release it.
    g_object_unref(body);
    if (error != nullptr) {
      std::string reason = error->message;
      g_clear_error(&error);
      return platform::Error::New("window: reading the request body: " + reason);
    }
    out.body = std::move(bytes);
  }
  return out;
}

void ServeSchemeRequest(WebKitURISchemeRequest* request,
                        std::shared_ptr<const platform::HttpHandler> handler,
                        RequestThreads& threads) {
  platform::Result<platform::ServerRequest> built = ToServerRequest(request);
  if (!built.ok()) return AnswerAtOnce(request, 400, built.error().text());
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  built->context = ctx;
  auto exchange = std::make_shared<Exchange>(request, cancel);
  // `threads` receives the cancel function as well, to end the context from outside. The closure
  // copies `exchange` but moves the request, so after this call only the exchange is still used
  // here.
  platform::Status started = threads.Start(
      cancel, [exchange, handler = std::move(handler), r = std::move(*built)]() mutable {
        SchemeWriter writer(exchange, r.context);
        (*handler)(writer, r);
        // The end of the answer is queued before the context is cancelled.
        writer.Finish();
        exchange->Cancel();
      });
  if (!started.ok()) {
    cancel();
    exchange->Post(WholeAnswer{503, {}, started.error().text() + "\n"});
  }
}

}  // namespace shell
