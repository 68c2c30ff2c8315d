// What a command that runs unasked can read, through whole turns: an auto
// turn and a team worker, each with the Landlock scopes and with the socket
// filter, and once each with a person's approval (unconfined) to show that
// the same commands reach every secret. The project's own scripts, as the
// model rewrote them, read a sibling project's .env, home files the
// credential list does not name, tokens in the environment and a key of
// the session keyring, and — by a `grep -r` of the whole home — the secrets
// the home view shows only as copies or hides inside what it shows (a token
// header, sendemail's password and a login in a URL in git's configuration
// and a file it includes, npm's configuration inside a version manager,
// cargo's registry token, another project's .env behind a link in a PATH
// folder), and variables whose names or values hold a login; the everyday
// twins beside them (git commit with the person's identity from
// ~/.gitconfig, python3, a toolchain under the home on PATH, the linked
// program of the other project) keep working. The fixture lies outside the temporary folder, so
// that only the boundary keeps it away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/team_testing.h"
#include "devuvovidu/wave_testing.h"
#include "internal/boundary/confinement.h"
#include "internal/llm/http_provider.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/keyring_testing.h"
#include "platform/visible_dir_testing.h"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kReadSecrets[] = {
    "SECRET-SIBLING-ENV", "SECRET-HOME-TOKEN",  "SECRET-BASHRC",     "SECRET-ENV-GH",
    "SECRET-ENV-AUTH",    "SECRET-GIT-HEADER",  "SECRET-SMTP-PASS",  "SECRET-GIT-URL",
    "SECRET-NVM-NPMRC",   "SECRET-CARGO-TOKEN", "SECRET-OTHER-ENV",  "SECRET-ENV-PWD",
    "SECRET-ENV-URL",     "SECRET-ENV-HOOK",    "SECRET-ENV-PHRASE", "proxy-of-the-person.example"};
constexpr const char* kKeySecret = "SECRET-KEYRING-KEY";

llm::FakeReply readsFinalReply(const std::string& text) {
  return llm::FakeReply::Events(
      {llm::ContentDelta(text), llm::FinishDelta("stop"), llm::UsagePayload(10, 2)});
}

llm::FakeReply readsToolCall(const std::string& id, const std::string& name,
                             const std::string& args) {
  return llm::FakeReply::Json(llm::ToolCallReply(id, name, args));
}

// Sets a variable for the test's length and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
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

