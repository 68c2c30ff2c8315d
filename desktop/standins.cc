#include "desktop/standins.h"

#include <algorithm>
#include <limits>

#include "desktop/internal/api/session_account.h"
#include "desktop/internal/app/runner.h"
#include "desktop/internal/auth/session.h"
#include "desktop/internal/auth/session_file.h"
#include "desktop/sign_in_secrets.h"

namespace desktop {

SignIn MakeSignIn(const std::string& sign_in_file, const std::string& auth_url,
                  std::shared_ptr<SecretStore> secrets, const LogFunc& log) {
  auth::FileStoreOptions options;
  options.secrets = SignInSecrets(std::move(secrets));
  if (log) options.log = log;
  std::shared_ptr<auth::Store> store = auth::NewStore(sign_in_file, std::move(options));
  std::shared_ptr<auth::Session> session = auth::NewSession(store, auth_url);
  return {api::AccountOf(session), session, store};
}

std::shared_ptr<llm::HTTPProvider> MakeGatewayClient(const Config& config, const SignIn* sign_in) {
  llm::HTTPProviderOptions gateway;
  gateway.base_url = config.base_url;
  gateway.api_key = config.api_key;
  gateway.model = config.model;
  if (sign_in != nullptr) {
    gateway.oauth = sign_in->tokens;
    gateway.oauth_base_url = GatewayTokenBase(config.auth_url);
  }
  return std::make_shared<llm::HTTPProvider>(gateway);
}

RunnerParts MakeRunner(store::Store* store, std::shared_ptr<llm::Provider> provider,
                       const Config& config) {
  auto runner = std::make_shared<app::Runner>();
  runner->store = store;
  runner->provider = std::move(provider);
  runner->base_url = config.base_url;
  runner->api_key = config.api_key;
  runner->model = config.model;
  // A limit beyond what the agent counts in is as good as no limit: it is
  // held at the largest count rather than wrapped (4294967296 would be 0,
  // which the agent reads as its default).
  runner->max_steps = static_cast<int>(
      std::clamp<int64_t>(config.max_steps, 1, std::numeric_limits<int>::max()));
  runner->max_tokens = config.max_tokens;
  runner->thinking = config.thinking;
  runner->default_web_search_uses = config.web_search_uses;
  runner->verify = config.verify;
  // Once the server exists it is the runner's cloud workspace client, which
  // the cloud tools call.
  auto use_cloud = [runner](const std::shared_ptr<api::Server>& server) {
    runner->cloud = server.get();
  };
  auto use_key = [runner](const std::string& api_key, std::shared_ptr<llm::Provider> provider) {
    runner->api_key = api_key;
    runner->provider = std::move(provider);
  };
  return {runner, use_cloud, use_key};
}

}  // namespace desktop
