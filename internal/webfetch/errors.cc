/*
 * Builds each fixed error on the first call of its function and returns a reference to that same
 * object from then on; C++ makes the initialization of such local statics safe across threads.
 */
#include "internal/webfetch/errors.h"

namespace webfetch {

using platform::Error;

const Error& ErrInvalidURL() {
  static const Error e = Error::New("webfetch: invalid url");
  return e;
}

const Error& ErrBlockedAddress() {
  static const Error e = Error::New("webfetch: blocked address");
  return e;
}

const Error& ErrBlockedRedirect() {
  static const Error e = Error::New("webfetch: blocked redirect");
  return e;
}

const Error& ErrTimedOut() {
  static const Error e = Error::New("webfetch: timed out");
  return e;
}

const Error& ErrUnsupportedContentType() {
  static const Error e = Error::New("webfetch: unsupported content type");
  return e;
}

}  // namespace webfetch
