/*
 * Builds failure records from classification codes and carries them inside platform::Error.
 * NewServiceError sets the fixed sentence and retry flag of a code; a caller may then add a window
 * or a display text. ToError reads Text() at the moment it is called, so such additions have to
 * come before it.
 */
#include "internal/llm/service_error.h"

namespace llm {

std::string ServiceError::Text() const {
  if (!display.empty()) return display;
  return "Varnoc AI: " + message;
}

bool ServiceError::Resumable() const {
  // Looks at the code alone, with an exact comparison: a request limit gives true here although
  // its can_retry is false.
  return code == kCodeRequestLimit || code == kCodeTemporaryRateLimit;
}

platform::Error ServiceError::ToError() const {
  return platform::Error::WithDetail<ServiceError>(Text(), *this);
}

ServiceError NewServiceError(std::string_view code) {
  ServiceError e;
  if (code == kCodeRequestLimit) {
    e.code = kCodeRequestLimit;
    e.message = "The request limit has been reached. Check account limits before retrying.";
    e.can_retry = false;
  } else if (code == kCodeTemporaryRateLimit) {
    e.code = kCodeTemporaryRateLimit;
    e.message =
        "Request traffic is temporarily limited. Retry after current requests finish or the rate "
        "window resets.";
    e.can_retry = true;
  } else if (code == kCodeAccessDenied) {
    e.code = kCodeAccessDenied;
    e.message = "The request was not authorized. Check your sign-in and model access.";
    e.can_retry = false;
  } else if (code == kCodeContextLimit) {
    e.code = kCodeContextLimit;
    e.message =
        "This conversation exceeds the model context limit. Reduce the context before continuing.";
    e.can_retry = false;
  } else if (code == kCodeInvalidRequest) {
    e.code = kCodeInvalidRequest;
    e.message = "The service could not accept this request. Review the request before retrying.";
    e.can_retry = false;
  } else if (code == kCodeInvalidResponse) {
    e.code = kCodeInvalidResponse;
    e.message = "The service returned conflicting completion data. Please retry.";
    e.can_retry = true;
  } else {
    // An unknown or empty code ends here, so e.code can differ from the argument: "no_such_code"
    // gives service_unavailable, marked as retryable.
    e.code = kCodeServiceUnavailable;
    e.message = "The service could not complete this request. Please retry shortly.";
    e.can_retry = true;
  }
  return e;
}

const ServiceError* FindServiceError(const platform::Error& err) {
  return err.Find<ServiceError>();
}

}  // namespace llm
