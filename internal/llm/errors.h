// Interpretation of gateway failures: failed HTTP answers and error objects
// inside replies and streams.
#ifndef VARNOC_INTERNAL_LLM_ERRORS_H_
#define VARNOC_INTERNAL_LLM_ERRORS_H_

#include <optional>
#include <string_view>

#include "internal/llm/service_error.h"
#include "platform/error.h"

namespace llm {

// The most bytes of a failed answer's body that are read when no limit is
// configured.
inline constexpr int kDefaultMaxErrorBodyBytes = 4096;

// Service names passed to ResponseError.
inline constexpr std::string_view kServiceModelCalls = "Varnoc AI";
inline constexpr std::string_view kServiceModelList = "model list";

// Classifies a JSON error object such as {"error": {"code": "...", "type":
// "..."}}. No ServiceError when the bytes are not a JSON object, have no
// "error" member, or "error" is null; any other "error" value is classified
// (its "code", "type", "window" and "resets_at" read when they are strings).
// Never fails.
std::optional<ServiceError> ClassifyErrorObject(std::string_view bytes);

// ClassifyErrorObject as an error: the ServiceError's ToError(), or the empty
// error when the bytes hold no error object.
platform::Error EventError(std::string_view bytes);

// The error of a failed HTTP answer of `service`: a plain error reading
// "llm: <service> returned <status>: <detail>", with a readable detail taken
// from the body (the JSON "message" with "; code=...", "; type=...",
// "; window=...", "; resets_at=..." appended, a plain-text body, or the
// status phrase; HTML pages give a fixed sentence; at most 512 characters).
// A 429 answer whose body classifies as a usage limit is a ServiceError whose
// Display is that text instead.
//
// `body` is what was received of the body; only its first
// `max_error_body_bytes` bytes are looked at (4096 when 0 or less), so the
// caller may pass more. `content_type` is the answer's "Content-Type".
platform::Error ResponseError(std::string_view service, int status, std::string_view content_type,
                              std::string_view body, int max_error_body_bytes = 0);

// The standard reason phrase of an HTTP status code ("Too Many Requests"),
// or the empty text for a code without one.
std::string_view StatusText(int status);

}  // namespace llm

#endif  // VARNOC_INTERNAL_LLM_ERRORS_H_
