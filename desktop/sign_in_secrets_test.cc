#include "desktop/sign_in_secrets.h"

#include <gtest/gtest.h>

#include "desktop/internal/auth/session.h"
#include "desktop/internal/auth/session_file.h"
#include "platform/files.h"

namespace desktop {
namespace {

TEST(SignInSecretsTest, TokensLiveInTheSecretStoreAndLeaveWithTheAccount) {
  platform::Result<std::string> dir = platform::MakeTempDir("sign-in-secrets-");
  ASSERT_TRUE(dir.ok());
  std::string path = *dir + "/.ulmor/session.json";
  auto secrets = std::make_shared<MemorySecretStore>();
  std::vector<std::string> log;
  auto open = [&] {
    return auth::NewSession(
        auth::NewStore(path, {.secrets = SignInSecrets(secrets),
                              .log = [&](std::string_view l) { log.emplace_back(l); }}),
        "http://127.0.0.1:1");
  };
  auth::Tokens t;
  t.access_token = "AT-secret";
  t.refresh_token = "RT-secret";
  t.expires_at = platform::Now() + std::chrono::hours(1);
  t.account_id = "personal";
  std::shared_ptr<auth::Session> session = open();
  ASSERT_TRUE(session->Save(t).ok());
  EXPECT_EQ(session->Where(), "file at " + path);
  EXPECT_EQ(platform::ReadFile(path)->find("secret"), std::string::npos);
  platform::Context ctx;
  EXPECT_EQ(*secrets->Lookup(ctx, "sign-in/personal/access_token"),
            std::optional<std::string>("AT-secret"));

  // The next process signs in from the file and the secret store.
  EXPECT_EQ(*open()->AccessToken(ctx), "AT-secret");

  // Removing the last account removes the file (its revocations go
  // nowhere) and the secrets.
  ASSERT_TRUE(open()->SignOut().ok());
  EXPECT_FALSE(platform::FileExists(path));
  EXPECT_EQ(*secrets->Lookup(ctx, "sign-in/personal/refresh_token"), std::nullopt);
  EXPECT_TRUE(log.empty());

  // Without a Secret Service the tokens stay in memory, and the file and
  // the log say so.
  secrets->SetFailure(platform::Error::New("no D-Bus session bus"));
  session = open();
  ASSERT_TRUE(session->Save(t).ok());
  EXPECT_EQ(*session->AccessToken(ctx), "AT-secret");
  EXPECT_EQ(platform::ReadFile(path)->find("secret"), std::string::npos);
  EXPECT_EQ(session->Where(), "file at " + path + " (tokens kept in memory only)");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "sign-in: protected storage is unavailable (no D-Bus session bus); tokens are kept in "
            "memory only and the sign-in will not persist after the program ends");
  EXPECT_EQ(SignInSecrets(nullptr), nullptr);
  (void)platform::RemoveAll(*dir);
}

}  // namespace
}  // namespace desktop
