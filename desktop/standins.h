// The parts start-up wires in, made in one place each (for the program and
// the test harness): the sign-in session, the gateway client, and the turn
// runner (app::Runner) over the store and the gateway client. The local schedules are the server's own
// (api::Server::WithLocalSchedules, StartSchedules, StopSchedules).
#ifndef VARNOC_DESKTOP_STANDINS_H_
#define VARNOC_DESKTOP_STANDINS_H_

#include <functional>
#include <memory>
#include <string>

#include "desktop/config.h"
#include "desktop/internal/api/account.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/api/types.h"
#include "desktop/internal/auth/store.h"
#include "desktop/log.h"
#include "desktop/secret_store.h"
#include "internal/llm/http_provider.h"
#include "internal/llm/provider.h"
#include "internal/store/store.h"
#include "platform/result.h"

namespace desktop {

// The sign-in session as start-up hands it on: the server's account and the
// gateway client's token source, one session seen two ways.
struct SignIn {
  std::shared_ptr<api::Account> account;
  std::shared_ptr<llm::AccessTokenSource> tokens;
  // The sign-in file's store, to be told of a keyring that stayed shut.
  std::shared_ptr<auth::Store> store;
};

// The session over the sign-in file (its token values in `secrets`) and the
// account service; it reads nothing until first asked.
SignIn MakeSignIn(const std::string& sign_in_file, const std::string& auth_url,
                  std::shared_ptr<SecretStore> secrets, const LogFunc& log);

// The gateway client of the configuration (its address, key and model);
// with a sign-in, the session's access tokens go to the account service's
// gateway instead, as the client prefers them to the key.
std::shared_ptr<llm::HTTPProvider> MakeGatewayClient(const Config& config, const SignIn* sign_in);

// The turn runner and the call that makes the server its cloud workspace
// client, once the server exists.
struct RunnerParts {
  std::shared_ptr<api::Runner> runner;
  std::function<void(const std::shared_ptr<api::Server>&)> use_cloud;
  // Gives the runner an API key found after it was made (in the protected
  // storage) and the gateway client made with it; only before the runner's
  // first turn.
  std::function<void(const std::string& api_key, std::shared_ptr<llm::Provider> provider)> use_key;
};

// The turn runner over the store and the gateway client, with the limits,
// model and verification command of the configuration. The store must
// outlive the runner.
RunnerParts MakeRunner(store::Store* store, std::shared_ptr<llm::Provider> provider,
                       const Config& config);

}  // namespace desktop

#endif  // VARNOC_DESKTOP_STANDINS_H_
