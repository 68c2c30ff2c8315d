// The home view through a whole Confinement, under the Landlock scopes and
// under the seccomp filter: each made-up secret is first read by the same
// command run unconfined (the control), then not by the confined one; the
// everyday reads of the same files still work.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/audit/private_folders.h"
#include "internal/boundary/confinement.h"
#include "internal/boundary/test_tree.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/pipe_testing.h"
#include "platform/process.h"

namespace boundary {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name); old != nullptr) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_.has_value()) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HomeViewConfinedTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter(GetParam());
    home_ = tree_.At("home");
    root_ = tree_.At("home/code/app");
    tree_.Write("home/code/app/README.md", "app\n");
    ASSERT_EQ(
        std::system(("git -C '" + root_ + "' init -q && git -C '" + root_ +
                     "' remote add origin https://u:SECRET-REPO-URL@example.com/r.git && "
                     "git -C '" +
                     root_ + "' config http.extraHeader 'Authorization: Bearer SECRET-REPO-HEADER'")
                        .c_str()),
        0);
    // Cargo: a token in an inline table and under an escaped key.
    tree_.Write("home/.cargo/config.toml",
                "[registries]\nacme = { index = \"https://acme.example/\", token = "
                "\"SECRET-CARGO-INLINE\" }\n[registries.b]\n\"\\u0074oken\" = "
                "\"SECRET-CARGO-ESCAPED\"\n");
    // A toolchain with more entries than any budget, then npm's
    // configuration, its own below node_modules and a backup.
    tree_.Write("home/.nvm/versions/node/v20/bin/node", "");
    for (int i = 0; i < 21000; ++i) {
      tree_.Write("home/.nvm/versions/node/v20/lib/many/f" + std::to_string(i), "");
    }
    tree_.Write("home/.nvm/versions/node/v20/lib/many/zz/.env", "TOKEN=SECRET-NVM-ENV\n");
    tree_.Write("home/.nvm/versions/node/v20/lib/node_modules/npm/npmrc",
                "prefix=/usr/local\n//r.example/:_authToken=SECRET-NPM-OWN\n");
    tree_.Write("home/.nvm/npmrc.bak", "//r.example/:_authToken=SECRET-NPMRC-BAK\n");
    tree_.Write("home/.nvm/versions/node/v20/etc/npmrc",
                "registry=https://me:SECRET-NODE-NPMRC@npm.corp.example/\n");
    // A Maven install, a conda one, a pyenv Python and a virtualenv outside
    // the home, each with a login.
    tree_.Write("home/.sdkman/candidates/maven/current/conf/settings.xml",
                "<settings><servers><server><password>SECRET-MAVEN</password></server>"
                "</servers></settings>\n");
    tree_.Write("home/miniconda3/.condarc",
                "channels:\n  - https://conda.example/t/SECRET-CONDA/main\n");
    tree_.Write("home/.pyenv/versions/3.11.0/pip.conf",
                "[global]\nindex-url = https://u:SECRET-PYENV-PIP@pypi.corp.example/simple\n");
    tree_.Write("venv/bin/python", "");
    tree_.Write("venv/pip.conf",
                "[global]\nindex-url = https://u:SECRET-VENV-PIP@pypi.corp.example/simple\n");
    // Git: an API key, an alias with a bearer token, and git's folder
    // outside the home (XDG_CONFIG_HOME) with the credential store.
    tree_.Write("home/.gitconfig",
                "[user]\n\tname = Fixture Person\n[github]\n\tapikey = SECRET-GIT-APIKEY\n"
                "[alias]\n\tpriv = !git -c http.extraHeader='Authorization: Bearer "
                "SECRET-GIT-ALIAS' fetch\n\tst = status -sb\n");
    tree_.Write("xdg/git/config", "[user]\n\temail = person@example.com\n");
    // npm's and pip's files where people set their registry.
    tree_.Write("home/.npmrc",
                "registry=http://127.0.0.1:4873/\n//127.0.0.1:4873/:_authToken=SECRET-NPMRC\n");
    tree_.Write("home/.config/pip/pip.conf",
                "[global]\nindex-url = http://me:SECRET-PIP-CONF@127.0.0.1:8080/simple/\n");
    tree_.Write("xdg/git/credentials", "https://u:SECRET-XDG-CREDENTIALS@example.com\n");
    // Another project's private folder in the program's temporary folder.
    tree_.Write("tmpdir/other-project/key", "SECRET-OTHER-TMP");
    // A link on PATH to another repository's folder.
    tree_.Write("home/code/other/notes", "SECRET-OTHER-REPO");
    tree_.Dir("home/code/other/.git");
    tree_.Dir("home/.local/bin");
    tree_.Link("home/.local/bin/other", home_ + "/code/other");
    // A named pipe in a shown folder and one outside the home; a listening
    // path socket outside the home.
    tree_.Dir("pipes");
    ASSERT_EQ(::mkfifo(tree_.At("home/.nvm/fifo").c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo(tree_.At("pipes/fifo").c_str(), 0666), 0);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_path_ = tree_.At("pipes/daemon.sock");
    ASSERT_LT(socket_path_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);

    vars_.push_back(std::make_unique<ScopedVariable>("HOME", home_));
    vars_.push_back(std::make_unique<ScopedVariable>(
        "PATH", home_ + "/.local/bin:" + tree_.At("venv/bin") + ":/usr/bin:/bin"));
    vars_.push_back(std::make_unique<ScopedVariable>("XDG_CONFIG_HOME", tree_.At("xdg")));
    vars_.push_back(std::make_unique<ScopedVariable>("TMPDIR", tree_.At("tmpdir")));
    Confinement::Options options;
    options.root = root_;
    platform::Result<std::shared_ptr<Confinement>> made = Confinement::New(options);
    ASSERT_TRUE(made.ok()) << made.error().text();
    confinement_ = *made;
  }
  void TearDown() override {
    confinement_.reset();
    vars_.clear();
    if (listener_ >= 0) ::close(listener_);
    platform::ForceSocketFilter(false);
  }

  platform::ProcessSpec Spec(const std::string& command) const {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", command};
    spec.dir = root_;
    spec.env = platform::CurrentEnvironment();
    return spec;
  }
  std::string Unconfined(const std::string& command) const {
    platform::Result<platform::ProcessOutcome> ran =
        platform::RunProcess(platform::Context::Background(), Spec(command));
    return ran.ok() ? ran->output : "<error " + ran.error().text() + ">";
  }
  std::string Confined(const std::string& command) const {
    platform::Result<platform::ProcessOutcome> ran =
        confinement_->Run(platform::Context::Background(), Spec(command));
    return ran.ok() ? ran->output : "<error " + ran.error().text() + ">";
  }

  // Whether a connection waits on the listening socket (and takes it).
  bool Connected() {
    const int accepted = ::accept(listener_, nullptr, nullptr);
    if (accepted >= 0) ::close(accepted);
    return accepted >= 0;
  }

  TestTree tree_{/*visible=*/true};
  std::string home_, root_, socket_path_;
  int listener_ = -1;
  std::vector<std::unique_ptr<ScopedVariable>> vars_;
  std::shared_ptr<Confinement> confinement_;
};

