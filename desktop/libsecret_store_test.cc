#include <glib.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/auth/store.h"
#include "desktop/secret_store.h"
#include "platform/files.h"

namespace desktop {
namespace {

// Restores one environment variable when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LibsecretStoreWithoutBusTest, FailsAtOnce) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
  std::shared_ptr<SecretStore> secrets = NewLibsecretStore();
  auto got = secrets->Lookup(platform::Context::Background(), kApiKeyEntry);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "no D-Bus session bus");
  EXPECT_EQ(secrets->Store(platform::Context::Background(), kApiKeyEntry, "k").error().text(),
            "no D-Bus session bus");
  EXPECT_EQ(secrets->Remove(platform::Context::Background(), kApiKeyEntry).error().text(),
            "no D-Bus session bus");
  std::vector<std::string> log;
  EXPECT_EQ(ReadStoredApiKey(*secrets, [&](std::string_view l) { log.emplace_back(l); }), "");
  EXPECT_EQ(log, std::vector<std::string>{
                     "secrets: protected storage is unavailable: no D-Bus session bus"});
}

// Runs only on the private session of libsecret_integration.sh.
class LibsecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* on = ::getenv("VARNOC_SECRET_SERVICE");
    if (on == nullptr || std::string(on) != "1") {
      GTEST_SKIP() << "needs a Secret Service (libsecret_integration.sh)";
    }
  }
};

TEST_F(LibsecretStoreTest, StoresLooksUpAndReplaces) {
  std::shared_ptr<SecretStore> secrets = NewLibsecretStore();
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
  auto missing = secrets->Lookup(ctx, kApiKeyEntry);
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(secrets->Store(ctx, kApiKeyEntry, "sk-first").ok());
  ASSERT_TRUE(secrets->Store(ctx, kApiKeyEntry, "sk-second \xE2\x9C\x93").ok());
  ASSERT_TRUE(secrets->Store(ctx, "other-entry", "other").ok());

  // A new store sees what the first one wrote.
  std::shared_ptr<SecretStore> again = NewLibsecretStore();
  auto got = again->Lookup(ctx, kApiKeyEntry);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, std::optional<std::string>("sk-second \xE2\x9C\x93"));
  EXPECT_EQ(ReadStoredApiKey(*again, nullptr), "sk-second \xE2\x9C\x93");

  ASSERT_TRUE(again->Remove(ctx, "other-entry").ok());
  EXPECT_EQ(*secrets->Lookup(ctx, "other-entry"), std::nullopt);
  EXPECT_TRUE(again->Remove(ctx, "other-entry").ok());  // already gone
  EXPECT_EQ(*secrets->Lookup(ctx, kApiKeyEntry),
            std::optional<std::string>("sk-second \xE2\x9C\x93"));
  cancel();
}

TEST_F(LibsecretStoreTest, EndedContextDoesNotWait) {
  std::shared_ptr<SecretStore> secrets = NewLibsecretStore();
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  cancel();
  auto start = platform::Clock::now();
  auto got = secrets->Lookup(ctx, kApiKeyEntry);
  EXPECT_LT(platform::Clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "the Secret Service did not answer: context canceled");
}

// The scripted Secret Service of fake_secret_service_main.cc, one per test,
// on the private session bus of the desktop_libsecret_prompt test. Its one
// item, the API key entry, is locked: every lookup meets the unlock prompt.
class LibsecretPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* on = ::getenv("VARNOC_FAKE_SECRET_SERVICE");
    if (on == nullptr || std::string(on) != "1") {
      GTEST_SKIP() << "needs a private session bus (the desktop_libsecret_prompt test)";
    }
    criticals_ = 0;
    handler_ = g_log_set_handler(
        nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        &LibsecretPromptTest::Count, nullptr);
    gio_handler_ = g_log_set_handler(
        "GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        &LibsecretPromptTest::Count, nullptr);
    secret_handler_ = g_log_set_handler(
        "libsecret", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        &LibsecretPromptTest::Count, nullptr);
    std::string program = FAKE_SECRET_SERVICE;
    std::string item = std::string(kApiKeyEntry) + "=sk-locked";
    std::vector<char*> argv = {program.data(), dir_.data(), item.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(WaitFor([&] { return Exists("ready"); }));
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The next test's service is a new process: libsecret forgets this one.
    secret_service_disconnect();
    (void)platform::RemoveAll(dir_);
    if (handler_ != 0) g_log_remove_handler(nullptr, handler_);
    if (gio_handler_ != 0) g_log_remove_handler("GLib-GIO", gio_handler_);
    if (secret_handler_ != 0) g_log_remove_handler("libsecret", secret_handler_);
  }

  static void Count(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    criticals_++;
    fprintf(stderr, "logged by GLib: %s\n", message);
  }

  bool Exists(const char* name) { return platform::FileExists(platform::JoinPath(dir_, name)); }
  void Touch(const char* name) {
    ASSERT_TRUE(platform::WriteFile(platform::JoinPath(dir_, name), "", 0600).ok());
  }
  // Waits (up to a minute, for a loaded machine) until `ready` holds.
  template <typename F>
  bool WaitFor(F ready) {
    for (int i = 0; i < 6000; i++) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
  }

  static std::atomic<int> criticals_;
  std::string dir_ = *platform::MakeTempDir("fake-secret-service-");
  pid_t pid_ = -1;
  guint handler_ = 0, gio_handler_ = 0, secret_handler_ = 0;
};

