#include "desktop/standins.h"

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

SignIn MakeSignIn(const std::string& sign_in_file, const std::string& auth_url) { return {}; }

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