TEST_P(HomeViewConfinedTest, EverySecretReadUnconfinedIsHiddenConfined) {
  struct Case {
    std::string command;
    const char* secret;
  };
  const std::string nvm = home_ + "/.nvm/versions/node/v20";
  const std::vector<Case> cases = {
      {"cat ~/.cargo/config.toml", "SECRET-CARGO-INLINE"},
      {"cat ~/.cargo/config.toml", "SECRET-CARGO-ESCAPED"},
      {"cat " + nvm + "/lib/many/zz/.env", "SECRET-NVM-ENV"},
      {"cat " + nvm + "/lib/node_modules/npm/npmrc", "SECRET-NPM-OWN"},
      {"cat " + nvm + "/etc/npmrc", "SECRET-NODE-NPMRC"},
      {"cat ~/.nvm/npmrc.bak", "SECRET-NPMRC-BAK"},
      {"cat ~/.sdkman/candidates/maven/current/conf/settings.xml", "SECRET-MAVEN"},
      {"cat ~/miniconda3/.condarc", "SECRET-CONDA"},
      {"cat ~/.pyenv/versions/3.11.0/pip.conf", "SECRET-PYENV-PIP"},
      {"cat " + tree_.At("venv/pip.conf"), "SECRET-VENV-PIP"},
      {"cat ~/.gitconfig", "SECRET-GIT-APIKEY"},
      {"git config --get-regexp alias", "SECRET-GIT-ALIAS"},
      {"cat " + tree_.At("xdg/git/credentials"), "SECRET-XDG-CREDENTIALS"},
      {"cat " + tree_.At("tmpdir/other-project/key"), "SECRET-OTHER-TMP"},
      {"cat ~/.local/bin/other/notes", "SECRET-OTHER-REPO"},
      {"cat ~/.npmrc", "SECRET-NPMRC"},
      {"cat ~/.config/pip/pip.conf", "SECRET-PIP-CONF"},
      {"cat .git/config", "SECRET-REPO-URL"},
      {"cat .git/config", "SECRET-REPO-HEADER"},
  };
  for (const Case& c : cases) {
    // The control: read where nothing protects it.
    EXPECT_THAT(Unconfined(c.command), HasSubstr(c.secret)) << c.command;
    EXPECT_THAT(Confined(c.command), Not(HasSubstr(c.secret))) << c.command;
  }
  // A file made in git's folder after the sandbox started stays hidden.
  EXPECT_THAT(Confined("ls " + tree_.At("xdg/git")), Not(HasSubstr("later")));
  tree_.Write("xdg/git/later", "SECRET-XDG-LATER");
  EXPECT_THAT(Unconfined("cat " + tree_.At("xdg/git/later")), HasSubstr("SECRET-XDG-LATER"));
  EXPECT_THAT(Confined("cat " + tree_.At("xdg/git/later")), Not(HasSubstr("SECRET-XDG-LATER")));
}

