// ServiceError: a classified failure of the model gateway.
//
// A ServiceError travels inside a platform::Error as its typed detail:
// ToError() makes that error, FindServiceError() finds the record anywhere in
// an error's chain (also after wrapping).
#ifndef VARNOC_INTERNAL_LLM_SERVICE_ERROR_H_
#define VARNOC_INTERNAL_LLM_SERVICE_ERROR_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace llm {

// The classification codes.
inline constexpr std::string_view kCodeRequestLimit = "request_limit";
inline constexpr std::string_view kCodeTemporaryRateLimit = "temporary_rate_limit";
inline constexpr std::string_view kCodeAccessDenied = "access_denied";
inline constexpr std::string_view kCodeContextLimit = "context_limit";
inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeServiceUnavailable = "service_unavailable";
// The stream reader's own code: a stream that mixed a full message with
// deltas.
inline constexpr std::string_view kCodeInvalidResponse = "invalid_response";

// The allowance windows of a request limit.
inline constexpr std::string_view kWindowFiveHour = "h5";
inline constexpr std::string_view kWindowWeekly = "weekly";

struct ServiceError {
  // One of the codes above.
  std::string code;
  // The sentence for the user that belongs to the code.
  std::string message;
  // Whether the same request may simply be sent again.
  bool can_retry = false;
  // For a request limit of a known allowance window, "h5" or "weekly".
  std::string window;
  // The moment that window resets, RFC 3339 in UTC ("2025-01-02T08:00:00Z").
  std::string resets_at;
  // When set, the whole text of the error.
  std::string display;

  // `display` when it is not empty, otherwise "Varnoc AI: " + message.
  std::string Text() const;

  // True exactly for the usage limits ("request_limit",
  // "temporary_rate_limit"): work that fails with one may be paused and
  // resumed later.
  bool Resumable() const;

  // `can_retry`.
  bool Retryable() const { return can_retry; }

  // A platform::Error whose text is Text() and whose detail is this record.
  platform::Error ToError() const;

  bool operator==(const ServiceError&) const = default;
};

// The record of a code with its fixed message and retry flag (window,
// resets_at and display empty). A code that is not one of the codes above
// gives the "service_unavailable" record.
ServiceError NewServiceError(std::string_view code);

// The ServiceError carried anywhere in the chain of `err`, or nullptr.
const ServiceError* FindServiceError(const platform::Error& err);

}  // namespace llm

#endif  // VARNOC_INTERNAL_LLM_SERVICE_ERROR_H_
