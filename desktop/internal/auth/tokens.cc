/*
 * Turns sign-in records into JSON and back, and holds the two rules on Tokens that need code: when
 * a token counts as expired, and how an identity moves from one record to another. WriteJson and
 * ReadTokens mirror each other, so what the writer leaves out reads back as the default of the
 * field. A new field has to be added to both, and to WithIdentityOf when it belongs to the
 * identity.
 */
#include "desktop/internal/auth/tokens.h"

#include "platform/json_fields.h"

namespace auth {

using platform::Json;
using platform::Status;

// The comparison is strict. With an expiry at second 100, second 40 gives 100 > 100 and the token
// still counts, while second 41 gives 101 > 100 and it is expired.
bool Tokens::Expired(platform::SysTime now) const {
  if (!expires_at.has_value()) return true;
  return now + kEarlyRefresh > *expires_at;
}

// Starts from a copy of this record, so the tokens, the expiry and the token type stay. Empty
// identity values of `from` overwrite filled ones too.
Tokens Tokens::WithIdentityOf(const Tokens& from) const {
  Tokens out = *this;
  out.subject = from.subject;
  out.name = from.name;
  out.email = from.email;
  out.plan = from.plan;
  out.billing_mode = from.billing_mode;
  out.credit_balance_usd = from.credit_balance_usd;
  out.account_id = from.account_id;
  out.account_type = from.account_type;
  out.account_name = from.account_name;
  out.organization_id = from.organization_id;
  out.membership_id = from.membership_id;
  return out;
}

void WriteJson(platform::JsonWriter& json, const Tokens& t) {
  json.BeginObject();
  // The first four keys are written even when empty; only the identity below is left out.
  json.Key("access_token").String(t.access_token);
  json.Key("refresh_token").String(t.refresh_token);
  json.Key("expires_at")
      .String(t.expires_at ? platform::FormatRFC3339NanoUTC(*t.expires_at)
                           : std::string(kUnsetTime));
  json.Key("token_type").String(t.token_type);
  auto optional = [&json](std::string_view key, const std::string& value) {
    if (!value.empty()) json.Key(key).String(value);
  };
  optional("subject", t.subject);
  optional("name", t.name);
  optional("email", t.email);
  optional("plan", t.plan);
  optional("billing_mode", t.billing_mode);
  if (t.credit_balance_usd != 0) json.Key("credit_balance_usd").Double(t.credit_balance_usd);
  optional("account_id", t.account_id);
  optional("account_type", t.account_type);
  optional("account_name", t.account_name);
  optional("organization_id", t.organization_id);
  optional("membership_id", t.membership_id);
  json.EndObject();
}

namespace {

Status ReadDouble(const Json& object, std::string_view key, double* out) {
  const Json* v = platform::Member(object, key);
  if (v == nullptr) return platform::OkStatus();
  if (!v->is_number()) {
    return platform::Errorf("json: cannot read {} \"{}\" as a number", platform::JsonKind(*v), key);
  }
  *out = v->get<double>();
  return platform::OkStatus();
}

// Leaves `out` untouched for an empty text or kUnsetTime, so an unset expiry written by WriteJson
// comes back as unset.
Status ReadTime(const Json& object, std::string_view key, std::optional<platform::SysTime>* out) {
  std::string text;
  if (Status s = platform::ReadString(object, key, &text); !s.ok()) return s;
  // Year 1 lies outside what a SysTime holds: it is the unset time.
  if (text.empty() || text == kUnsetTime) return platform::OkStatus();
  platform::Result<platform::SysTime> t = platform::ParseRFC3339(text);
  if (!t.ok()) return t.error();
  *out = *t;
  return platform::OkStatus();
}

}  // namespace

// Fills a local record and returns at the first failing field, so a caller gets a whole record or
// an error, never a half-read one.
platform::Result<Tokens> ReadTokens(const Json& value) {
  if (Status s = platform::RequireObject(value, "a sign-in record"); !s.ok()) return s.error();
  Tokens t;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {
      {"access_token", &t.access_token},
      {"refresh_token", &t.refresh_token},
      {"token_type", &t.token_type},
      {"subject", &t.subject},
      {"name", &t.name},
      {"email", &t.email},
      {"plan", &t.plan},
      {"billing_mode", &t.billing_mode},
      {"account_id", &t.account_id},
      {"account_type", &t.account_type},
      {"account_name", &t.account_name},
      {"organization_id", &t.organization_id},
      {"membership_id", &t.membership_id},
  };
  // The table points into `t`, so each string lands directly in its field. The time and the number
  // need their own readers.
  for (const Field& f : fields) {
    if (Status s = platform::ReadString(value, f.key, f.out); !s.ok()) return s.error();
  }
  if (Status s = ReadTime(value, "expires_at", &t.expires_at); !s.ok()) return s.error();
  if (Status s = ReadDouble(value, "credit_balance_usd", &t.credit_balance_usd); !s.ok()) {
    return s.error();
  }
  return t;
}

// Unlike the identity of Tokens, empty and zero values are written here as well.
void WriteJson(platform::JsonWriter& json, const DeviceGrant& g) {
  json.BeginObject();
  json.Key("device_code").String(g.device_code);
  json.Key("user_code").String(g.user_code);
  json.Key("verification_uri").String(g.verification_uri);
  json.Key("verification_uri_complete").String(g.verification_uri_complete);
  json.Key("expires_in").Int(g.expires_in);
  json.Key("interval").Int(g.interval);
  json.EndObject();
}

}  // namespace auth
