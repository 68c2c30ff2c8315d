// The account service's profile ("/app/v1/me") written into a new account's
// tokens before it is saved.
#ifndef VARNOC_DESKTOP_INTERNAL_API_ACCOUNT_PROFILE_H_
#define VARNOC_DESKTOP_INTERNAL_API_ACCOUNT_PROFILE_H_

#include "desktop/internal/auth/tokens.h"
#include "platform/json.h"
#include "platform/result.h"

namespace api {

// Writes the profile's members into `tokens`: "id" (subject), "name",
// "email", "billing_mode", "credit_balance_usd", "organization_id" (only
// when the account has none), and of "account" the "id", "type", "name",
// "organization_id" and "membership_id", and of "tier" the "name" (plan).
// The four ids that are numbers keep the digits as sent, and may also come
// as texts holding a number. Without an account id the account becomes
// "organization:<id>" ("organization", "Work account") when an organization
// id is known, else "personal" ("personal", "Personal").
//
// Fails (and writes nothing) when a member has the wrong type or a number
// text holds no number.
platform::Status fillProfile(const platform::Json& profile, auth::Tokens* tokens);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_ACCOUNT_PROFILE_H_
