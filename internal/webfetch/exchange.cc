/*
 * Performs one HTTP GET through libcurl's multi interface and returns the status, two headers and
 * a bounded body. RunExchange keeps a State that the callbacks fill while curl_multi_perform runs
 * them: OpenSocket checks the address and connects, OnHeader records headers and asks whether the
 * body is wanted, and OnBody collects it. Between those calls the loop watches the context and the
 * handshake and header limits. The outcome is then judged in a fixed order: an abort by the loop,
 * success or a deliberate stop, the context's end, a dial error, and last libcurl's own error.
 */
#include "internal/webfetch/exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal/webfetch/context_fd.h"
#include "internal/webfetch/errors.h"
#include "internal/webfetch/url_rules.h"
#include "platform/text.h"

namespace webfetch {

using platform::Clock;
using platform::Error;
using platform::IpAddr;
using platform::Url;
using platform::WithContext;

namespace {

constexpr char kAccept[] =
    "Accept: text/html,text/plain,application/json,application/xml,text/*;q=0.9,*/*;q=0.1";
constexpr char kUserAgent[] = "varnoc-ai-cli/1.0 (+local agent)";

// libcurl's global setup has to precede its other use here; call_once makes concurrent first
// exchanges wait until it has finished.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An explicit port wins over the scheme's default. The port text must be a decimal number that
// fits 16 bits, since std::stoi throws on text without digits and the cast would wrap a larger
// number.
uint16_t PortOf(const Url& url) {
  std::string port = url.Port();
  if (port.empty()) return url.scheme == "https" ? 443 : 80;
  return static_cast<uint16_t>(std::stoi(port));
}

// The address as handed to libcurl: no fragment, no empty port, and a host
// written in an older numeric IPv4 form spelled out in dotted form, so that
// libcurl reads the host exactly as the checks did.
std::string CurlAddressOf(const Url& url, std::string* curl_host) {
  Url copy = url;
  copy.fragment.clear();
  copy.has_fragment = false;
  std::string hostname = url.Hostname();
  std::string port = url.Port();
  bool zoned = false;
  auto literal = LiteralAddress(hostname, &zoned);
  if (literal && literal->is4()) hostname = literal->ToString();
  // A colon in the host name means an IPv6 literal, which needs its brackets back before a port
  // can follow.
  std::string host = hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname;
  copy.host = port.empty() ? host : host + ":" + port;
  *curl_host = literal ? "" : hostname;
  return copy.String();
}

// What the callbacks share during one exchange. It lives on RunExchange's stack and borrows the
// request, so both must outlast the transfer.
struct State {
  const ExchangeRequest* request = nullptr;
  platform::Context ctx;
  bool dialed = false;
  Error dial_error;
  // Set when a dial succeeds; the TLS handshake limit counts from here, so time spent dialing is
  // not charged to it.
  std::optional<Clock::time_point> connected_at;
  // The response headers of the current block.
  int status = 0;
  std::string content_type;
  std::string location;
  // Kept apart from the string because a first header with an empty value still counts, and later
  // ones must not replace it.
  bool have_content_type = false;
  bool have_location = false;
  bool headers_done = false;
  // Set when the transfer was ended on purpose (body unwanted or long enough).
  bool stopped = false;
  std::string body;
};

// libcurl calls this when it wants a socket. The result is either a connected socket or
// CURL_SOCKET_BAD, with the reason left in dial_error for RunExchange to report.
curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  State* s = static_cast<State*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  uint16_t port = 0;
  IpAddr ip = platform::IpFromSockaddr(&address->addr, &port).Unmap();
  if (!ip.valid()) {
    s->dial_error = WithContext(ErrBlockedAddress(), "an address of an unknown family");
    return CURL_SOCKET_BAD;
  }
  const auto& pinned = s->request->pinned;
  if (std::find(pinned.begin(), pinned.end(), ip) == pinned.end()) {
    s->dial_error = WithContext(ErrBlockedAddress(),
                                platform::JoinHostPort(ip.ToString(), port) + " is not pinned");
    return CURL_SOCKET_BAD;
  }
  // The first call tries every pinned address; later ones have nothing left.
  if (s->dialed) return CURL_SOCKET_BAD;
  s->dialed = true;
  Error last;
  for (const IpAddr& candidate : pinned) {
    auto fd = s->request->dialer
                  ? s->request->dialer(s->ctx, candidate, port, s->request->limits.connect)
                  : DialTcp(s->ctx, candidate, port, s->request->limits.connect);
    if (fd.ok()) {
      s->connected_at = Clock::now();
      return *fd;
    }
    last = fd.error();
    // Once the context has ended, further candidates would fail too, and the dialer's error is
    // kept unwrapped so that it does not read as a blocked address.
    if (s->ctx.Done()) {
      s->dial_error = last;
      return CURL_SOCKET_BAD;
    }
  }
  // Only the last candidate's reason is shown; the earlier ones are dropped.
  s->dial_error = WithContext(ErrBlockedAddress(), "no pinned address answered: " + last.text());
  return CURL_SOCKET_BAD;
}

// OpenSocket hands over a socket that is already connected, so libcurl must be told not to connect
// it again.
int SocketAlreadyConnected(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

// Matches the name without regard to ASCII case and requires the colon directly after it. On a
// match, the value is a trimmed view into the line, valid only as long as libcurl's buffer, so
// callers copy it.
bool HeaderNameIs(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  if (!platform::EqualFoldASCII(line.substr(0, name.size()), name)) return false;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  *value = v;
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* userp) {
  State* s = static_cast<State*>(userp);
  size_t len = size * count;
  std::string_view line(data, len);
  // A status line opens a new header block, so whatever an interim response left behind is
  // dropped.
  if (platform::StartsWith(line, "HTTP/")) {
    s->status = 0;
    s->content_type.clear();
    s->location.clear();
    s->have_content_type = s->have_location = false;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      int code = 0;
      // Reads at most three digits: in "HTTP/1.1 200 OK" the space is at 8, so positions 9 to 11
      // give 200.
      for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      s->status = code;
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // A blank line after a 1xx status ends only an interim block; the wait for the final headers
    // goes on.
    if (s->status >= 200) {
      s->headers_done = true;
      const auto& wants = s->request->wants_body;
      if (wants && !wants(s->status, s->content_type, s->location)) {
        s->stopped = true;
        // Returning less than len makes libcurl end the transfer with CURLE_WRITE_ERROR; the
        // stopped flag lets RunExchange tell this from a real failure.
        return 0;
      }
    }
    return len;
  }
  std::string_view value;
  if (!s->have_content_type && HeaderNameIs(line, "Content-Type", &value)) {
    s->content_type = std::string(value);
    s->have_content_type = true;
  } else if (!s->have_location && HeaderNameIs(line, "Location", &value)) {
    s->location = std::string(value);
    s->have_location = true;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* userp) {
  State* s = static_cast<State*>(userp);
  size_t len = size * count;
  // One byte beyond the limit is kept so that the caller can tell a body of exactly kMaxBodyBytes
  // from a longer one. The subtraction cannot wrap, because the transfer stops as soon as that
  // extra byte is stored.
  size_t room = kMaxBodyBytes + 1 - s->body.size();
  s->body.append(data, std::min(len, room));
  if (s->body.size() > kMaxBodyBytes) {
    s->stopped = true;
    return 0;
  }
  return len;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The result carries both the typed detail and the cause, so callers can look for RequestError or
// test the cause with Is().
Error MakeRequestError(std::string_view url, const Error& cause, bool timeout) {
  return Error::WithDetail("Get " + platform::Quote(url) + ": " + cause.text(),
                           RequestError{timeout}, cause);
}

platform::Result<ExchangeResponse> RunExchange(const platform::Context& ctx,
                                               const ExchangeRequest& request) {
  InitCurlOnce();
  const std::string shown_url = [&] {
    Url u = request.url;
    u.fragment.clear();
    u.has_fragment = false;
    return u.String();
  }();
  auto fail = [&](const Error& cause, bool timeout) {
    return MakeRequestError(shown_url, cause, timeout);
  };
  if (ctx.Done()) return fail(ctx.Err(), ctx.Err().Is(platform::ErrDeadlineExceeded()));

  State state;
  state.request = &request;
  state.ctx = ctx;
  std::string curl_host;
  std::string address = CurlAddressOf(request.url, &curl_host);
  bool https = request.url.scheme == "https";
  uint16_t port = PortOf(request.url);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(Error::New("libcurl could not start"), false);
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  {
    curl_slist* list = curl_slist_append(nullptr, kAccept);
    list = curl_slist_append(list, "Connection: close");
    headers.reset(list);
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  if (!curl_host.empty()) {
    std::string entry = curl_host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < request.pinned.size(); ++i) {
      if (i > 0) entry += ",";
      const IpAddr& ip = request.pinned[i];
      entry += ip.is6() ? "[" + ip.ToString() + "]" : ip.ToString();
    }
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // Keeps "/../" and "/./" in the path as they are in the URL instead of letting libcurl squash
  // them.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &state);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SocketAlreadyConnected);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return fail(Error::New("libcurl could not start"), false);
  }
  // Its descriptor joins the poll below so that the end of the context wakes the loop at once.
  ContextFd done(ctx);
  std::optional<Clock::time_point> request_sent_at;
  std::optional<Error> aborted;
  CURLcode code = CURLE_OK;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      aborted = Error::New(curl_multi_strerror(mc));
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    // Tested before the context, so a transfer that has just completed counts even if the context
    // ended at the same moment.
    if (finished) break;
    if (ctx.Done()) {
      aborted = fail(ctx.Err(), ctx.Err().Is(platform::ErrDeadlineExceeded()));
      break;
    }
    Clock::time_point now = Clock::now();
    // The one-second ceiling bounds how late an ended context is noticed when there is no
    // descriptor to poll.
    Clock::time_point wake = now + std::chrono::seconds(1);
    if (state.connected_at && !request_sent_at) {
      curl_off_t tls_done = 0;
      if (https) curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tls_done);
      // The handshake time stays 0 until TLS is up. Plain HTTP has no handshake, so its header
      // limit starts on the first pass after connecting.
      if (!https || tls_done > 0) {
        request_sent_at = now;
      } else {
        Clock::time_point limit = *state.connected_at + request.limits.tls_handshake;
        if (now >= limit) {
          aborted = fail(Error::New("TLS handshake timeout"), true);
          break;
        }
        wake = std::min(wake, limit);
      }
    }
    // This limit ends with the final headers; the body after them is bounded only by the context
    // and the size limit.
    if (request_sent_at && !state.headers_done) {
      Clock::time_point limit = *request_sent_at + request.limits.response_headers;
      if (now >= limit) {
        aborted = fail(Error::New("timeout awaiting response headers"), true);
        break;
      }
      wake = std::min(wake, limit);
    }
    // Rounding up keeps the poll from returning just short of a limit and spinning: 0.4 ms becomes
    // 1 ms.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    curl_waitfd extra{};
    extra.fd = done.fd();
    extra.events = CURL_WAIT_POLLIN;
    curl_multi_poll(multi.get(), done.fd() >= 0 ? &extra : nullptr, done.fd() >= 0 ? 1 : 0,
                    static_cast<int>(std::max<long long>(wait, 1)), nullptr);
  }
  // The easy handle must leave the multi handle before either is cleaned up.
  curl_multi_remove_handle(multi.get(), e);

  if (aborted) {
    // Time limits and context ends were already wrapped by fail; wrapping again would repeat the
    // "Get" prefix. A multi interface error is still plain and is wrapped below.
    if (aborted->Find<RequestError>() != nullptr) return *aborted;
    return fail(*aborted, false);
  }
  bool ok = code == CURLE_OK || (state.stopped && code == CURLE_WRITE_ERROR);
  if (!ok) {
    if (ctx.Done()) return fail(ctx.Err(), ctx.Err().Is(platform::ErrDeadlineExceeded()));
    // The hook's reason is more exact than libcurl's general connection failure, so it goes first.
    if (state.dial_error) return fail(state.dial_error, false);
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    return fail(Error::New(text), code == CURLE_OPERATION_TIMEDOUT);
  }
  ExchangeResponse response;
  response.status = state.status;
  response.content_type = std::move(state.content_type);
  response.location = std::move(state.location);
  response.body = std::move(state.body);
  return response;
}

}  // namespace webfetch
