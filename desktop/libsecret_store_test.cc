#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "desktop/secret_store.h"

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

}  // namespace
}  // namespace desktop
