// The fixed errors of the web page fetcher. Every error of the package wraps
// one of them (test with Is()) or begins "webfetch: ".
#ifndef VARNOC_INTERNAL_WEBFETCH_ERRORS_H_
#define VARNOC_INTERNAL_WEBFETCH_ERRORS_H_

#include "platform/error.h"

namespace webfetch {

// "webfetch: invalid url"
const platform::Error& ErrInvalidURL();
// "webfetch: blocked address"
const platform::Error& ErrBlockedAddress();
// "webfetch: blocked redirect"
const platform::Error& ErrBlockedRedirect();
// "webfetch: timed out"
const platform::Error& ErrTimedOut();
// "webfetch: unsupported content type"
const platform::Error& ErrUnsupportedContentType();

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_ERRORS_H_
