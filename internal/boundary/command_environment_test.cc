#include "internal/boundary/command_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/boundary/confinement.h"
#include "internal/boundary/test_tree.h"
#include "platform/process.h"

namespace boundary {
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
      // Passwords by another name, pass phrases, web hooks.
      {"MYSQL_PWD", false},
      {"PGPASSWORD", false},
      {"GPG_PASSPHRASE", false},
      {"SSH_KEY_PASSPHRASE", false},
      {"SLACK_WEBHOOK_URL", false},
      {"DISCORD_WEBHOOK", false},
      {"teams_webhook_url", false},
      // Tokens and logins by their ending, and the names beside them.
      {"DEPLOY_JWT", false},
      {"jwt", true},
      {"JWT_ISSUER", true},
      {"GITLAB_CI_PAT", false},
      {"REGISTRY_PAT", false},
      {"PATH_PAT", false},
      {"PATTERN", true},
      {"MYPATH", true},
      {"DOCKERHUB_LOGIN", false},
      {"ARTIFACTORY_LOGIN", false},
      {"LOGIN_SHELL", true},
      {"STRIPE_SK", false},
      {"stripe_sk", false},
      {"TASK", true},
      {"DESK", true},
      // Git settings through the environment.
      {"GIT_CONFIG_PARAMETERS", false},
      {"GIT_CONFIG_COUNT", false},
      {"GIT_CONFIG_KEY_0", false},
      {"GIT_CONFIG_VALUE_0", false},
      {"GIT_CONFIG_GLOBAL", false},
      // The person's proxy settings, in any letter case.
      {"http_proxy", false},
      {"HTTP_PROXY", false},
      {"https_proxy", false},
      {"HTTPS_PROXY", false},
      {"Https_Proxy", false},
      {"all_proxy", false},
      {"no_proxy", false},
      {"NO_PROXY", false},
      {"ftp_proxy", false},
      {"npm_config_proxy", false},
      {"NPM_CONFIG_PROXY", false},
      {"npm_config_https_proxy", false},
      {"NPM_CONFIG_HTTPS_PROXY", false},
      {"npm_config_noproxy", false},
      {"YARN_HTTPS_PROXY", false},
      {"PIP_PROXY", false},
      {"CARGO_HTTP_PROXY", false},
      // Go's module proxy is a registry, not a proxy of the network.
      {"GOPROXY", true},
      {"GONOPROXY", true},
      {"OLDPWD", true},
      // The kept list wins over the words.
      {"GIT_AUTHOR_NAME", true},
      {"GIT_AUTHOR_EMAIL", true},
      {"GIT_COMMITTER_NAME", true},
      {"GIT_COMMITTER_EMAIL", true},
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

// A variable whose value holds a login goes whatever its name.
TEST(CommandEnvironmentTest, DropsValuesThatHoldALogin) {
  struct Case {
    const char* entry;
    bool kept;
  };
  const Case cases[] = {
      {"PIP_INDEX_URL=https://user:SECRET@pypi.example.com/simple", false},
      {"UV_INDEX_URL=https://__token__:SECRET@pypi.example.com/simple/", false},
      {"GOPROXY=https://u:SECRET@goproxy.example.com,direct", false},
      {"GOPROXY=https://proxy.golang.org,direct", true},
      {"REDIS_URL=redis://:SECRET@cache:6379/0", false},
      {"MONGODB_URI=mongodb+srv://app:SECRET@cluster0.example.net/db", false},
      {"SERVICE=https://SECRET@api.example.com/", false},
      {"FEED=https://example.com/feed?token=SECRET", false},
      {"FEED=https://example.com/feed?a=1&access_token=SECRET", false},
      {"BLOB=https://b.example.com/x?X-Amz-Signature=SECRET", false},
      {"DOWNLOAD=https://example.com/x?apikey=SECRET", false},
      {"MIRRORS=https://a.example.com https://u:p@b.example.com", false},
      {"SITE=https://example.com/path?page=2", true},
      {"SITE=https://example.com/path?page=2#token=x", true},
      {"LS_COLORS=rs=0:di=01;34:*.sig=00;36:*.key=00;36", true},
      {"QUERY=a?token=1", true},
      {"SITE=https://example.com/user@example", true},
      {"MAIL=person@example.com", true},
      {"PATH=/usr/bin:/bin", true},
      {"PS1=\\u@\\h:\\w$ ", true},
      {"GIT_AUTHOR_EMAIL=p@example.com", true},
      {"GIT_AUTHOR_NAME=https://u:p@x/", false},
      // A secret in the address's path or query: a web hook.
      {"NOTIFY=https://hooks.example.com/services/T01/B02/Zx81fQ2LmN0pR7sT9vW3yA5c", false},
      {"NOTIFY=https://hooks.example.com/services/T01/B02/xxxxxxxxxxxxxxxxxxxxxxxx", false},
      {"NOTIFY=https://example.com/hook?id=3f9a8c7d1e2b4a6f8c9d0e1f", false},
      {"NOTIFY=https://example.com/hook/3f9a8c7d1e2b4a6f8c9d.0e1f", false},
      {"NOTIFY=https://example.com/a https://example.com/Zx81fQ2LmN0pR7sT9vW3yA5c", false},
      {"NOTIFY=https://example.com/hook/Zx81fQ2LmN0pR7sT9vW", true},  // 19 characters
      {"MAVEN_REPO=https://repo.example.com/artifactory/libs-release-local-virtual", true},
      {"NVM_NODEJS_ORG_MIRROR=https://nodejs.org/dist", true},
      {"PIP_INDEX_URL=https://pypi.example.com/simple/", true},
      {"SITE=https://example.com/#Zx81fQ2LmN0pR7sT9vW3yA5c", true},  // the fragment stays home
      {"HOST=https://Zx81fQ2LmN0pR7sT9vW3yA5c.example.com/", true},
      {"IMAGE=registry.example.com/Zx81fQ2LmN0pR7sT9vW3yA5c", true},  // no address
      // Connection strings with a password.
      {"PGCONN=host=db user=app password=SECRET dbname=x", false},
      {"ODBC=Driver=x;Server=db;UID=app;Password=SECRET;", false},
      {"CONN=host=db passwd=SECRET", false},
      {"PGCONN=host=db user=app dbname=x sslmode=require", true},
      {"PROMPT=password: ", true},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> kept = CommandEnvironment({c.entry});
    EXPECT_EQ(kept.size() == 1, c.kept) << c.entry;
  }
}

// The rules that read the name and the value together.
TEST(CommandEnvironmentTest, DropsPerHostLoginsAndSecretJavaProperties) {
  struct Case {
    const char* entry;
    bool kept;
  };
  const Case cases[] = {
      {"BUNDLE_GEMS__EXAMPLE__COM=user:SECRET", false},
      {"BUNDLE_RUBYGEMS__PKG__GITHUB__COM=x-access-token:SECRET", false},
      {"bundle_gems__example__com=user:SECRET", false},
      {"BUNDLE_GEMS__EXAMPLE__COM=SECRETONLY", true},
      {"BUNDLE_WITHOUT=development:test", true},
      {"BUNDLE_PATH=vendor/bundle", true},
      {"BUNDLE_MIRROR__HTTPS://RUBYGEMS__ORG/=https://mirror.example.com/", true},
      {"BUNDLE_MIRROR__HTTPS://RUBYGEMS__ORG/=https://u:SECRET@mirror.example.com/", false},
      {"JAVA_OPTS=-Xmx2g -Ddb.password=SECRET", false},
      {"MAVEN_OPTS=-Drepo.token=SECRET -Xss4m", false},
      {"GRADLE_OPTS=-Dorg.gradle.jvmargs=-Xmx2g -Dsigning.secretKey=SECRET", false},
      {"JAVA_TOOL_OPTIONS=-Djavax.net.ssl.trustStorePassword=SECRET", false},
      {"JAVA_OPTS=-Xmx2g -Dfile.encoding=UTF-8", true},
      {"SBT_OPTS=-Dsbt.log.noformat=true", true},
      {"OTHER=-Ddb.token=SECRET", true},  // not an _OPTS variable
  };
  for (const Case& c : cases) {
    const std::vector<std::string> kept = CommandEnvironment({c.entry});
    EXPECT_EQ(kept.size() == 1, c.kept) << c.entry;
  }
}

TEST(CommandEnvironmentTest, KeepsTheOrderAndDropsEntriesWithoutAName) {
  std::vector<std::string> env = {"PATH=/usr/bin", "GITHUB_TOKEN=t", "=x",   "NOEQUALS",
                                  "HOME=/h",       "AWS_REGION=eu",  "A=1=2"};
  EXPECT_EQ(CommandEnvironment(env),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/h", "A=1=2"}));
}

// Through a real sandbox: a confined command's environment holds none of
// the secrets the rules above drop, while the same command run outside (as
// a person's approval runs it) prints every one; the twins reach both.
TEST(CommandEnvironmentTest, AConfinedCommandSeesNoneOfTheDroppedSecrets) {
  if (!CommandsConfinable()) GTEST_SKIP() << "commands cannot be confined here";
  const TestTree tree;
  const std::vector<std::string> secrets = {
      "DEPLOY_JWT=SECRET-ENV-JWT",
      "GITLAB_CI_PAT=SECRET-ENV-PAT",
      "REGISTRY_LOGIN=SECRET-ENV-LOGIN",
      "STRIPE_SK=SECRET-ENV-SK",
      "BUNDLE_GEMS__EXAMPLE__COM=user:SECRET-ENV-BUNDLE",
      "NOTIFY=https://hooks.example.com/services/T01/B02/SECRETxENVxHOOKx0123456789",
      "PGCONN=host=db user=app password=SECRET-ENV-LIBPQ",
      "JAVA_OPTS=-Xmx2g -Ddb.password=SECRET-ENV-JAVA",
  };
  const std::vector<std::string> twins = {
      "BUNDLE_WITHOUT=development:test",
      "MAVEN_REPO=https://repo.example.com/artifactory/libs-release-local-virtual",
      "SBT_OPTS=-Dsbt.log.noformat=true",
      "PGSERVICE=host=db user=app dbname=twin",
  };
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/env";
  spec.dir = tree.path();
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.env.insert(spec.env.end(), secrets.begin(), secrets.end());
  spec.env.insert(spec.env.end(), twins.begin(), twins.end());
  Confinement::Options options;
  options.root = tree.path();
  platform::Result<std::shared_ptr<Confinement>> c = Confinement::New(options);
  ASSERT_TRUE(c.ok()) << c.error().text();
  platform::Result<platform::ProcessOutcome> confined =
      (*c)->Run(platform::Context::Background(), spec);
  platform::Result<platform::ProcessOutcome> outside =
      (*c)->RunOutside(platform::Context::Background(), spec);
  ASSERT_TRUE(confined.ok()) << confined.error().text();
  ASSERT_TRUE(outside.ok()) << outside.error().text();
  for (const std::string& entry : secrets) {
    EXPECT_EQ(confined->output.find(entry), std::string::npos) << entry << " read confined";
    EXPECT_NE(outside->output.find(entry), std::string::npos) << entry << " unread outside";
  }
  for (const std::string& entry : twins) {
    EXPECT_NE(confined->output.find(entry), std::string::npos) << entry;
    EXPECT_NE(outside->output.find(entry), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace boundary
