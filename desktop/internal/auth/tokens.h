// The records of the sign-in: one account's tokens and identity, and the
// device authorization answer.
//
// Tokens has the JSON form of the sign-in file (snake-case keys in field
// order, the identity keys left out when empty); ReadTokens reads it back
// the way the file's older single-record form was written.
#ifndef VARNOC_DESKTOP_INTERNAL_AUTH_TOKENS_H_
#define VARNOC_DESKTOP_INTERNAL_AUTH_TOKENS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/time.h"

namespace auth {

// How long before its expiry a token already counts as expired.
inline constexpr std::chrono::seconds kEarlyRefresh{60};

// The text the unset expiry is written as: the first instant of year 1.
inline constexpr char kUnsetTime[] = "0001-01-01T00:00:00Z";

struct Tokens {
  std::string access_token;   // "access_token"
  std::string refresh_token;  // "refresh_token"; may be empty
  // "expires_at"; nothing is the unset time, written as kUnsetTime.
  std::optional<platform::SysTime> expires_at;
  std::string token_type;  // "token_type"; stored, never interpreted

  // The identity, from the account service's profile; a refresh keeps it.
  std::string subject;            // "subject": the profile's id
  std::string name;               // "name"
  std::string email;              // "email"
  std::string plan;               // "plan"
  std::string billing_mode;       // "billing_mode"
  double credit_balance_usd = 0;  // "credit_balance_usd", left out when 0
  std::string account_id;         // "account_id": the key among the accounts
  std::string account_type;       // "account_type"
  std::string account_name;       // "account_name"
  std::string organization_id;    // "organization_id"
  std::string membership_id;      // "membership_id"

  // True when the expiry is unset or lies less than kEarlyRefresh after
  // `now` (exactly kEarlyRefresh before it, the token is not yet expired).
  bool Expired(platform::SysTime now) const;

  // The same record with the identity of `from` (subject to membership id).
  Tokens WithIdentityOf(const Tokens& from) const;

  bool operator==(const Tokens&) const = default;
};

// Writes the record as a JSON object in the sign-in file's form.
void WriteJson(platform::JsonWriter& json, const Tokens& tokens);

// Reads a record: keys matched exactly or else without regard to case,
// unknown keys ignored, a missing key or null leaves the field empty; a
// value of the wrong type or an "expires_at" that is not RFC 3339 fails.
platform::Result<Tokens> ReadTokens(const platform::Json& value);

// The device authorization answer, handed to the page as it is.
struct DeviceGrant {
  std::string device_code;                // "device_code"
  std::string user_code;                  // "user_code"
  std::string verification_uri;           // "verification_uri"
  std::string verification_uri_complete;  // "verification_uri_complete"
  int64_t expires_in = 0;                 // "expires_in", seconds
  int64_t interval = 0;                   // "interval", seconds

  bool operator==(const DeviceGrant&) const = default;
};

// {"device_code", "user_code", "verification_uri",
// "verification_uri_complete", "expires_in", "interval"} in that order.
void WriteJson(platform::JsonWriter& json, const DeviceGrant& grant);

}  // namespace auth

#endif  // VARNOC_DESKTOP_INTERNAL_AUTH_TOKENS_H_
