// The sign-in session of package auth as the server's Account.
//
//   std::shared_ptr<auth::Session> session = auth::NewSession(store, auth_url);
//   server->WithAccount(api::AccountOf(session));
//
// Every operation is the session's own, WorkspaceAccount's included; the
// adapter holds the session and adds nothing. The same session is the gateway client's token
// source.
#ifndef VARNOC_DESKTOP_INTERNAL_API_SESSION_ACCOUNT_H_
#define VARNOC_DESKTOP_INTERNAL_API_SESSION_ACCOUNT_H_

#include <memory>

#include "desktop/internal/api/account.h"
#include "desktop/internal/auth/session.h"

namespace api {

std::shared_ptr<Account> AccountOf(std::shared_ptr<auth::Session> session);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_SESSION_ACCOUNT_H_
