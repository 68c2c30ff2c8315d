// The fixed errors of the sign-in package. Each is one value, returned
// unwrapped and recognised by identity:
//
//   if (err.Is(auth::ErrNotSignedIn())) ...
#ifndef VARNOC_DESKTOP_INTERNAL_AUTH_ERRORS_H_
#define VARNOC_DESKTOP_INTERNAL_AUTH_ERRORS_H_

#include "platform/error.h"

namespace auth {

// "not signed in": no active account, no access token, or the account
// service no longer accepts the sign-in.
const platform::Error& ErrNotSignedIn();
// "could not reach the account service": a due refresh got no usable
// answer (no connection, a 5xx, an answer without a token); the account is
// kept for the next attempt. GetJSON gives it; AccessToken answers
// ErrNotSignedIn() instead.
const platform::Error& ErrServiceUnreachable();
// "authorization pending": the user has not approved the device grant yet.
const platform::Error& ErrAuthorizationPending();
// "polling too quickly": the service asks for a longer polling interval.
const platform::Error& ErrSlowDown();
// "the request was denied": the user refused the device grant.
const platform::Error& ErrAccessDenied();

}  // namespace auth

#endif  // VARNOC_DESKTOP_INTERNAL_AUTH_ERRORS_H_