std::atomic<int> LibsecretPromptTest::criticals_{0};

// The prompt is on screen longer than a call may wait for an answer: the
// lookup waits for the user, says meanwhile that it does, and then gives
// the secret.
TEST_F(LibsecretPromptTest, WaitsForTheUserAtTheUnlockPrompt) {
  std::shared_ptr<SecretStore> secrets = NewLibsecretStore();
  EXPECT_FALSE(secrets->WaitingForUnlock());
  platform::Result<std::optional<std::string>> got = platform::Error::New("not yet");
  std::thread lookup([&] {
    auto [ctx, cancel] =
        platform::Context::WithTimeout(platform::Context::Background(), kSecretLookupLimit);
    got = secrets->Lookup(ctx, kApiKeyEntry);
    cancel();
  });
  ASSERT_TRUE(WaitFor([&] { return Exists("prompted") && secrets->WaitingForUnlock(); }));
  std::this_thread::sleep_for(kSecretLookupTimeout + std::chrono::seconds(1));
  EXPECT_TRUE(secrets->WaitingForUnlock());
  // What waits is named, once however many lookups wait.
  EXPECT_EQ(secrets->EntriesWaitingForUnlock(), std::vector<std::string>{kApiKeyEntry});
  Touch("unlock");
  lookup.join();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, std::optional<std::string>("sk-locked"));
  EXPECT_FALSE(secrets->WaitingForUnlock());
  EXPECT_TRUE(secrets->EntriesWaitingForUnlock().empty());
  EXPECT_FALSE(Exists("dismissed"));
  EXPECT_EQ(criticals_.load(), 0);
}

// A dismissed prompt is a refusal, kept for the rest of the run: the next
// lookup does not ask again.
TEST_F(LibsecretPromptTest, ARefusalIsToldAndNotAskedAgain) {
  std::shared_ptr<SecretStore> secrets = NewLibsecretStore();
  std::thread user([&] {
    if (WaitFor([&] { return Exists("prompted"); })) Touch("refuse");
  });
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), kSecretLookupLimit);
  auto got = secrets->Lookup(ctx, kApiKeyEntry);
  user.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "unlocking the keyring was refused");
  ASSERT_NE(got.error().Find<auth::StorageFault>(), nullptr);
  EXPECT_EQ(*got.error().Find<auth::StorageFault>(), auth::StorageFault::kRefused);

  ASSERT_TRUE(platform::RemoveAll(platform::JoinPath(dir_, "refuse")).ok());
  auto again = secrets->Lookup(ctx, kApiKeyEntry);
  cancel();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "unlocking the keyring was refused");
  EXPECT_FALSE(Exists("prompted"));
  EXPECT_EQ(criticals_.load(), 0);
}

// A prompt nobody answers within the store's wait (shortened here) is taken
// off the screen and reads as a keyring that stayed locked, for this lookup
// and, without asking again, the next.
TEST_F(LibsecretPromptTest, APromptNotAnsweredInTimeIsAKeyringThatStayedLocked) {
  std::shared_ptr<SecretStore> secrets = NewLibsecretStore(std::chrono::milliseconds(1500));
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), kSecretLookupLimit);
  auto start = platform::Clock::now();
  auto got = secrets->Lookup(ctx, kApiKeyEntry);
  EXPECT_GE(platform::Clock::now() - start, std::chrono::milliseconds(1500));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "the keyring stayed locked (it was not unlocked within 1500 ms)");
  ASSERT_NE(got.error().Find<auth::StorageFault>(), nullptr);
  EXPECT_EQ(*got.error().Find<auth::StorageFault>(), auth::StorageFault::kLocked);
  EXPECT_TRUE(KeyringStayedShut(got.error()));
  // The service completes the dismissed prompt a moment later.
  EXPECT_TRUE(WaitFor([&] { return Exists("dismissed") && !Exists("prompted"); }));
  EXPECT_FALSE(secrets->WaitingForUnlock());

  ASSERT_TRUE(platform::RemoveAll(platform::JoinPath(dir_, "dismissed")).ok());
  auto again = secrets->Lookup(ctx, kApiKeyEntry);
  cancel();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), got.error().text());
  EXPECT_FALSE(Exists("prompted"));
  EXPECT_EQ(criticals_.load(), 0);
}

