// The Secret Service through libsecret. libsecret's calls block on D-Bus, so
// each runs on a task of its own and the caller waits only as long as its
// context allows; a call left behind is cancelled (unless a prompt is up)
// and finishes by itself.
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/auth/store.h"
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
  // A bus without a Secret Service answers that the name has no owner or
  // cannot be started.
  bool missing =
      err != nullptr && (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND));
  std::string text = fmt::format("{}: {}", what, err != nullptr ? err->message : "failed");
  if (err != nullptr) g_error_free(err);
  if (missing) return platform::Error::WithDetail(std::move(text), auth::StorageFault::kMissing);
  return platform::Error::New(std::move(text));
}

platform::Error NoBus() {
  return platform::Error::WithDetail("no D-Bus session bus", auth::StorageFault::kMissing);
}

// What the waiting caller sees of the store: how many calls have the
// keyring's unlock prompt on screen, and the entries whose lookups wait for
// an unlock (each as often as it is waited for).
struct Prompts {
  std::atomic<int> up{0};
  std::mutex mu;
  std::multiset<std::string> waiting;  // guarded by mu
};

// Counts a lookup of `entry` as waiting for the unlock while it lives.
class WaitingEntry {
 public:
  WaitingEntry(Prompts& prompts, std::string entry) : prompts_(prompts), entry_(std::move(entry)) {
    std::lock_guard<std::mutex> hold(prompts_.mu);
    prompts_.waiting.insert(entry_);
  }
  ~WaitingEntry() {
    std::lock_guard<std::mutex> hold(prompts_.mu);
    prompts_.waiting.erase(prompts_.waiting.find(entry_));
  }
  WaitingEntry(const WaitingEntry&) = delete;
  WaitingEntry& operator=(const WaitingEntry&) = delete;

 private:
  Prompts& prompts_;
  const std::string entry_;
};

// "2 minutes", "3 seconds", "1500 ms".
std::string WaitText(std::chrono::milliseconds wait) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  if (wait >= minutes(1) && wait % minutes(1) == std::chrono::milliseconds(0)) {
    long n = static_cast<long>(std::chrono::duration_cast<minutes>(wait).count());
    return fmt::format("{} minute{}", n, n == 1 ? "" : "s");
  }
  if (wait % seconds(1) == std::chrono::milliseconds(0)) {
    long n = static_cast<long>(std::chrono::duration_cast<seconds>(wait).count());
    return fmt::format("{} second{}", n, n == 1 ? "" : "s");
  }
  return fmt::format("{} ms", static_cast<long>(wait.count()));
}

// Runs `work` on a task of its own and waits for it or for `ctx`; with
// `prompts`, also for kSecretLookupTimeout at most while no unlock prompt
// of the store is on screen.
platform::Error RunBounded(const platform::Context& ctx, std::shared_ptr<Call> call,
                           const Prompts* prompts, std::function<void(Call&)> work) {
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
  // The time to answer runs only while no prompt waits for the user.
  platform::Clock::duration answering{};
  bool done = false, slow = false;
  {
    std::unique_lock<std::mutex> lock(call->mu);
    while (!call->done && !ctx.Done()) {
      constexpr auto kSlice = std::chrono::milliseconds(100);
      auto before = platform::Clock::now();
      call->cv.wait_for(lock, kSlice);
      if (prompts != nullptr && prompts->up.load() == 0) {
        answering += platform::Clock::now() - before;
      }
      if (answering >= kSecretLookupTimeout) {
        slow = true;
        break;
      }
    }
    done = call->done;
  }
  ctx.RemoveCallback(id);
  // A cut caller gets the cut's error, also when the work, cancelled by it,
  // ended first with an error of its own.
  if (!done || ctx.Done()) {
    // The cancellable reaches libsecret only outside a prompt, and this
    // store's own prompt (UnlockPrompt): cancelling is safe.
    g_cancellable_cancel(call->cancellable);
    if (slow)
      return platform::Errorf("the Secret Service did not answer within {} s",
                              kSecretLookupTimeout.count());
    return platform::Wrapf(ctx.Err(), "the Secret Service did not answer");
  }
  return call->error;
}

// The keyring's unlock prompt, driven over D-Bus here rather than by
// libsecret: libsecret 0.20 mishandles a prompt that its cancellable ends
// (it dismisses the prompt and completes its task with a null error, or
// twice, and the waiting call never returns). This prompt ends when the
// user answers, or is dismissed by us when `wait` has passed or the caller
// stopped waiting (`cut`).
class UnlockPrompt {
 public:
  UnlockPrompt(GDBusConnection* bus, std::string owner, std::string path, GCancellable* cut,
               std::chrono::milliseconds wait)
      : bus_(bus), owner_(std::move(owner)), path_(std::move(path)), cut_(cut), wait_(wait) {}

