/*
 * Builds the sign-in errors as function-local statics. Each is constructed on its first call, once
 * even with concurrent callers, and the same object is returned by reference from then on, which
 * is what recognition by identity depends on.
 */
#include "desktop/internal/auth/errors.h"

namespace auth {

const platform::Error& ErrNotSignedIn() {
  static const platform::Error e = platform::Error::New("not signed in");
  return e;
}

const platform::Error& ErrServiceUnreachable() {
  static const platform::Error e = platform::Error::New("could not reach the account service");
  return e;
}

const platform::Error& ErrAuthorizationPending() {
  static const platform::Error e = platform::Error::New("authorization pending");
  return e;
}

const platform::Error& ErrSlowDown() {
  static const platform::Error e = platform::Error::New("polling too quickly");
  return e;
}

const platform::Error& ErrAccessDenied() {
  static const platform::Error e = platform::Error::New("the request was denied");
  return e;
}

}  // namespace auth
