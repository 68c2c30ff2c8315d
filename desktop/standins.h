// The parts start-up wires in, made in one place each: the sign-in
// session, and stand-ins for the parts that are not in this build yet, each
// small and marked so that the real part replaces it here:
//
//   MakeRunner     the turn runner (app::Runner) over the store and the
//                  gateway client.
//   ScheduleLock   the local schedules (api::Server::WithLocalSchedules,
//                  StartSchedules, StopSchedules): until then only their
//                  single-instance lock, "schedules.lock" in the schedules
//                  folder, taken and released as they take and release it.
#ifndef VARNOC_DESKTOP_STANDINS_H_
#define VARNOC_DESKTOP_STANDINS_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/config.h"
#include "desktop/internal/api/account.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/api/types.h"
#include "desktop/log.h"
#include "desktop/secret_store.h"
#include "internal/llm/provider.h"
#include "internal/store/store.h"
#include "platform/file_lock.h"
#include "platform/result.h"

namespace desktop {

// The sign-in session as start-up hands it on: the server's account and the
// gateway client's token source, one session seen two ways.
struct SignIn {
  std::shared_ptr<api::Account> account;
  std::shared_ptr<llm::AccessTokenSource> tokens;
};

// The session over the sign-in file (its token values in `secrets`) and the
// account service; it reads nothing until first asked.
SignIn MakeSignIn(const std::string& sign_in_file, const std::string& auth_url,
                  std::shared_ptr<SecretStore> secrets, const LogFunc& log);

// The turn runner and the call that makes the server its cloud workspace
// client, once the server exists.
struct RunnerParts {
  std::shared_ptr<api::Runner> runner;
  std::function<void(const std::shared_ptr<api::Server>&)> use_cloud;
};

// The turn runner over the store and the gateway client, with the limits,
// model and verification command of the configuration. The store must
// outlive the runner.
RunnerParts MakeRunner(store::Store* store, std::shared_ptr<llm::Provider> provider,
                       const Config& config);

// Stand-in for the local schedules: their lock alone.
class ScheduleLock {
 public:
  // Creates the folder (mode 0700) and takes "schedules.lock" in it without
  // waiting. Fails with "local schedules are already open in another
  // Varnoc AI instance" when another holder has it or the file cannot be
  // opened, and with the folder's error when it cannot be created.
  platform::Status Open(const std::string& folder);
  // Releases the lock.
  void Stop();
  bool held() const;

 private:
  mutable std::mutex mu_;
  platform::FileLock lock_;  // guarded by mu_
};

}  // namespace desktop

#endif  // VARNOC_DESKTOP_STANDINS_H_
