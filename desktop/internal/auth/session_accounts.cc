// The session's views of its accounts for the page.
#include "desktop/internal/auth/session.h"

namespace auth {

using platform::Json;
using platform::Result;

// Holds mu_ from the load to the last entry, so the list shows one state of the accounts. The
// active account goes first and the loop then skips it; an active_id_ that names no account leaves
// the list without an active entry.
Result<std::vector<Json>> Session::Accounts() {
  std::lock_guard<std::mutex> lock(mu_);
  if (platform::Status s = loadLocked(); !s.ok()) return s.error();
  auto entry = [this](const std::string& id, const Tokens& t) {
    Json o = Json::object();
    o["id"] = id;
    o["type"] = t.account_type;
    o["name"] = t.account_name;
    o["organizationId"] = t.organization_id;
    o["email"] = t.email;
    o["plan"] = t.plan;
    o["active"] = id == active_id_;
    return o;
  };
  std::vector<Json> list;
  auto active = accounts_.find(active_id_);
  if (active != accounts_.end()) list.push_back(entry(active->first, active->second));
  for (const auto& [id, tokens] : accounts_) {
    if (id != active_id_) list.push_back(entry(id, tokens));
  }
  return list;
}

// Works from Current()'s result. Empty identity fields are left out, while the account fields at
// the end are written even when empty.
Result<Json> Session::Profile() {
  Result<Tokens> current = Current();
  if (!current.ok()) return current.error();
  const Tokens& t = *current;
  Json o = Json::object();
  if (!t.subject.empty()) o["id"] = t.subject;
  if (!t.name.empty()) o["name"] = t.name;
  if (!t.email.empty()) o["email"] = t.email;
  if (!t.plan.empty()) o["plan"] = t.plan;
  // A balance goes out only beside a billing mode, and then even when it is 0.
  if (!t.billing_mode.empty()) {
    o["billingMode"] = t.billing_mode;
    o["creditBalanceUsd"] = t.credit_balance_usd;
  }
  o["accountId"] = t.account_id;
  o["accountType"] = t.account_type;
  o["accountName"] = t.account_name;
  o["organizationId"] = t.organization_id;
  return o;
}

}  // namespace auth
