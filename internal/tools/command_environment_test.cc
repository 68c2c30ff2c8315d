#include "internal/tools/command_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools {
namespace {

TEST(CommandEnvironmentTest, DropsCredentialsAndAccountsAndKeepsWhatToolsNeed) {
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      // The words, in any letter case and anywhere in the name.
      {"API_KEY", false},
      {"my_api_key", false},
      {"STRIPE_SECRET", false},
      {"NPM_TOKEN", false},
      {"DB_PASSWORD", false},
      {"MYSQL_PASSWD", false},
      {"GOOGLE_APPLICATION_CREDENTIALS", false},
      {"BASIC_AUTH", false},
      {"OAUTH_CLIENT", false},
      {"XDG_SESSION_ID", false},
      {"DBUS_SESSION_BUS_ADDRESS", false},
      {"BROWSER_COOKIE", false},
      {"GIT_ASKPASS", false},
      {"SSHPASS", false},
      {"REDIS_PASS", false},
      {"SENTRY_DSN", false},
      {"DATABASE_URL", false},
      {"AWS_ACCESS_KEY_ID", false},
      {"AWS_PROFILE", false},
      {"AZURE_CLIENT_ID", false},
      {"ARM_TENANT_ID", false},
      {"GOOGLE_CLOUD_PROJECT", false},
      {"GCLOUD_PROJECT", false},
      {"CLOUDSDK_CONFIG", false},
      {"GH_HOST", false},
      {"GITHUB_ACTOR", false},
      {"GITLAB_HOST", false},
      {"BITBUCKET_USERNAME", false},
      {"HEROKU_APP", false},
      {"DOCKER_HOST", false},
      {"KUBECONFIG", false},
      {"VAULT_ADDR", false},
      {"TF_VAR_db", false},
      {"NPM_CONFIG__AUTH", false},
      {"OPENAI_BASE_URL", false},
      {"ANTHROPIC_MODEL", false},
      {"GORVANE_MODEL", false},
      {"HF_HOME", false},
      {"SSH_AUTH_SOCK", false},
      {"DISPLAY", false},
      {"WAYLAND_DISPLAY", false},
      {"XAUTHORITY", false},
      {"TMPDIR", false},
      // The kept list wins over the words.
      {"GIT_AUTHOR_NAME", true},
      {"GIT_AUTHOR_EMAIL", true},
      {"GIT_COMMITTER_NAME", true},
      {"GIT_COMMITTER_EMAIL", true},
      {"http_proxy", true},
      {"HTTPS_PROXY", true},
      {"no_proxy", true},
      {"NO_PROXY", true},
      // What tools need.
      {"PATH", true},
      {"HOME", true},
      {"LANG", true},
      {"LC_ALL", true},
      {"TERM", true},
      {"USER", true},
      {"NVM_DIR", true},
      {"PYENV_ROOT", true},
      {"RUSTUP_HOME", true},
      {"CARGO_HOME", true},
      {"GOPATH", true},
      {"JAVA_HOME", true},
      {"VIRTUAL_ENV", true},
      {"NODE_ENV", true},
      {"CI", true},
      {"EDITOR", true},
      {"PWD", true},
      {"XDG_RUNTIME_DIR", true},
      {"COMPASS_MODE", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeptInCommandEnvironment(c.name), c.kept) << c.name;
  }
}

TEST(CommandEnvironmentTest, KeepsTheOrderAndDropsEntriesWithoutAName) {
  std::vector<std::string> env = {"PATH=/usr/bin", "GITHUB_TOKEN=t", "=x",   "NOEQUALS",
                                  "HOME=/h",       "AWS_REGION=eu",  "A=1=2"};
  EXPECT_EQ(CommandEnvironment(env),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/h", "A=1=2"}));
}

}  // namespace
}  // namespace tools
