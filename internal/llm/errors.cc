/*
 * Turns a failed gateway answer, or an error object inside a reply, into an error a person can
 * read. ResponseError reduces the body to one short line of detail; for a 429 it then passes the
 * same bytes to ClassifyErrorObject and returns the ServiceError when that is Resumable().
 * EventError skips the detail and returns whatever ClassifyErrorObject finds. The functions share
 * no changing state, so they can be called in any order.
 */
#include "internal/llm/errors.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/time.h"

namespace llm {
namespace {

// Markup: a less-than sign followed by a letter, "!", "/" or "?".
const RE2& MarkupPattern() {
  // No closing ">" is required, so a page that the byte limit ends inside a tag still counts. The
  // character right after "<" decides: "a < b and 3<4" has a space and a digit there and stays
  // plain text.
  static const RE2 pattern("<[!/?a-zA-Z][^>]*");
  return pattern;
}

bool HasMarkup(std::string_view text) { return RE2::PartialMatch(text, MarkupPattern()); }

// The string value of member `key` of `object`, or "" when it is absent or
// not a string.
std::string StringMember(const platform::Json& object, const char* key) {
  // ClassifyErrorObject passes "error" values of any type but null; a string or number gives ""
  // for each key here.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool IsBlank(std::string_view text) { return platform::TrimSpace(text).empty(); }

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The classification table: the first row whose words occur in `s` wins.
std::string_view ClassifyCode(std::string_view s) {
  // The order of rows matters: "invalid_api_key invalid_request_error" fits two of them and must
  // stop at "api_key". The words are lower case, so `s` has to be lowered first.
  if (ContainsAny(s, {"quota"})) return kCodeRequestLimit;
  if (ContainsAny(s, {"rate_limit", "concurrency_limit"})) return kCodeTemporaryRateLimit;
  if (ContainsAny(s, {"auth", "api_key", "permission", "access_denied"})) return kCodeAccessDenied;
  if (ContainsAny(s, {"context_length", "context_window"})) return kCodeContextLimit;
  if (ContainsAny(s, {"invalid_request", "invalid_argument"})) return kCodeInvalidRequest;
  return kCodeServiceUnavailable;
}

std::string HtmlDetail(std::string_view status) {
  return std::string(status) + ". The gateway returned an HTML error page. Please retry shortly.";
}

// The readable detail of a JSON object body.
std::string JsonBodyDetail(const platform::Json& body, std::string_view status) {
  platform::Json o;
  auto error = body.find("error");
  if (error == body.end()) {
    o = body;
  } else if (error->is_object()) {
    o = *error;
  } else {
    // Wrapping the bare value lets the code below treat it like an object: "boom" becomes the
    // message, while 42 is not a string and falls back to the status.
    o = platform::Json::object();
    o["message"] = *error;
  }
  std::string detail = StringMember(o, "message");
  if (IsBlank(detail)) detail = std::string(status);
  for (const char* key : {"code", "type", "window", "resets_at"}) {
    std::string value = StringMember(o, key);
    if (IsBlank(value)) continue;
    detail += "; ";
    detail += key;
    detail += "=";
    detail += value;
  }
  return detail;
}

std::string CollapseSpace(std::string_view text) {
  std::string out;
  for (std::string_view field : platform::Fields(text)) {
    if (!out.empty()) out += ' ';
    out.append(field);
  }
  return out;
}

// 509 kept characters plus "..." make exactly 512.
constexpr size_t kMaxDetailRunes = 512;
constexpr size_t kCutDetailRunes = 509;

}  // namespace

std::optional<ServiceError> ClassifyErrorObject(std::string_view bytes) {
  platform::Result<platform::Json> parsed = platform::ParseJson(bytes);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto error = parsed->find("error");
  if (error == parsed->end() || error->is_null()) return std::nullopt;

  std::string code = StringMember(*error, "code");
  std::string type = StringMember(*error, "type");
  std::string window = StringMember(*error, "window");
  // The space keeps a word from forming across the two values, such as "rate" next to "_limit".
  std::string s = platform::ToLowerASCII(code + " " + type);

  ServiceError result = NewServiceError(ClassifyCode(s));
  if (result.code != kCodeRequestLimit) return result;
  if (window != kWindowFiveHour && window != kWindowWeekly) return result;

  result.window = window;
  result.message = std::string("The ") + (window == kWindowFiveHour ? "five-hour" : "weekly") +
                   " allowance cannot cover this request.";
  // An absent, non-string or unreadable time fails to parse; the window is then still reported,
  // just without a reset time.
  platform::Result<platform::SysTime> resets =
      platform::ParseRFC3339(StringMember(*error, "resets_at"));
  if (resets.ok()) {
    result.resets_at = platform::FormatRFC3339UTC(*resets);
    result.message += " Resets at " + result.resets_at + ".";
  }
  return result;
}

platform::Error EventError(std::string_view bytes) {
  std::optional<ServiceError> classified = ClassifyErrorObject(bytes);
  if (!classified) return platform::Error();
  return classified->ToError();
}

platform::Error ResponseError(std::string_view service, int status, std::string_view content_type,
                              std::string_view body, int max_error_body_bytes) {
  // Zero and negative limits are replaced before the cast, which would turn -1 into a huge size.
  size_t limit = max_error_body_bytes > 0 ? static_cast<size_t>(max_error_body_bytes)
                                          : static_cast<size_t>(kDefaultMaxErrorBodyBytes);
  // A JSON object that this shortens no longer parses, so its detail becomes the status phrase.
  std::string_view raw = body.substr(0, limit);
  std::string_view trimmed = platform::TrimSpace(raw);

  std::string_view status_text = StatusText(status);
  if (status_text.empty()) status_text = "Request failed";

  std::string detail;
  bool html = platform::ToLowerASCII(content_type).find("text/html") != std::string::npos ||
              HasMarkup(trimmed);
  if (html) {
    detail = HtmlDetail(status_text);
  } else {
    platform::Result<platform::Json> parsed = platform::ParseJson(trimmed);
    if (parsed.ok() && parsed->is_object()) {
      detail = JsonBodyDetail(*parsed, status_text);
    } else if (!trimmed.empty() && trimmed.front() != '{' && trimmed.front() != '[') {
      detail = std::string(trimmed);
    } else {
      detail = std::string(status_text);
    }
    if (HasMarkup(detail)) detail = HtmlDetail(status_text);
  }

  // White space is collapsed before counting, so that runs of it do not use up the 512 characters.
  detail = CollapseSpace(detail);
  if (platform::RuneCount(detail) > kMaxDetailRunes) {
    detail = std::string(platform::CutRunes(detail, kCutDetailRunes)) + "...";
  }
  std::string text = fmt::format("llm: {} returned {}: {}", service, status, detail);

  // A 429 classified as, say, access denied is not resumable and leaves as a plain error. A
  // resumable one keeps its code and message, with the full text as its display.
  if (status == 429) {
    std::optional<ServiceError> classified = ClassifyErrorObject(raw);
    if (classified && classified->Resumable()) {
      classified->display = text;
      return classified->ToError();
    }
  }
  return platform::Error::New(std::move(text));
}

std::string_view StatusText(int status) { return platform::HttpStatusText(status); }

}  // namespace llm