  // Shows the prompt and waits for the user's answer: true when unlocked.
  platform::Status Run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    guint signal = g_dbus_connection_signal_subscribe(
        bus_, owner_.c_str(), "org.freedesktop.Secret.Prompt", "Completed", path_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &UnlockPrompt::OnCompleted, this, nullptr);
    GError* gerr = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, owner_.c_str(), path_.c_str(), "org.freedesktop.Secret.Prompt", "Prompt",
        g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(std::chrono::milliseconds(kSecretLookupTimeout).count()), nullptr, &gerr);
    platform::Status result = platform::OkStatus();
    if (reply == nullptr) {
      result = FromGError("showing the keyring's unlock prompt", gerr);
    } else {
      g_variant_unref(reply);
      GSource* limit = g_timeout_source_new(static_cast<guint>(wait_.count()));
      g_source_set_callback(limit, &UnlockPrompt::OnLimit, this, nullptr);
      g_source_attach(limit, context);
      GSource* cut = g_cancellable_source_new(cut_);
      g_source_set_callback(cut, G_SOURCE_FUNC(&UnlockPrompt::OnCut), this, nullptr);
      g_source_attach(cut, context);
      while (!completed_ && !out_of_time_ && !cut_off_) g_main_context_iteration(context, TRUE);
      g_source_destroy(limit);
      g_source_unref(limit);
      g_source_destroy(cut);
      g_source_unref(cut);
      if ((out_of_time_ || cut_off_) && !completed_) {
        // Takes the prompt off the screen; its Completed is not waited for.
        GVariant* dismissed = g_dbus_connection_call_sync(
            bus_, owner_.c_str(), path_.c_str(), "org.freedesktop.Secret.Prompt", "Dismiss",
            g_variant_new("()"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            static_cast<int>(std::chrono::milliseconds(kSecretLookupTimeout).count()), nullptr,
            nullptr);
        if (dismissed != nullptr) g_variant_unref(dismissed);
        if (cut_off_) {
          result = platform::Error::New("the caller stopped waiting for the keyring");
        } else {
          result = platform::Error::WithDetail(
              fmt::format("the keyring stayed locked (it was not unlocked within {})",
                          WaitText(wait_)),
              auth::StorageFault::kLocked);
        }
      } else if (dismissed_) {
        result = platform::Error::WithDetail("unlocking the keyring was refused",
                                             auth::StorageFault::kRefused);
      }
    }
    g_dbus_connection_signal_unsubscribe(bus_, signal);
    // Lets an answer already queued for this context go before it does.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
  }

 private:
  static void OnCompleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer self) {
    auto* p = static_cast<UnlockPrompt*>(self);
    if (p->completed_) return;
    gboolean dismissed = TRUE;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) {
      g_variant_get_child(params, 0, "b", &dismissed);
    }
    p->completed_ = true;
    p->dismissed_ = dismissed;
  }

  static gboolean OnLimit(gpointer self) {
    static_cast<UnlockPrompt*>(self)->out_of_time_ = true;
    return G_SOURCE_REMOVE;
  }

  static gboolean OnCut(GCancellable*, gpointer self) {
    static_cast<UnlockPrompt*>(self)->cut_off_ = true;
    return G_SOURCE_REMOVE;
  }

  GDBusConnection* bus_;
  const std::string owner_;
  const std::string path_;
  bool completed_ = false;
  bool dismissed_ = false;
  GCancellable* cut_;
  const std::chrono::milliseconds wait_;
  bool out_of_time_ = false;
  bool cut_off_ = false;
};

// GLib frees each of these with its own function.
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;

