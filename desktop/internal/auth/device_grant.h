// The three OAuth exchanges with the account service: the device
// authorization grant by which the user signs in, the refresh grant that
// renews an access token, and token revocation at sign-out.
//
//   Result<DeviceGrant> grant = StartDeviceGrant(ctx, address, "profile chat");
//   ... show grant->user_code, open grant->verification_uri ...
//   Result<Tokens> tokens = PollDeviceGrant(ctx, address, grant->device_code);
//   // ErrAuthorizationPending() / ErrSlowDown(): poll again after the interval
//
// The functions keep no state and may run on any task at once; each makes
// one request, bounded only by `ctx`. Every request is a POST of a form
// (client_id "desktop", fields in ascending key order, spaces as "+") to the
// address without its trailing "/" characters followed by the path, with
// "Content-Type: application/x-www-form-urlencoded" and "Accept:
// application/json" and no authorization. Requests that carry a code or a
// token do not follow redirects. An answer body is read up to
// kMaxAnswerBytes.
//
// Texts a caller can see:
//   "building the request: <cause>"      an unusable address
//   "reaching the gateway: <cause>"      the service unreachable, ctx ended
//   "the gateway returned <status>"      a status of 500 or more
//   "reading the response: <cause>"      a device-code answer not JSON
//   "reading the token response: <cause>", "reading the refresh response:
//   <cause>"                             a token answer not JSON
//   "authorization failed: <error>"      a device-code answer with "error",
//                                        or a poll with another OAuth error
//   "the gateway returned no device code"
//   "the gateway returned no access token"
//   "the code expired before it was approved"
//   "refreshing failed: <error>"         a refresh the service refused
//                                        (RefreshRefused() tells it apart)
#ifndef VARNOC_DESKTOP_INTERNAL_AUTH_DEVICE_GRANT_H_
#define VARNOC_DESKTOP_INTERNAL_AUTH_DEVICE_GRANT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/auth/errors.h"
#include "desktop/internal/auth/tokens.h"
#include "platform/context.h"
#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/url.h"

namespace auth {

// The client id of every request.
inline constexpr char kClientID[] = "desktop";

// The longest token lifetime taken from an "expires_in"; a larger one (a
// lifetime beyond the nanosecond clock's range would wrap into the past) is
// cut to it, and a negative one counts as 0.
inline constexpr std::chrono::seconds kLongestLifetime{100LL * 366 * 24 * 3600};

// The most bytes of an answer body that are read.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;

// Asks for a device code for `scope`. An interval of 0 or less becomes 5.
platform::Result<DeviceGrant> StartDeviceGrant(const platform::Context& ctx,
                                               std::string_view address, std::string_view scope);

// Asks once whether the user approved the grant: the new tokens (identity
// empty, expiry now plus "expires_in"), or ErrAuthorizationPending(),
// ErrSlowDown(), ErrAccessDenied() unwrapped, or a failure.
platform::Result<Tokens> PollDeviceGrant(const platform::Context& ctx, std::string_view address,
                                         std::string_view device_code);

// Renews the tokens with a refresh token. An answer without an access token
// fails with "the gateway returned no access token" (not a refusal: the
// caller keeps the old record); a missing refresh token gives an empty one
// and no "expires_in" an expiry of now (expired at once).
platform::Result<Tokens> Refresh(const platform::Context& ctx, std::string_view address,
                                 std::string_view refresh_token);

// True when the refresh failed because the service refused it (its answer
// carried an "error" member), rather than for want of an answer.
bool RefreshRefused(const platform::Error& err);

// Revokes a token; `hint` is "access_token" or "refresh_token". Any status
// below 500 is success.
platform::Status Revoke(const platform::Context& ctx, std::string_view address,
                        std::string_view token, std::string_view hint);

// The address without its trailing "/" characters.
std::string trimTrailingSlashes(std::string_view address);

// Posts `form` to the address and path; answers below 500 are handed back
// unread. `follow_redirects` is off for requests that carry secrets.
platform::Result<std::unique_ptr<platform::HttpResponse>> postFormRaw(
    const platform::Context& ctx, std::string_view address, std::string_view path,
    const platform::QueryValues& form, bool follow_redirects = false);

// Reads the whole body (at most kMaxAnswerBytes) and parses its first JSON
// value; the failure's text is the cause alone. With `number_text_keys`,
// numbers are read as platform::ParseJsonKeepingNumberText reads them.
platform::Result<platform::Json> readJsonBody(
    platform::HttpResponse& response,
    const std::vector<std::string_view>* number_text_keys = nullptr);

}  // namespace auth

#endif  // VARNOC_DESKTOP_INTERNAL_AUTH_DEVICE_GRANT_H_
