#include "desktop/standins.h"

#include "desktop/internal/api/session_account.h"
#include "desktop/internal/auth/session.h"
#include "desktop/internal/auth/session_file.h"
#include "desktop/sign_in_secrets.h"
#include "platform/files.h"

namespace desktop {
namespace {

class UnavailableRunner : public api::Runner {
 public:
  platform::Result<std::vector<api::Model>> Models(const platform::Context&) override {
    return Unavailable();
  }
  platform::Result<api::TurnResult> Run(const platform::Context&, const api::TurnRequest&,
                                        std::shared_ptr<api::Sink>) override {
    return Unavailable();
  }

 private:
  static platform::Error Unavailable() {
    return platform::Error::New("the turn runner is not part of this build");
  }
};

}  // namespace

SignIn MakeSignIn(const std::string& sign_in_file, const std::string& auth_url,
                  std::shared_ptr<SecretStore> secrets, const LogFunc& log) {
  auth::FileStoreOptions options;
  options.secrets = SignInSecrets(std::move(secrets));
  if (log) options.log = log;
  std::shared_ptr<auth::Session> session =
      auth::NewSession(auth::NewStore(sign_in_file, std::move(options)), auth_url);
  return {api::AccountOf(session), session};
}

RunnerParts MakeRunner(const store::Store& store, llm::Provider* provider, const Config& config) {
  return {std::make_shared<UnavailableRunner>(), nullptr};
}

platform::Status ScheduleLock::Open(const std::string& folder) {
  if (platform::Status s = platform::MakeDirs(folder, 0700); !s.ok()) return s;
  platform::Result<platform::FileLock> lock =
      platform::TryLockFile(platform::JoinPath(folder, "schedules.lock"));
  if (!lock.ok()) {
    return platform::Error::New("local schedules are already open in another Varnoc AI instance");
  }
  std::lock_guard<std::mutex> hold(mu_);
  lock_ = std::move(*lock);
  return platform::OkStatus();
}

void ScheduleLock::Stop() {
  std::lock_guard<std::mutex> hold(mu_);
  lock_.Release();
}

bool ScheduleLock::held() const {
  std::lock_guard<std::mutex> hold(mu_);
  return lock_.held();
}

}  // namespace desktop