GHashTable* Attributes(const std::string& entry) {
  return secret_attributes_build(Schema(), "application", kApplication, "entry", entry.c_str(),
                                 nullptr);
}

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds unlock_wait) {
    shared_->unlock_wait = unlock_wait;
  }

  platform::Result<std::optional<std::string>> Lookup(const platform::Context& ctx,
                                                      const std::string& entry) override {
    if (!HasSessionBus()) return NoBus();
    auto call = std::make_shared<Call>();
    std::shared_ptr<Shared> shared = shared_;
    platform::Error err = RunBounded(ctx, call, shared->prompts.get(),
                                     [entry, shared](Call& c) { LookupOn(c, entry, *shared); });
    if (err) return err;
    return call->secret;
  }

  bool WaitingForUnlock() override { return shared_->prompts->up.load() > 0; }

  std::vector<std::string> EntriesWaitingForUnlock() override {
    Prompts& prompts = *shared_->prompts;
    if (prompts.up.load() == 0) return {};
    std::lock_guard<std::mutex> hold(prompts.mu);
    std::vector<std::string> out;
    for (const std::string& entry : prompts.waiting) {
      if (out.empty() || out.back() != entry) out.push_back(entry);
    }
    return out;
  }

  // Changes pass no cancellable to libsecret: a change to a locked
  // collection prompts inside libsecret, whose prompt must not be cancelled
  // (see UnlockPrompt). A caller who stops waiting leaves the call to end
  // when the user answers.
  platform::Status Store(const platform::Context& ctx, const std::string& entry,
                         const std::string& secret) override {
    if (!HasSessionBus()) return NoBus();
    auto call = std::make_shared<Call>();
    std::string label = EntryLabel(entry);
    return RunBounded(ctx, call, nullptr, [entry, secret, label](Call& c) {
      GError* gerr = nullptr;
      gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               secret.c_str(), nullptr, &gerr, "application",
                                               kApplication, "entry", entry.c_str(), nullptr);
      if (!ok || gerr != nullptr) c.error = FromGError("storing the secret", gerr);
    });
  }

  platform::Status Remove(const platform::Context& ctx, const std::string& entry) override {
    if (!HasSessionBus()) return NoBus();
    auto call = std::make_shared<Call>();
    return RunBounded(ctx, call, nullptr, [entry](Call& c) {
      GError* gerr = nullptr;
      // False without an error means there was no such entry.
      (void)secret_password_clear_sync(Schema(), nullptr, &gerr, "application", kApplication,
                                       "entry", entry.c_str(), nullptr);
      if (gerr != nullptr) c.error = FromGError("removing the secret", gerr);
    });
  }

 private:
  struct Shared {
    std::shared_ptr<Prompts> prompts = std::make_shared<Prompts>();
    std::chrono::milliseconds unlock_wait = kSecretUnlockWait;  // set once, at the start
    // One unlock prompt at a time; a refusal (or a prompt nobody answered)
    // is kept, so that the user is asked once per run.
    std::mutex unlock_mu;
    platform::Error refused;  // guarded by unlock_mu
  };

  // Looks the entry up without unlocking; when its item is locked, unlocks
  // it with the user and looks again.
  static void LookupOn(Call& c, const std::string& entry, Shared& shared) {
    GError* gerr = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c.cancellable, &gerr));
    if (service == nullptr) {
      c.error = FromGError("looking up the secret", gerr);
      return;
    }
    for (int round = 0; round < 2; round++) {
      GHashTable* attributes = Attributes(entry);
      GList* items = secret_service_search_sync(service.get(), Schema(), attributes,
                                                SECRET_SEARCH_LOAD_SECRETS, c.cancellable, &gerr);
      g_hash_table_unref(attributes);
      if (gerr != nullptr) {
        c.error = FromGError("looking up the secret", gerr);
        return;
      }
      GList* locked = nullptr;
      for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
          if (locked == nullptr) locked = l;
          continue;
        }
        if (SecretValue* value = secret_item_get_secret(item)) {
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          c.secret = std::string(bytes, length);
          secret_value_unref(value);
          break;
        }
      }
      std::string path = locked != nullptr && !c.secret
                             ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(locked->data))
                             : "";
      g_list_free_full(items, g_object_unref);
      if (path.empty()) return;
      // Unlocked, and still locked: the entry is there but cannot be read,
      // which is not the same as no entry at all.
      if (round == 1) {
        c.error = platform::Error::WithDetail("the keyring stayed locked",
                                              auth::StorageFault::kLocked);
        return;
      }
      WaitingEntry waiting(*shared.prompts, entry);
      if (platform::Status s = Unlock(service.get(), path, c.cancellable, shared); !s.ok()) {
        c.error = s.error();
        return;
      }
    }
  }

  // Asks the Secret Service to unlock the item at `path`, through its
  // prompt when it needs one.
  static platform::Status Unlock(SecretService* service, const std::string& path, GCancellable* cut,
                                 Shared& shared) {
    std::lock_guard<std::mutex> one(shared.unlock_mu);
    if (shared.refused) return shared.refused;
    // A caller who stopped waiting while another prompt was up asks nobody.
    if (g_cancellable_is_cancelled(cut)) {
      return platform::Error::New("the caller stopped waiting for the keyring");
    }
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GError* gerr = nullptr;
    const gchar* paths[] = {path.c_str(), nullptr};
    GVariant* reply = g_dbus_proxy_call_sync(
        proxy, "Unlock", g_variant_new("(@ao)", g_variant_new_objv(paths, -1)),
        G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(std::chrono::milliseconds(kSecretLookupTimeout).count()), nullptr, &gerr);
    if (reply == nullptr) return FromGError("unlocking the keyring", gerr);
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(@ao&o)", nullptr, &prompt);
    std::string prompt_path = prompt != nullptr ? prompt : "/";
    g_variant_unref(reply);
    if (prompt_path == "/") return platform::OkStatus();
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    std::string owner_name = owner != nullptr ? owner : "";
    g_free(owner);
    shared.prompts->up.fetch_add(1);
    platform::Status s = UnlockPrompt(g_dbus_proxy_get_connection(proxy), owner_name, prompt_path,
                                      cut, shared.unlock_wait)
                             .Run();
    shared.prompts->up.fetch_sub(1);
    if (!s.ok()) {
      const auth::StorageFault* fault = s.error().Find<auth::StorageFault>();
      if (fault != nullptr && *fault != auth::StorageFault::kOther) shared.refused = s.error();
    }
    return s;
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

std::shared_ptr<SecretStore> NewLibsecretStore(std::chrono::milliseconds unlock_wait) {
  return std::make_shared<LibsecretStore>(unlock_wait);
}

}  // namespace desktop