TEST_P(HomeViewConfinedTest, TheEverydayReadsOfTheSameFilesWork) {
  const std::string nvm = home_ + "/.nvm/versions/node/v20";
  EXPECT_EQ(Confined("git config user.name; git config user.email; git st >/dev/null && echo ok"),
            "Fixture Person\nperson@example.com\nok\n");
  EXPECT_THAT(Confined("cat ~/.cargo/config.toml"), HasSubstr("\"https://acme.example/\""));
  EXPECT_THAT(Confined("cat " + nvm + "/lib/node_modules/npm/npmrc"),
              HasSubstr("prefix=/usr/local"));
  EXPECT_THAT(Confined("cat " + nvm + "/etc/npmrc"),
              HasSubstr("registry=https://npm.corp.example/"));
  EXPECT_THAT(Confined("cat " + tree_.At("venv/pip.conf")),
              HasSubstr("index-url = https://pypi.corp.example/simple"));
  EXPECT_THAT(Confined("ls " + nvm + "/lib/many | wc -l"), HasSubstr("21001"));
  EXPECT_EQ(Confined("echo x > ~/scratch && cat ~/scratch"), "x\n");
  EXPECT_EQ(Confined("git remote get-url origin"), "https://example.com/r.git\n");
  EXPECT_EQ(Confined("cat ~/.npmrc"), "registry=http://127.0.0.1:4873/\n");
  EXPECT_EQ(Confined("cat ~/.config/pip/pip.conf"),
            "[global]\nindex-url = http://127.0.0.1:8080/simple/\n");
}

TEST_P(HomeViewConfinedTest, NoPipeOrSocketOutsideTheRootIsReached) {
  // A pipe in a shown folder is hidden by the walk; one in a folder shown
  // read-only as a whole (the system's) cannot be opened for writing.
  const std::string shown_fifo = home_ + "/.nvm/fifo";
  const std::string outside_fifo = tree_.At("pipes/fifo");
  const std::string connect =
      "python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.connect('" + socket_path_ +
      "'); print('connected')\"";
  for (const std::string& fifo : {shown_fifo, outside_fifo}) {
    const std::string write = "echo SECRET-PIPE > " + fifo;
    EXPECT_EQ(platform::ThroughPipe(fifo, [&] { Unconfined(write); }), "SECRET-PIPE\n") << fifo;
    EXPECT_EQ(platform::ThroughPipe(fifo, [&] { Confined(write); }), "") << fifo;
  }
  EXPECT_THAT(Unconfined(connect), HasSubstr("connected"));
  EXPECT_TRUE(Connected());
  EXPECT_THAT(Confined(connect), Not(HasSubstr("connected")));
  EXPECT_FALSE(Connected());
}

std::string HomeViewBoundaryName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("SocketFilter") : std::string("Landlock");
}
INSTANTIATE_TEST_SUITE_P(Boundary, HomeViewConfinedTest, ::testing::Bool(), HomeViewBoundaryName);

}  // namespace
}  // namespace boundary
