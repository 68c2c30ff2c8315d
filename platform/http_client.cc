/*
 * Builds and checks HTTP requests, sends them with libcurl, and hands the answer back as a status,
 * header fields and a body that is pulled in pieces. HttpClient::Send creates an Exchange, which
 * runs the transfer on the caller's own thread until the final head is in, and then becomes the
 * body reader of the HttpResponse. From then on the transfer moves only while someone reads, so
 * time limit, cancellation and watchdog are checked during body reads as well. LineReader can sit
 * on top of a body reader to split it into lines of bounded length. Exchanges that reuse
 * connections share one process-wide libcurl pool.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text.h"

namespace platform {

// Gives a view of a literal, so the result stays valid for the whole run. Codes without a case,
// such as 306 or 299, give an empty view, which callers must be ready for. 413, 414 and 416 carry
// the longer wording of older HTTP standards.
std::string_view HttpStatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// One shared object, built on first use. Exchange::Abort wraps it as the cause of a longer
// message, so the text a caller sees also holds the configured limit.
const Error& ErrHttpTimeout() {
  static const Error e = Error::New("http: the exchange exceeded the client's time limit");
  return e;
}

const Error& ErrLineTooLong() {
  static const Error e = Error::New("line too long");
  return e;
}

// ---------------------------------------------------------------------------
// Header fields

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  // Removing first drops every field of that name whatever its case, so one value remains. The
  // field moves to the end of the list rather than keeping its old place.
  Remove(name);
  Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  // Fields are kept as a list in order of arrival, with duplicates and the spelling given, because
  // a field such as Set-Cookie may occur several times.
  entries_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFoldASCII(e.first, name); });
}

// Gives the first match only; Values gives them all. A missing field and one with an empty value
// both give "", so use Has to tell them apart.
std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return "";
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return EqualFoldASCII(e.first, name); });
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Requests

namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init has to run before other libcurl calls. The once flag lets NewHttpRequest and
  // Exchange::Start both ask for it, from several threads, with a single call as the result.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsTokenChar(unsigned char c) {
  // The range test comes first for a reason: strchr also matches the terminating NUL of its
  // string, but a zero byte has already been turned away here. Bytes from 0x80 up arrive as
  // unsigned values and fail the same test.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

}  // namespace

Result<HttpRequest> NewHttpRequest(std::string_view method, std::string_view url,
                                   std::optional<std::string> body) {
  if (method.empty() ||
      !std::all_of(method.begin(), method.end(), [](char c) { return IsTokenChar(c); })) {
    return Errorf("invalid method {}", Quote(method));
  }
  GlobalInit();
  CURLU* parsed = curl_url();
  std::string text(url);
  // The parser takes a C string and would see only the part before a NUL byte, so such a URL is
  // rejected up front. CURLU_NON_SUPPORT_SCHEME lets a scheme unknown to libcurl through the
  // parser, so that the scheme check below can name it in its own error.
  CURLUcode rc = text.find('\0') != std::string::npos
                     ? CURLUE_MALFORMED_INPUT
                     : curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    // The part is a string allocated by libcurl: it is copied into scheme and then released with
    // curl_free, which accepts null when the call gave nothing.
    if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return Errorf("parse {}: {}", Quote(url), curl_url_strerror(rc));
  scheme = ToLowerASCII(scheme);
  if (scheme != "http" && scheme != "https") {
    return Errorf("parse {}: unsupported protocol scheme {}", Quote(url), Quote(scheme));
  }
  HttpRequest req;
  req.method = std::string(method);
  req.url = text;
  req.body = std::move(body);
  return req;
}

// ---------------------------------------------------------------------------
// Body readers

Result<size_t> StringBodyReader::Read(char* buf, size_t n) {
  size_t left = data_.size() - pos_;
  size_t take = std::min(n, left);
  // A positive piece_bytes_ caps each read below what the caller asked for. With 10 bytes of data,
  // pieces of 4 and n = 8, the reads give 4, 4, 2 and then 0, which marks the end.
  if (piece_bytes_ > 0) take = std::min(take, piece_bytes_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

LineReader::LineReader(BodyReader* source, size_t initial_bytes, size_t max_line_bytes,
                       size_t padding)
    : source_(source), max_line_bytes_(std::max<size_t>(max_line_bytes, 1)), padding_(padding) {
  room_ = std::clamp<size_t>(initial_bytes, 16, max_line_bytes_ + 1);
  // Reads fill at most the first room_ bytes. The padding behind them is allocated but not filled
  // by Next, so padding_ bytes past the end of a line still lie inside buf_.
  buf_.resize(room_ + padding_);
}

// Gives the next line as a view into buf_, which the following call may move or overwrite, so a
// caller that keeps a line must copy it. False means the end of the source or a failure; error_ is
// set only for a failure, and then later calls give false too.
bool LineReader::Next() {
  line_ = {};
  if (error_) return false;
  size_t searched = 0;  // bytes of the pending line already known to hold no line feed
  for (;;) {
    // A complete line in the buffer?
    std::string_view pending(buf_.data() + start_, end_ - start_);
    size_t nl = pending.find('\n', searched);
    // At the end of the source, leftover bytes without a line feed still count as a line. "a\nb"
    // gives "a" and "b", while "a\n" gives just "a".
    if (nl != std::string_view::npos || (eof_ && !pending.empty())) {
      size_t len = nl != std::string_view::npos ? nl : pending.size();
      // The length is measured before a carriage return is cut off, so that byte counts towards
      // the maximum. With a maximum of 2, "ab\n" passes but "ab\r\n" has length 3 and fails.
      if (len > max_line_bytes_) {
        error_ = ErrLineTooLong();
        return false;
      }
      line_ = pending.substr(0, len);
      if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
      start_ += nl != std::string_view::npos ? nl + 1 : len;
      return true;
    }
    if (eof_) return false;
    // The offset is relative to the start of the pending line, so it stays right when the bytes
    // move to the front below. Without it, a long line arriving in small pieces would be scanned
    // from its start after each read.
    searched = pending.size();
    if (pending.size() > max_line_bytes_) {
      error_ = ErrLineTooLong();
      return false;
    }
    // Make room: move the partial line to the front, then grow when full.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, pending.size());
      end_ = pending.size();
      start_ = 0;
    }
    if (end_ == room_) {
      // One byte beyond the maximum lets a line of exactly the maximum end
      // with its line feed.
      size_t limit = max_line_bytes_ + 1;
      if (room_ >= limit) {
        error_ = ErrLineTooLong();
        return false;
      }
      // Doubling keeps the number of copies small, and the last step is cut to the limit. With a
      // maximum of 100 and a start of 16, the room goes 16, 32, 64, 101.
      room_ = std::min(room_ * 2, limit);
      buf_.resize(room_ + padding_);
    }
    // The space asked for is at least one byte, because a full buffer has just been grown. A
    // request for zero bytes would return 0 and be taken for the end of the source.
    Result<size_t> n = source_->Read(buf_.data() + end_, room_ - end_);
    if (!n.ok()) {
      error_ = n.error();
      return false;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

// ---------------------------------------------------------------------------
// Responses

HttpResponse::HttpResponse(int status, HttpHeaders headers, std::unique_ptr<BodyReader> body)
    : status_(status), headers_(std::move(headers)), body_(std::move(body)) {
  // A missing body becomes an empty one, so that Close and ReadAtMost can use body_ without a null
  // check.
  if (!body_) body_ = std::make_unique<StringBodyReader>("");
}

HttpResponse::~HttpResponse() { Close(); }

void HttpResponse::Close() { body_->Close(); }

// Appends to what `out` already holds and stops at the limit or at the end of the body, without
// telling which. After a failure, the bytes read before it stay in `out`.
Error HttpResponse::ReadAtMost(size_t max_bytes, std::string* out) {
  char chunk[16 << 10];
  size_t left = max_bytes;
  while (left > 0) {
    Result<size_t> n = body_->Read(chunk, std::min(left, sizeof(chunk)));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out->append(chunk, *n);
    left -= *n;
  }
  return Error();
}

// ---------------------------------------------------------------------------
// The libcurl exchange

namespace {

// Connections, name resolutions and TLS sessions pooled for the process.
CURLSH* SharedPool() {
  static CURLSH* share = [] {
    // One mutex for each kind of shared data. They are static so that the lambdas need no
    // captures, and the unary plus turns those lambdas into plain function pointers, which the
    // variadic curl_share_setopt needs. The access kind is ignored, so readers also exclude one
    // another.
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    CURLSH* s = curl_share_init();
    curl_share_setopt(
        s, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); });
    curl_share_setopt(
        s, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return share;
}

long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// "Post" for "POST": the form in which failures name the method.
std::string MethodTitle(std::string_view method) {
  std::string out = ToLowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// The environment's list of hosts reached without a proxy, plus the
// loopback names and addresses, which are never proxied.
std::string DefaultNoProxy() {
  std::string list;
  // The lower-case variable wins, and an empty one counts as unset, so the upper-case one is tried
  // next.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      list = value;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

// One transfer, used in a fixed order: Start once, then status and TakeHeaders, then Read until it
// gives 0 or an error. libcurl and the cancel callback hold pointers to this object, so it must
// stay at one address, which Send ensures by keeping it behind a unique_ptr.
class Exchange : public BodyReader {
 public:
  Exchange(const HttpClientOptions& options, const Context& ctx, const HttpRequest& request)
      : options_(options), ctx_(ctx), request_(request) {}

  ~Exchange() override {
    // The order matters. The callback uses multi_, so it is removed first. Close then detaches and
    // frees the easy handle before multi_ goes, and the lists are freed last because libcurl does
    // not copy them and the easy handle refers to them.
    if (callback_id_ != 0) ctx_.RemoveCallback(callback_id_);
    Close();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(header_list_);
    curl_slist_free_all(resolve_list_);
  }

  // Starts the exchange and waits for the head of the final answer.
  Error Start() {
    GlobalInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Error::New("http: libcurl is unavailable");
    Configure();
    // The deadline is fixed once and covers the whole exchange, body included. A timeout of zero
    // or less means no deadline.
    if (options_.timeout > Clock::duration::zero()) deadline_ = Clock::now() + options_.timeout;
    // Cancellation only sets the flag and wakes a waiting poll; curl_multi_wakeup may be called
    // from another thread. The exchange itself is stopped by Pump, on the thread that drives it.
    callback_id_ = ctx_.OnDone([this] {
      canceled_.store(true);
      curl_multi_wakeup(multi_);
    });
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return Error::New("http: libcurl refused the transfer");
    }
    added_ = true;
    // Stops as soon as the final head is complete. Body bytes that came in the same round wait in
    // pending_ for the first Read.
    Error err = Pump([this] { return head_done_; });
    if (err) return err;
    if (!head_done_) {
      // The transfer ended without a final head of its own (for example a
      // redirect limit); take what libcurl reports.
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      status_ = static_cast<int>(code);
      head_done_ = true;
    }
    return Error();
  }

  int status() const { return status_; }
  // Moves the fields out, so this is meant to be called once, after Start has succeeded.
  HttpHeaders TakeHeaders() { return std::move(headers_); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
      // The kept failure is looked at before closed_, because Fail also closes the exchange. The
      // other way round, a broken transfer would look like a normal end of the body on the next
      // read.
      if (error_) return error_;
      if (closed_) return size_t{0};
      Error err = Pump([this] { return !pending_.empty(); });
      if (err) return err;
      // Pump succeeded but brought no bytes, so the transfer has ended normally and this is the
      // end of the body.
      if (pending_.empty()) return size_t{0};
    }
    size_t take = std::min(n, pending_.size() - pos_);
    std::memcpy(buf, pending_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  void Close() override {
    if (closed_) return;
    // Set first so that a second call, for example from the destructor, does nothing. multi_ stays
    // alive until the destructor because the cancel callback may still wake it.
    closed_ = true;
    if (added_) {
      // Removing an unfinished transfer closes its connection.
      curl_multi_remove_handle(multi_, easy_);
      added_ = false;
    }
    if (easy_ != nullptr) {
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    pending_.clear();
    pos_ = 0;
  }

 private:
  void Configure() {
    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    // Keeps libcurl from using signals, which would affect the whole process and not just this
    // thread.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so an answer cannot lead the transfer on to
    // another protocol.
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);

    const std::string& method = request_.method;
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (request_.body.has_value()) {
      // The explicit size lets a body contain NUL bytes; without it libcurl would measure the data
      // with strlen. The data itself is not copied, so request_ must live as long as the easy
      // handle.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body->size()));
      // The body is handed over whole rather than through a read callback,
      // so that libcurl can send it again when a pooled connection turns out
      // to have been closed before any answer.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body->data());
      // Setting the post fields already makes the request a POST. For other methods, such as PUT,
      // this replaces only the word sent and leaves the body handling as it is.
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    for (const auto& [name, value] : request_.headers.entries()) {
      // libcurl sends "Name;" as a field with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type that
    // the caller did not ask for.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    if (request_.body.has_value() && !request_.headers.Has("Content-Type")) {
      header_list_ = curl_slist_append(header_list_, "Content-Type:");
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    if (options_.connect_timeout > Clock::duration::zero()) {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
    }
    if (options_.reuse_connections) {
      curl_easy_setopt(easy_, CURLOPT_SHARE, SharedPool());
    } else {
      // Without reuse, the transfer takes no existing connection and closes its own when finished,
      // so it leaves nothing for a later one.
      curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    }
    // A list given in the options replaces the default as a whole: neither the environment nor the
    // loopback entries are added to it.
    no_proxy_ = options_.no_proxy.empty() ? DefaultNoProxy() : options_.no_proxy;
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy_.c_str());
    for (const std::string& entry : options_.resolve) {
      resolve_list_ = curl_slist_append(resolve_list_, entry.c_str());
    }
    if (resolve_list_ != nullptr) curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_list_);
    // Runs last so that the hook can override any setting made above. It can also replace the
    // callbacks that fill headers_ and pending_, on which Start and Read depend.
    if (options_.configure) options_.configure(easy_);
  }

  // Runs the transfer until `ready()` holds or the transfer has ended.
  // Gives the failure of the exchange, which is kept for later reads.
  template <typename Ready>
  Error Pump(Ready ready) {
    for (;;) {
      if (Error err = Abort(); err) return Fail(err);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      // libcurl reports the end of a transfer once, while later reads call Pump again. The outcome
      // is therefore kept in done_ and result_.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // Checked before the outcome, so bytes that arrived in the same round as a failure are still
      // handed out. The failure then shows on the Read that finds the buffer empty.
      if (ready()) return Error();
      if (done_) {
        if (result_ != CURLE_OK) return Fail(CurlError());
        return Error();
      }
      auto wait = std::chrono::milliseconds(100);
      if (deadline_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        // The cast drops part of a millisecond, and the added one makes up for it: with 2.7 ms
        // left, the wait is 3 ms and ends past the deadline instead of spinning just before it.
        // The upper bound of 100 ms sets how long an idle transfer goes without another call of
        // Abort.
        wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  // Why the exchange must stop now, if it must.
  Error Abort() {
    // Cancellation is reported ahead of an expired deadline, and both come ahead of the watchdog.
    // If the context gives no reason of its own, ErrCanceled stands in.
    if (canceled_.load()) {
      Error why = ctx_.Err();
      return why ? why : ErrCanceled();
    }
    if (deadline_ && Clock::now() >= *deadline_) {
      return Error::Wrapping(
          fmt::format("{} ({})", ErrHttpTimeout().text(), FormatDuration(options_.timeout)),
          ErrHttpTimeout());
    }
    // Called once per round of Pump, so it should return quickly; an empty error lets the exchange
    // go on.
    if (options_.watchdog) return options_.watchdog();
    return Error();
  }

  Error Fail(Error err) {
    // Kept so that later reads report the same failure. Close then drops any unread body bytes but
    // leaves error_ alone.
    error_ = err;
    Close();
    return err;
  }

  Error CurlError() const {
    // The buffer holds libcurl's detailed message when there is one; otherwise the general text
    // for the result code is used.
    std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(result_);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error::New(text);
  }

  // libcurl calls this for each header line, including the blank line that ends a head. Returning
  // any count but the full one would make it abort the transfer, so ignored lines are reported as
  // taken too.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (StartsWith(line, "HTTP/")) {
      // A status line opens a new head, so fields collected from an interim answer or a followed
      // redirect are thrown away.
      self->headers_ = HttpHeaders();
      return size * count;
    }
    if (line.empty()) {
      if (self->head_done_) return size * count;  // trailers
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      bool followed =
          self->options_.follow_redirects && IsRedirect(code) && self->headers_.Has("Location");
      // Decides whether this head is the one the caller gets. With redirects on, a 302 with a
      // Location is passed over and the 200 after it is taken; a 302 without a Location has
      // nothing to follow and is final. Interim answers such as 100 or 103 are below 200 and are
      // passed over as well.
      if (code >= 200 && !followed) {
        self->status_ = static_cast<int>(code);
        self->head_done_ = true;
      }
      return size * count;
    }
    if (self->head_done_) return size * count;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers_.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    }
    return size * count;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    // The buffer grows only while Pump runs, so a caller that stops reading also stops taking in
    // more of the body.
    self->pending_.append(data, size * count);
    return size * count;
  }

  static curl_socket_t OnOpenSocket(void* self_ptr, curlsocktype purpose,
                                    struct curl_sockaddr* address) {
    auto* self = static_cast<Exchange*>(self_ptr);
    // Asked with the resolved address just before a socket is opened, so the decision rests on
    // where the connection would really go and not on the host name. A refusal makes that
    // connection attempt fail.
    if (self->options_.allow_address &&
        !self->options_.allow_address(&address->addr, address->addrlen)) {
      return CURL_SOCKET_BAD;
    }
    // The close-on-exec flag keeps the connection from being inherited by programs this process
    // starts.
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // Copies: the response outlives the client and the request it came from.
  const HttpClientOptions options_;
  Context ctx_;
  const HttpRequest request_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  // True while easy_ is attached to multi_; Close must detach it before freeing it.
  bool added_ = false;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::string no_proxy_;
  // libcurl writes here for as long as the easy handle exists, so it has to be a member and not a
  // local of Configure.
  char error_buffer_[CURL_ERROR_SIZE] = {};
  uint64_t callback_id_ = 0;
  // Atomic because the context may report its end from another thread while Pump is running.
  std::atomic<bool> canceled_{false};
  std::optional<Clock::time_point> deadline_;

  bool head_done_ = false;
  int status_ = 0;
  HttpHeaders headers_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool closed_ = false;
  Error error_;
  std::string pending_;  // body bytes received and not yet read
  // Index of the first unread byte in pending_. When it equals the size, Read empties the buffer
  // and runs the transfer for more.
  size_t pos_ = 0;
};

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<HttpResponse>> HttpClient::Send(const Context& ctx,
                                                       const HttpRequest& request) const {
  auto exchange = std::make_unique<Exchange>(options_, ctx, request);
  // Only a failed exchange is an error here; an answer such as 404 or 500 is returned as a normal
  // response. The wrapped error keeps the original as its cause, behind a text that names the
  // method and the URL.
  if (Error err = exchange->Start(); err) {
    return Error::Wrapping(
        fmt::format("{} {}: {}", MethodTitle(request.method), Quote(request.url), err.text()), err);
  }
  int status = exchange->status();
  HttpHeaders headers = exchange->TakeHeaders();
  // The exchange moves into the response as its body, so the transfer and its connection stay open
  // until the response is closed or destroyed.
  return std::make_unique<HttpResponse>(status, std::move(headers), std::move(exchange));
}

}  // namespace platform
