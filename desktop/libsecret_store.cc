// The Secret Service through libsecret. libsecret's calls block on D-Bus, so
// each runs on a task of its own and the caller waits only as long as its
// context allows; a call left behind is cancelled and finishes by itself.
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "desktop/secret_store.h"
#include "platform/files.h"

namespace desktop {

namespace {

constexpr char kApplication[] = "varnoc-ai-desktop";

const SecretSchema* Schema() {
  static const SecretSchema schema = {"ai.varnoc.Desktop",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// GLib would otherwise start a bus of its own (dbus-launch) when none runs.
bool HasSessionBus() {
  const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st;
  return ::stat(platform::JoinPath(runtime, "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One call on its own task; shared by that task and the waiting caller.
struct Call {
  Call() : cancellable(g_cancellable_new()) {}
  ~Call() { g_object_unref(cancellable); }

  GCancellable* cancellable;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  platform::Error error;
  std::optional<std::string> secret;
};

platform::Error FromGError(std::string_view what, GError* err) {
  platform::Error out = platform::Errorf("{}: {}", what, err != nullptr ? err->message : "failed");
  if (err != nullptr) g_error_free(err);
  return out;
}

// Runs `work` on a task of its own and waits for it or for `ctx`.
platform::Error RunBounded(const platform::Context& ctx, std::shared_ptr<Call> call,
                           std::function<void(Call&)> work) {
  std::thread([call, work = std::move(work)] {
    work(*call);
    std::lock_guard<std::mutex> hold(call->mu);
    call->done = true;
    call->cv.notify_all();
  }).detach();
  uint64_t id = ctx.OnDone([call] {
    g_cancellable_cancel(call->cancellable);
    std::lock_guard<std::mutex> hold(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(call->mu);
  call->cv.wait(lock, [&] { return call->done || ctx.Done(); });
  bool done = call->done;
  lock.unlock();
  ctx.RemoveCallback(id);
  if (!done) return platform::Wrapf(ctx.Err(), "the Secret Service did not answer");
  return call->error;
}

class LibsecretStore : public SecretStore {
 public:
  platform::Result<std::optional<std::string>> Lookup(const platform::Context& ctx,
                                                      const std::string& entry) override {
    if (!HasSessionBus()) return platform::Error::New("no D-Bus session bus");
    auto call = std::make_shared<Call>();
    platform::Error err = RunBounded(ctx, call, [entry](Call& c) {
      GError* gerr = nullptr;
      gchar* secret = secret_password_lookup_sync(Schema(), c.cancellable, &gerr, "application",
                                                  kApplication, "entry", entry.c_str(), nullptr);
      if (gerr != nullptr) {
        c.error = FromGError("looking up the secret", gerr);
      } else if (secret != nullptr) {
        c.secret = std::string(secret);
      }
      if (secret != nullptr) secret_password_free(secret);
    });
    if (err) return err;
    return call->secret;
  }

  platform::Status Store(const platform::Context& ctx, const std::string& entry,
                         const std::string& secret) override {
    if (!HasSessionBus()) return platform::Error::New("no D-Bus session bus");
    auto call = std::make_shared<Call>();
    return RunBounded(ctx, call, [entry, secret](Call& c) {
      GError* gerr = nullptr;
      gboolean ok = secret_password_store_sync(
          Schema(), SECRET_COLLECTION_DEFAULT, "Varnoc AI Desktop API key", secret.c_str(),
          c.cancellable, &gerr, "application", kApplication, "entry", entry.c_str(), nullptr);
      if (!ok || gerr != nullptr) c.error = FromGError("storing the secret", gerr);
    });
  }

  platform::Status Remove(const platform::Context& ctx, const std::string& entry) override {
    if (!HasSessionBus()) return platform::Error::New("no D-Bus session bus");
    auto call = std::make_shared<Call>();
    return RunBounded(ctx, call, [entry](Call& c) {
      GError* gerr = nullptr;
      // False without an error means there was no such entry.
      (void)secret_password_clear_sync(Schema(), c.cancellable, &gerr, "application", kApplication,
                                       "entry", entry.c_str(), nullptr);
      if (gerr != nullptr) c.error = FromGError("removing the secret", gerr);
    });
  }
};

}  // namespace

std::shared_ptr<SecretStore> NewLibsecretStore() { return std::make_shared<LibsecretStore>(); }

}  // namespace desktop