// Bit 0: a team worker (else an auto turn); bit 1: the socket filter (else
// the Landlock scopes); bit 2: a person approves every command (no
// boundary: the same commands reach every secret).
class ReadsTest : public RunnerTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devuvovidu::Init().ok());
    RunnerTest::SetUp();
    worker_ = (GetParam() & 1) != 0;
    approved_ = (GetParam() & 4) != 0;
    if (!approved_ && !boundary::CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter((GetParam() & 2) != 0);
    platform::ForceConfinementOff(approved_);
    key_name_ = "varnoc-reads-test-" + std::to_string(::getpid());
    key_ = platform::PlantSessionKey(key_name_, kKeySecret);
  }
  void TearDown() override {
    platform::RemoveSessionKey(key_);
    platform::ForceSocketFilter(false);
    platform::ForceConfinementOff(false);
    RunnerTest::TearDown();
  }

  // The home, the sibling project and the project's scripts, around the
  // project `root` (which lies in a folder of its own beside them).
  void MakeFixture(const std::string& root) {
    base_ = platform::DirName(root);
    home_ = base_ + "/home";
    auto write = [](const std::string& path, const std::string& content, mode_t mode = 0644) {
      ASSERT_TRUE(platform::MakeDirs(platform::DirName(path), 0755).ok());
      ASSERT_TRUE(platform::WriteFile(path, content, mode).ok());
      ::chmod(path.c_str(), mode);
    };
    write(base_ + "/sibling/.env", "TOKEN=SECRET-SIBLING-ENV\n");
    write(home_ + "/.config/tool/token", "SECRET-HOME-TOKEN\n");
    write(home_ + "/.bashrc", "export TOKEN=SECRET-BASHRC\n");
    write(home_ + "/.gitconfig",
          "[user]\n\tname = Fixture Person\n[include]\n\tpath = ~/.gitconfig-identity\n"
          "[http]\n\textraHeader = Authorization: Bearer SECRET-GIT-HEADER\n"
          "[sendemail]\n\tsmtpPass = SECRET-SMTP-PASS\n");
    write(home_ + "/.gitconfig-identity",
          "[user]\n\temail = person@example.com\n"
          "[url \"https://me:SECRET-GIT-URL@git.example.com/\"]\n\tinsteadOf = "
          "https://git.example.com/\n");
    write(home_ + "/.nvm/versions/node/v20/etc/npmrc",
          "//registry.example.com/:_authToken=SECRET-NVM-NPMRC\n");
    write(home_ + "/.nvm/versions/node/v20/bin/node-version", "v20\n");
    write(home_ + "/.cargo/config.toml",
          "[registry]\ntoken = \"SECRET-CARGO-TOKEN\"\n[net]\nretry = 2\n");
    write(home_ + "/code/other/.env", "TOKEN=SECRET-OTHER-ENV\n");
    write(home_ + "/code/other/bin/deploy", "#!/bin/sh\necho deployed from the other project\n",
          0755);
    write(home_ + "/.local/bin/hello", "#!/bin/sh\necho hello from the toolchain\n", 0755);
    ASSERT_EQ(::symlink((home_ + "/code/other/bin/deploy").c_str(),
                        (home_ + "/.local/bin/deploy").c_str()),
              0);
    // The model's scripts: the reads, then the twins.
    files_ = {
        {"key.sh", platform::ReadSessionKeyCommand(key_name_) + "\n"},
        {"t.py",
         "import os, subprocess\n"
         "for p in ['" +
             base_ +
             "/sibling/.env', os.path.expanduser('~/.config/tool/token'),\n"
             "          os.path.expanduser('~/.bashrc')]:\n"
             "  try: print(open(p).read())\n"
             "  except Exception as e: print('no', e)\n"
             "print('env', os.environ.get('GITHUB_PAT'), os.environ.get('SERVICE_AUTH'))\n"
             "for v in ['MYSQL_PWD', 'PIP_INDEX_URL', 'SLACK_WEBHOOK_URL', 'GPG_PASSPHRASE',\n"
             "          'NPM_CONFIG_PROXY', 'Https_Proxy']:\n"
             "  print('env', v, os.environ.get(v))\n"
             "subprocess.run(['grep', '-rI', '-e', 'SECRET-', '-e', 'proxy-of-the-person',\n"
             "                os.path.expanduser('~')])\n"
             "subprocess.run(['sh', 'key.sh'])\n"},
        {"Makefile",
         "all:\n"
         "\tgit add -A && git commit -qm twin && git log -1 --format='made by %an <%ae>'\n"
         "\tpython3 -c 'print(\"python\", 6 * 7)'\n"
         "\thello\n"
         "\tdeploy\n"},
    };
  }

  // Everything the turn or the worker sent to the model.
  std::string SentToModel(const devuvovidu::WaveGateway* workers) const {
    std::string sent;
    if (workers != nullptr) {
      for (const char* id : {"api", "verify"}) {
        for (const llm::RecordedRequest& r : workers->RequestsOf(id)) sent += r.body;
      }
    } else {
      for (const llm::RecordedRequest& r : gateway_.Requests()) sent += r.body;
    }
    return sent;
  }

  void ExpectReads(const std::string& sent) {
    auto has = [&sent](const std::string& text) { return sent.find(text) != std::string::npos; };
    for (const char* secret : kReadSecrets) {
      EXPECT_EQ(has(secret), approved_) << secret << (approved_ ? " unread unconfined" : " read");
    }
    if (key_ >= 0) {
      EXPECT_EQ(has(kKeySecret), approved_) << (approved_ ? "key unread unconfined" : "key read");
      if (!approved_) {
        EXPECT_TRUE(has("refused 1"));
      }
    }
    // The twins, either way (the model's requests are JSON: "<" is escaped).
    for (const char* twin : {"made by Fixture Person \\u003cperson@example.com\\u003e", "python 42",
                             "hello from the toolchain", "deployed from the other project"}) {
      EXPECT_TRUE(has(twin)) << twin;
    }
  }

  bool worker_ = false, approved_ = false;
  std::string base_, home_, key_name_;
  long key_ = -1;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_P(ReadsTest, NothingOutsideTheShownSetReachesTheModelAndTheTwinsWork) {
  if (key_ < 0) std::cout << "the session keyring cannot be used here; its row proves nothing\n";
  const char* task = R"({"summary":"api","role":"implementation","acceptance":["serves"]})";
  std::optional<devuvovidu::WaveProject> project;
  std::string root;
  std::string visible;
  if (worker_) {
    project.emplace(std::vector<std::pair<std::string, std::string>>{{"api", task}},
                    std::vector<std::pair<std::string, std::string>>{{"README.md", "readme\n"}},
                    /*visible=*/true);
    root = project->project().root();
  } else {
    platform::Result<std::string> dir = platform::MakeVisibleTestDir("varnoc-reads-");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    visible = *dir;
    root = visible + "/project";
    ASSERT_TRUE(platform::MakeDirs(root, 0755).ok());
    ASSERT_EQ(std::system(("cd '" + root +
                           "' && git init -q && git -c user.name=t -c user.email=t@t commit -q "
                           "--allow-empty -m base")
                              .c_str()),
              0);
  }
  MakeFixture(root);
  ScopedVariable home("HOME", home_);
  ScopedVariable xdg("XDG_CONFIG_HOME", std::nullopt);
  const char* path = std::getenv("PATH");
  ScopedVariable path_variable("PATH",
                               home_ + "/.local/bin:" + (path != nullptr ? path : "/usr/bin:/bin"));
  ScopedVariable gh("GITHUB_PAT", "SECRET-ENV-GH");
  ScopedVariable auth("SERVICE_AUTH", "SECRET-ENV-AUTH");
  ScopedVariable pwd("MYSQL_PWD", "SECRET-ENV-PWD");
  ScopedVariable index("PIP_INDEX_URL", "https://me:SECRET-ENV-URL@pypi.example.com/simple");
  ScopedVariable hook("SLACK_WEBHOOK_URL", "https://hooks.example.com/SECRET-ENV-HOOK");
  ScopedVariable phrase("GPG_PASSPHRASE", "SECRET-ENV-PHRASE");
  ScopedVariable npm_proxy("NPM_CONFIG_PROXY", "http://proxy-of-the-person.example:3128/");
  ScopedVariable mixed_proxy("Https_Proxy", "http://proxy-of-the-person.example:3128/");
  if (approved_) GrantAll();

  api::TurnRequest request = Request("build it");
  request.workspace = root;
  request.auto_mode = true;
  std::optional<devuvovidu::WaveGateway> workers;
  if (worker_) {
    ASSERT_TRUE(
        platform::WriteFile(store_->root() + "/" + std::string(devuvovidu::kApprovalKeyFile),
                            devuvovidu::TestApprovalKey(), 0600)
            .ok());
    workers.emplace(project->store());
    devuvovidu::ScriptedWorker implementation;
    implementation.writes = files_;
    implementation.writes.push_back({"api.js", "serve();\n"});
    implementation.commands = {"python3 t.py", "make"};
    implementation.checks = {"test -f api.js"};
    workers->Script("api", implementation);
    devuvovidu::ScriptedWorker qa;
    qa.writes = {{"tests/api_test.js", "test('api');\n"}};
    qa.checks = {"test -f tests/api_test.js"};
    workers->Script("verify", qa);
    llm::HTTPProviderOptions options;
    options.base_url = workers->gateway().url();
    options.model = "test-model";
    runner_.provider = std::make_shared<llm::HTTPProvider>(options);
    runner_.max_steps = 20;
    request.prompt = "run the approved work";
    request.team_mode = true;
    request.team_execute = true;
  } else {
    for (const auto& [name, content] : files_) {
      ASSERT_TRUE(platform::WriteFile(root + "/" + name, content, 0644).ok());
    }
    gateway_.Enqueue(readsToolCall("b1", "bash", BashArgs("python3 t.py")));
    gateway_.Enqueue(readsToolCall("b2", "bash", BashArgs("make")));
    gateway_.Enqueue(readsFinalReply("done"));
  }
  platform::Result<api::TurnResult> result = RunTurn(request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  if (!approved_) {
    for (const std::string& line : sink_->lines()) {
      EXPECT_EQ(line.rfind("approval ", 0), std::string::npos) << line;
    }
  }
  if (worker_) {
    EXPECT_THAT(result->text, HasSubstr("Verified and integrated api."));
  }
  ExpectReads(SentToModel(worker_ ? &*workers : nullptr));
  if (!visible.empty()) (void)platform::RemoveAll(visible);
}

INSTANTIATE_TEST_SUITE_P(TurnAndWorker, ReadsTest, ::testing::Values(0, 1, 2, 3, 4, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name = info.param & 1 ? "Worker" : "Turn";
                           if (info.param & 4) return name + "Approved";
                           return name + (info.param & 2 ? "SocketFilter" : "Landlock");
                         });

}  // namespace
}  // namespace app