// A lookup cut while the prompt is up returns at once with the cut's
// error, takes the prompt off the screen, and leaves GLib without a task
// returned twice or with a null error (libsecret's own prompt, cancelled,
// does that).
TEST_F(LibsecretPromptTest, ACutWhileThePromptIsUpEndsCleanly) {
  std::shared_ptr<SecretStore> secrets = NewLibsecretStore();
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::thread cutter([&, cancel = cancel] {
    if (WaitFor([&] { return secrets->WaitingForUnlock(); })) cancel();
  });
  auto got = secrets->Lookup(ctx, kApiKeyEntry);
  cutter.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "the Secret Service did not answer: context canceled");
  EXPECT_TRUE(WaitFor([&] { return Exists("dismissed") && !secrets->WaitingForUnlock(); }));
  // The service's late Completed signal reaches nobody.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(criticals_.load(), 0);

  // The keyring may still be unlocked for the next lookup.
  std::thread user([&] {
    if (WaitFor([&] { return Exists("prompted"); })) Touch("unlock");
  });
  auto [ctx2, cancel2] =
      platform::Context::WithTimeout(platform::Context::Background(), kSecretLookupLimit);
  auto later = secrets->Lookup(ctx2, kApiKeyEntry);
  cancel2();
  user.join();
  ASSERT_TRUE(later.ok()) << later.error().text();
  EXPECT_EQ(*later, std::optional<std::string>("sk-locked"));
}

// A real gnome-keyring with its login keyring locked, on the second session
// of libsecret_locked_integration.sh (the first stored the entries). Lookups
// cut while the real unlock prompt is up return with the cut's error, leave
// GLib without a complaint (libsecret's own prompt, cancelled there,
// completes a task with a null error and another twice, and the lookups
// never return) and take the prompt off the screen.
TEST(LibsecretLockedTest, LookupsCutWhileTheRealPromptIsUpEndCleanly) {
  const char* phase = ::getenv("VARNOC_LOCKED_KEYRING");
  if (phase == nullptr) GTEST_SKIP() << "needs a locked keyring (libsecret_locked_integration.sh)";
  std::shared_ptr<SecretStore> secrets = NewLibsecretStore();
  const std::vector<std::string> entries = {kApiKeyEntry, "sign-in/a/access_token"};
  if (std::string(phase) == "store") {
    auto [ctx, cancel] =
        platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
    for (const std::string& entry : entries) {
      ASSERT_TRUE(secrets->Store(ctx, entry, "secret of " + entry).ok());
    }
    cancel();
    return;
  }
  static std::atomic<int> complaints{0};
  GLogLevelFlags levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);
  auto count = [](const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
    complaints++;
    fprintf(stderr, "logged by %s: %s\n", domain != nullptr ? domain : "GLib", message);
  };
  guint gio = g_log_set_handler("GLib-GIO", levels, count, nullptr);
  guint lib = g_log_set_handler("libsecret", levels, count, nullptr);
  guint glib = g_log_set_handler("GLib", levels, count, nullptr);

  auto [cut_ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  const platform::Context ctx = cut_ctx;
  std::vector<platform::Result<std::optional<std::string>>> got(4,
                                                                platform::Error::New("not asked"));
  std::vector<std::thread> lookups;
  for (size_t i = 0; i < got.size(); i++) {
    lookups.emplace_back([&, i] { got[i] = secrets->Lookup(ctx, entries[i % 2]); });
  }
  for (int i = 0; i < 6000 && !secrets->WaitingForUnlock(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(secrets->WaitingForUnlock()) << "the unlock prompt never came up";
  cancel();
  for (std::thread& t : lookups) t.join();
  for (const auto& r : got) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "the Secret Service did not answer: context canceled");
  }
  for (int i = 0; i < 6000 && secrets->WaitingForUnlock(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(secrets->WaitingForUnlock());
  // Late signals of the dismissed prompt reach nobody.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(complaints.load(), 0);
  g_log_remove_handler("GLib-GIO", gio);
  g_log_remove_handler("libsecret", lib);
  g_log_remove_handler("GLib", glib);
}

TEST(LibsecretStoreWithoutBusTest, NoBusIsAMissingSecretService) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
  auto got = NewLibsecretStore()->Lookup(platform::Context::Background(), kApiKeyEntry);
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.error().Find<auth::StorageFault>(), nullptr);
  EXPECT_EQ(*got.error().Find<auth::StorageFault>(), auth::StorageFault::kMissing);
}

TEST(EntryLabelTest, NamesWhatTheEntryHolds) {
  EXPECT_EQ(EntryLabel(kApiKeyEntry), "Varnoc AI Desktop API key");
  EXPECT_EQ(EntryLabel("sign-in/acct-1/access_token"),
            "Varnoc AI Desktop sign-in (sign-in/acct-1/access_token)");
}

}  // namespace
}  // namespace desktop
