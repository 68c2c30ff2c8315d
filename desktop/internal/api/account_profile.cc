/*
 * Reads the profile into a copy of the caller's tokens and moves the copy back only after every
 * read has succeeded, so a failure leaves the caller's values untouched. The readers here share
 * one convention: a member that is not found counts as success and keeps the output's earlier
 * value. One status runs through all the reads, so the first failure skips later assignments and
 * is the error returned.
 */
#include "desktop/internal/api/account_profile.h"

#include "platform/json_fields.h"

namespace api {

namespace {

using platform::Json;
using platform::Status;

// A number member as the digits the service sent.
Status readNumberText(const Json& object, std::string_view key, std::string* out) {
  const Json* v = platform::Member(object, key);
  if (v == nullptr) return platform::OkStatus();
  if (v->is_number()) {
    *out = v->dump();
    return platform::OkStatus();
  }
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    platform::Result<Json> parsed = platform::ParseJson(text);
    // JSON permits blanks around a value, so " 42" would parse as a number. The text is stored
    // unchanged, so whitespace is ruled out separately.
    bool plain = !text.empty() && text.find_first_of(" \t\r\n") == std::string::npos;
    if (plain && parsed.ok() && parsed->is_number()) {
      *out = text;
      return platform::OkStatus();
    }
    return platform::Errorf("json: invalid number literal \"{}\" for \"{}\"", text, key);
  }
  return platform::Errorf("json: cannot read {} \"{}\" as a number", platform::JsonKind(*v), key);
}

Status readDouble(const Json& object, std::string_view key, double* out) {
  const Json* v = platform::Member(object, key);
  if (v == nullptr) return platform::OkStatus();
  if (!v->is_number()) {
    return platform::Errorf("json: cannot read {} \"{}\" as a number", platform::JsonKind(*v), key);
  }
  *out = v->get<double>();
  return platform::OkStatus();
}

// The nested object under `key`, or nothing; a non-object fails.
platform::Result<const Json*> nested(const Json& object, std::string_view key) {
  const Json* v = platform::Member(object, key);
  // Absence is a success holding a null pointer, so callers test ok() first and then the pointer.
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (Status s = platform::RequireObject(*v, key); !s.ok()) return s.error();
  return v;
}

}  // namespace

Status fillProfile(const Json& profile, auth::Tokens* tokens) {
  if (Status s = platform::RequireObject(profile, "a profile"); !s.ok()) return s;
  auth::Tokens t = *tokens;
  std::string top_organization;
  Status s = readNumberText(profile, "id", &t.subject);
  for (auto [key, out] : {std::pair{"name", &t.name}, std::pair{"email", &t.email},
                          std::pair{"billing_mode", &t.billing_mode}}) {
    if (s.ok()) s = platform::ReadString(profile, key, out);
  }
  if (s.ok()) s = readDouble(profile, "credit_balance_usd", &t.credit_balance_usd);
  if (s.ok()) s = readNumberText(profile, "organization_id", &top_organization);
  platform::Result<const Json*> account = nested(profile, "account");
  if (s.ok() && !account.ok()) s = account.error();
  // An error from nested is already in `s`, so `s.ok()` guarantees that `account` holds a value
  // before it is dereferenced.
  if (s.ok() && *account != nullptr) {
    const Json& a = **account;
    for (auto [key, out] : {std::pair{"id", &t.account_id}, std::pair{"type", &t.account_type},
                            std::pair{"name", &t.account_name}}) {
      if (s.ok()) s = platform::ReadString(a, key, out);
    }
    if (s.ok()) s = readNumberText(a, "organization_id", &t.organization_id);
    if (s.ok()) s = readNumberText(a, "membership_id", &t.membership_id);
  }
  platform::Result<const Json*> tier = nested(profile, "tier");
  if (s.ok() && !tier.ok()) s = tier.error();
  if (s.ok() && *tier != nullptr) s = platform::ReadString(**tier, "name", &t.plan);
  if (!s.ok()) return s;

  // The top-level id is only a fallback: with 7 inside "account" and 9 at the top, 7 stays. An
  // organization id already in the incoming tokens also wins over it.
  if (t.organization_id.empty()) t.organization_id = top_organization;
  // With no account id and organization 9, the id becomes "organization:9". Type and name are
  // replaced too, even when the profile supplied them.
  if (t.account_id.empty()) {
    if (!t.organization_id.empty()) {
      t.account_id = "organization:" + t.organization_id;
      t.account_type = "organization";
      t.account_name = "Work account";
    } else {
      t.account_id = "personal";
      t.account_type = "personal";
      t.account_name = "Personal";
    }
  }
  *tokens = std::move(t);
  return platform::OkStatus();
}

}  // namespace api
