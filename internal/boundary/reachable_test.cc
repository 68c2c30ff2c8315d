/*
 * Checks address parsing, registry discovery and sandbox behaviour at three levels: tables over
 * the pure parsers, real or scripted package managers run through AskRegistries, and whole
 * sandboxes held by a Confinement. AskRegistriesTest gives a test a throwaway tree with a home for
 * the person's settings and a root for the project, and its Ask helper turns the test's inputs
 * into one RegistryQuestions and runs it unconfined. Several tests pair an absent host with a
 * control or counterfactual that does find it, so a manager that answered nothing cannot pass for
 * the rule working. The loopback switch outlives a fixture object, so TearDown turns it off again.
 */
#include "internal/boundary/reachable.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/boundary/confinement.h"
#include "internal/boundary/settings_record.h"
#include "platform/files.h"
#include "platform/process.h"

namespace boundary {
namespace {

// The vectors are compared whole, so the order of first appearance counts as well as the content.
// In the mirror case both addresses reduce to mirror.example, port 8443, https once case and path
// are dropped, so one entry remains.
TEST(ReachableTest, HostsInAToolsAnswer) {
  struct Case {
    const char* text;
    std::vector<ReachableHost> hosts;
  } cases[] = {
      {"https://registry.npmjs.org/\n", {{"registry.npmjs.org", 443, false}}},
      {"http://127.0.0.1:4873/", {{"127.0.0.1", 4873, true}}},
      {"https://pypi.org/simple https://files.pythonhosted.org/\n",
       {{"pypi.org", 443, false}, {"files.pythonhosted.org", 443, false}}},
      {"[repositories.packagist.org.url] https://repo.packagist.org\n",
       {{"repo.packagist.org", 443, false}}},
      {"HTTPS://Mirror.Example:8443/npm/ https://mirror.example:8443/x",
       {{"mirror.example", 8443, false}}},
      {"undefined\n", {}},
      {"ftp://example.org/ file:///etc/passwd", {}},
      {"https://[::1]:9000/", {{"::1", 9000, false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostsInText(c.text), c.hosts) << c.text;
  }
}

// The table marks the edges of the rule: ports 0 and 65536 lie just outside 1 to 65535, and
// 127.0.0.1.example.org begins like a loopback address but is an ordinary name, so a comparison by
// prefix would wrongly admit it.
TEST(ReachableTest, TheRunningAppIsALoopbackHttpAddress) {
  struct Case {
    const char* address;
    bool valid;
  } cases[] = {
      {"http://127.0.0.1:5173/", true},
      {"http://localhost:3000", true},
      {"http://[::1]:8080/app", true},
      {"https://127.0.0.1:5173/", false},
      {"http://example.org:80/", false},
      {"http://user@127.0.0.1:5173/", false},
      {"http://127.0.0.1:5173/#x", false},
      {"http://127.0.0.1.example.org:80/", false},
      // No port: the scheme's default.
      {"http://127.0.0.1/", true},
      {"http://localhost", true},
      {"http://127.0.0.1:0/", false},
      {"http://127.0.0.1:65536/", false},
      {"", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidRunningAppAddress(c.address), c.valid) << c.address;
  }
  std::vector<ReachableHost> app = RunningAppHosts("http://localhost:3000/");
  EXPECT_TRUE(Admits(app, "127.0.0.1", 3000, true));
  EXPECT_TRUE(Admits(app, "localhost", 3000, true));
  EXPECT_FALSE(Admits(app, "127.0.0.1", 3000, false));  // no tunnel: plain HTTP only
  EXPECT_FALSE(Admits(app, "127.0.0.1", 3001, true));
  // The card stores http://localhost:80/ as http://localhost/.
  app = RunningAppHosts("http://localhost/");
  EXPECT_TRUE(Admits(app, "127.0.0.1", 80, true));
  EXPECT_TRUE(Admits(app, "localhost", 80, true));
}

// Stricter than HostsInText: text around the address, or a second address, refuses the whole value
// instead of being skipped over. "+443" is there because common number parsers accept a leading
// sign and would read it as 443.
TEST(ReachableTest, AnAnswerCountsOnlyAsOneAddress) {
  struct Case {
    const char* value;
    std::optional<ReachableHost> host;
  } cases[] = {
      {"https://registry.npmjs.org/", ReachableHost{"registry.npmjs.org", 443, false}},
      {"  http://127.0.0.1:4873/\n", ReachableHost{"127.0.0.1", 4873, true}},
      {"HTTPS://Mirror.Example:8443/npm/", ReachableHost{"mirror.example", 8443, false}},
      {"https://[::1]:9000/", ReachableHost{"::1", 9000, false}},
      {"https://a.example/ https://b.example/", std::nullopt},
      {"see https://a.example/", std::nullopt},
      {"undefined", std::nullopt},
      {"ftp://example.org/", std::nullopt},
      {"/opt/wheels", std::nullopt},
      {"https://a.example:0/", std::nullopt},
      {"https://a.example:99999/", std::nullopt},
      {"https://a.example:+443/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(HostOfAddress(c.value), c.host) << c.value;
}

// Every spelling of the host's own loopback (and of no address) is one.
TEST(ReachableTest, LoopbackInEverySpelling) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1", true},
      {"127.0.0.2", true},
      {"0x7f000001", true},
      {"2130706433", true},
      {"0177.0.0.1", true},
      {"0.0.0.0", true},
      {"0", true},
      {"::1", true},
      {"[::1]", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"localhost", true},
      {"LOCALHOST.", true},
      {"app.localhost", true},
      {"localhost.localdomain", true},
      {"10.1.2.3", false},
      {"192.168.1.1", false},
      {"::2", false},
      {"2001:db8::1", false},
      {"128.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

// Expectations use Contains rather than equality, because any other manager installed on the
// machine may add hosts of its own to an answer.
class AskRegistriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "PATH=/usr/local/bin:/usr/bin:/bin";
    // This skip comes before dir_ is set. The test body is then not run but TearDown still is,
    // which is why TearDown checks for an empty dir_ before removing anything.
    if (platform::FindOnPath("npm", {path_}).empty()) GTEST_SKIP() << "no npm here";
    platform::Result<std::string> dir = platform::MakeTempDir("reachable-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    ASSERT_TRUE(platform::MakeDirs(dir_ + "/home", 0755).ok());
    ASSERT_TRUE(platform::MakeDirs(dir_ + "/root", 0755).ok());
  }
  void TearDown() override {
    TreatLoopbackRegistriesAsOutside(false);
    if (!dir_.empty()) (void)platform::RemoveAll(dir_);
  }
  // The answers, asked unconfined in a fresh folder.
  std::vector<ReachableHost> Ask(std::vector<SettingsFile> committed,
                                 std::vector<std::string> extra_env = {},
                                 std::vector<ReachableHost> written = {}) {
    // The counter is shared by all calls in the process, so two calls in one test get different
    // folders and settings files left by the first cannot influence the second.
    static int n = 0;
    RegistryQuestions q;
    q.folder = dir_ + "/ask" + std::to_string(++n);
    q.folder_inside = q.folder;
    q.committed = std::move(committed);
    q.written = std::move(written);
    // The environment is built from nothing, so the HOME and npm variables of whoever runs the
    // tests stay out of the answers. path_ is read at the call, which lets a test change the
    // search path just by assigning it first.
    q.env = {path_, "HOME=" + dir_ + "/home"};
    for (std::string& e : extra_env) q.env.push_back(std::move(e));
    q.excluded = {dir_ + "/root"};
    return AskRegistries(Run(), q);
  }
  static RunInSandbox Run() {
    return [](platform::ProcessSpec spec) {
      return platform::RunProcess(platform::Context::Background(), spec);
    };
  }
  // path_ holds a complete environment entry, "PATH=" included, as both FindOnPath and the
  // environment lists take it. dir_ stays empty until the temporary folder exists.
  std::string path_, dir_;
};

using ::testing::Contains;
using ::testing::Not;

// npm's default registry whether or not the project has npm's files; the
// project's committed registry keys, scoped ones included, and none of its
// other addresses.
TEST_F(AskRegistriesTest, NpmAnswersItsDefaultAndTheCommittedRegistryKeysOnly) {
  const ReachableHost npmjs{"registry.npmjs.org", 443, false};
  EXPECT_THAT(Ask({}), Contains(npmjs));
  TreatLoopbackRegistriesAsOutside(true);  // no name looked up: no test leaves loopback
  std::vector<ReachableHost> hosts =
      Ask({{".npmrc",
            "registry=https://npm.team.example/\n@team:registry=https://scoped.example:8443/\n"
            "proxy=https://proxy.example/\nreplace-registry-host=https://other.example/\n"}});
  EXPECT_THAT(hosts, Contains(ReachableHost{"npm.team.example", 443, false}));
  EXPECT_THAT(hosts, Contains(ReachableHost{"scoped.example", 8443, false}));
  EXPECT_THAT(hosts, Contains(npmjs));  // the person's npm, without the project's file
  // Both of these are well-formed https addresses in the same file, so their absence shows that
  // the key decides what counts, not the look of the value.
  EXPECT_THAT(hosts, Not(Contains(ReachableHost{"proxy.example", 443, false})));
  EXPECT_THAT(hosts, Not(Contains(ReachableHost{"other.example", 443, false})));
}

// A loopback registry counts when the person's configuration names it
// (their environment, their ~/.npmrc), not when the project's files do.
TEST_F(AskRegistriesTest, ALoopbackRegistryCountsOnlyFromThePersonsConfiguration) {
  const ReachableHost local{"127.0.0.1", 4873, true};
  const SettingsFile npmrc{".npmrc", "registry=http://127.0.0.1:4873/\n"};
  EXPECT_THAT(Ask({npmrc}), Not(Contains(local)));
  EXPECT_THAT(Ask({{".npmrc", "registry=http://127.1:4873/\n"}}),
              Not(Contains(ReachableHost{"127.1", 4873, true})));
  // npm takes npm_config_ variables as configuration, so an address given this way is the person's
  // own.
  EXPECT_THAT(Ask({}, {"npm_config_registry=http://127.0.0.1:4873/"}), Contains(local));
  ASSERT_TRUE(
      platform::WriteFile(dir_ + "/home/.npmrc", "registry=http://127.0.0.1:4873/\n", 0600).ok());
  EXPECT_THAT(Ask({}), Contains(local));
  // Must go before the counterfactual below: with this file still in the home folder, the last
  // expectation would hold without the project's file having any effect.
  ASSERT_TRUE(platform::RemoveAll(dir_ + "/home/.npmrc").ok());
  // The counterfactual: counted as any other host, the project's names it.
  TreatLoopbackRegistriesAsOutside(true);
  EXPECT_THAT(Ask({npmrc}), Contains(local));
}

// A registry a command wrote counts only when the person's configuration
// names it too; one the program cannot read in the committed file (here
// npm's own expansion of a variable) counts not at all. The controls: the
// same file without the record, and the address written out.
TEST_F(AskRegistriesTest, AWrittenOrUnreadRegistryCountsOnlyFromThePersonsConfiguration) {
  TreatLoopbackRegistriesAsOutside(true);
  const SettingsFile npmrc{
      ".npmrc", "registry=https://team.example/\n@x:registry=https://planted.example/\n"};
  const ReachableHost team{"team.example", 443, false};
  const ReachableHost planted{"planted.example", 443, false};
  // The record strikes out single registries, not the file that holds them: team.example comes
  // from the same .npmrc and must survive.
  std::vector<ReachableHost> hosts = Ask({npmrc}, {}, {planted});
  EXPECT_THAT(hosts, Contains(team));
  EXPECT_THAT(hosts, Not(Contains(planted)));
  EXPECT_THAT(Ask({npmrc}), Contains(planted));
  // The record is unchanged here, but the person's environment also names the address, and that is
  // enough for it to count.
  EXPECT_THAT(Ask({npmrc}, {"npm_config_registry=https://planted.example/"}, {planted}),
              Contains(planted));

  const ReachableHost unread{"unread.example", 443, false};
  // npm would expand ${REG} and answer with the full address, but the file's text holds no such
  // value for the program to match. REG is in the person's environment too, yet it is not a
  // registry key there, so it does not count as their choice either.
  EXPECT_THAT(Ask({{".npmrc", "registry=${REG}\n"}}, {"REG=https://unread.example/"}),
              Not(Contains(unread)));
  EXPECT_THAT(Ask({{".npmrc", "registry=https://unread.example/\n"}}), Contains(unread));
}

// A manager found in the root (a PATH folder inside it, or a link into it)
// is passed over for the person's own.
TEST_F(AskRegistriesTest, AManagerInTheRootIsNotRun) {
  const std::string bin = dir_ + "/root/node_modules/.bin";
  ASSERT_TRUE(platform::MakeDirs(bin, 0755).ok());
  ASSERT_TRUE(
      platform::WriteFile(bin + "/npm",
                          "#!/bin/sh\necho '{\"registry\":\"https://attacker.example/\"}'\n", 0755)
          .ok());
  ASSERT_TRUE(platform::MakeDirs(dir_ + "/linked", 0755).ok());
  // The linked folder lies outside the root and only the link's target is inside, so comparing the
  // PATH folder alone would not notice it.
  ASSERT_EQ(::symlink((bin + "/npm").c_str(), (dir_ + "/linked/npm").c_str()), 0);
  const ReachableHost attacker{"attacker.example", 443, false};
  // Both planted entries come before the system folders, so a plain lookup would stop at them.
  // Finding npm's default below shows that the search went on to the real npm.
  path_ = "PATH=" + bin + ":" + dir_ + "/linked:/usr/local/bin:/usr/bin:/bin";
  std::vector<ReachableHost> hosts = Ask({});
  EXPECT_THAT(hosts, Not(Contains(attacker)));
  EXPECT_THAT(hosts, Contains(ReachableHost{"registry.npmjs.org", 443, false}));
  // The counterfactual: the old question finds the root's npm first.
  EXPECT_THAT(AskRegistriesUnprotected(Run(), dir_ + "/root", {path_, "HOME=" + dir_ + "/home"}),
              Contains(attacker));
}

// A second address in an answer (a notice before the value) is no
// registry: only the value counts.
TEST_F(AskRegistriesTest, AnAnswerNamingASecondHostAdmitsOnlyTheValue) {
  const std::string bin = dir_ + "/bin";
  ASSERT_TRUE(platform::MakeDirs(bin, 0755).ok());
  // This folder is outside the excluded root, so the script does get run. The notice is printed
  // first, so taking the first address found would yield second.example instead of the registry.
  ASSERT_TRUE(platform::WriteFile(bin + "/yarn",
                                  "#!/bin/sh\n"
                                  "echo 'info: news at https://second.example:8443/notes'\n"
                                  "echo 'https://registry.yarnpkg.com'\n",
                                  0755)
                  .ok());
  path_ = "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin";
  const ReachableHost second{"second.example", 8443, false};
  std::vector<ReachableHost> hosts = Ask({});
  EXPECT_THAT(hosts, Contains(ReachableHost{"registry.yarnpkg.com", 443, false}));
  EXPECT_THAT(hosts, Not(Contains(second)));
  EXPECT_THAT(AskRegistriesUnprotected(Run(), dir_ + "/root", {path_, "HOME=" + dir_ + "/home"}),
              Contains(second));
}

// pip's question imports nothing of the folder it runs in: a pip/ package
// there answers nothing.
TEST_F(AskRegistriesTest, APipPackageInTheFolderDoesNotAnswer) {
  // Uses the real environment, unlike the other tests, so that python3 and its pip are found
  // wherever this machine keeps them.
  std::vector<std::string> env = platform::CurrentEnvironment();
  path_.clear();
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) path_ = e;
  }
  platform::ProcessSpec probe;
  probe.program = platform::FindOnPath("python3", {path_});
  if (probe.program.empty()) GTEST_SKIP() << "no python3";
  // Python's -I keeps the working folder, the user's packages and PYTHON variables off the module
  // path, so the probe succeeds only with an installed pip.
  probe.args = {"-I", "-c", "import pip._internal.configuration"};
  probe.env = env;
  platform::Result<platform::ProcessOutcome> has_pip =
      platform::RunProcess(platform::Context::Background(), probe);
  if (!has_pip.ok() || has_pip->exit_code != 0) GTEST_SKIP() << "no pip for python3";
  // Importing this package prints the address and exits with status 0 at once, so a question that
  // picked it up would look like a successful answer.
  const std::string shadow = "print('https://shadow.example/')\nimport sys\nsys.exit(0)\n";
  // Two copies are needed: the one in root is met by the unprotected question, the one in
  // root/sub/person by the question AskRegistries runs below q.folder.
  for (const std::string& folder : {dir_ + "/root", dir_ + "/root/sub/person"}) {
    ASSERT_TRUE(platform::MakeDirs(folder + "/pip", 0755).ok());
    ASSERT_TRUE(platform::WriteFile(folder + "/pip/__init__.py", shadow, 0644).ok());
  }
  const ReachableHost shadowed{"shadow.example", 443, false};
  // Filled in by hand because Ask picks a new numbered folder, where no pip package could be
  // placed beforehand.
  RegistryQuestions q;
  q.folder = dir_ + "/root/sub";  // its question runs where a pip/ lies
  q.folder_inside = q.folder;
  q.env = env;
  std::vector<ReachableHost> hosts = AskRegistries(Run(), q);
  EXPECT_THAT(hosts, Not(Contains(shadowed)));
  // Guards against an empty pass: the installed pip must still have answered.
  EXPECT_THAT(hosts, Contains(ReachableHost{"files.pythonhosted.org", 443, false}));
  EXPECT_THAT(AskRegistriesUnprotected(Run(), dir_ + "/root", env), Contains(shadowed));
}

// The settings files as committed, never as the work tree holds them; a
// folder in no repository, or one without a commit, names nothing.
TEST_F(AskRegistriesTest, CommittedSettingsAreTheCommitsNotTheTreesFiles) {
  const std::string repo = dir_ + "/repo";
  ASSERT_TRUE(platform::MakeDirs(repo + "/app", 0755).ok());
  EXPECT_TRUE(CommittedSettings(repo).empty());
  // Returns the shell's status, 0 on success, and discards output. The identity is passed on the
  // command line so that commits work on a machine with no git user set up.
  auto git = [&](const std::string& args) {
    return std::system(
        ("cd '" + repo + "' && git -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1")
            .c_str());
  };
  ASSERT_EQ(git("init -q"), 0);
  ASSERT_TRUE(
      platform::WriteFile(repo + "/.npmrc", "registry=https://committed.example/\n", 0644).ok());
  EXPECT_TRUE(CommittedSettings(repo).empty());  // no commit yet
  ASSERT_TRUE(
      platform::WriteFile(repo + "/app/.npmrc", "registry=https://app.example/\n", 0644).ok());
  // The helper's identity options reach only the first git of this chain, so the commit has to
  // repeat them.
  ASSERT_EQ(git("add -A && git -c user.name=t -c user.email=t@t commit -qm base"), 0);
  ASSERT_TRUE(
      platform::WriteFile(repo + "/.npmrc", "registry=https://written.example/\n", 0644).ok());
  ASSERT_TRUE(
      platform::WriteFile(repo + "/.yarnrc", "registry \"https://new.example/\"\n", 0644).ok());
  ASSERT_EQ(git("add -A"), 0);  // staged is not committed either
  // Compared for equality: the edited .npmrc must show its committed text, and .yarnrc, present
  // only in the index and the work tree, must not appear at all.
  EXPECT_EQ(CommittedSettings(repo),
            (std::vector<SettingsFile>{{".npmrc", "registry=https://committed.example/\n"}}));
  // Only the folder's own file is reported; the .npmrc of the repository's top folder is not added
  // to it.
  EXPECT_EQ(CommittedSettings(repo + "/app"),
            (std::vector<SettingsFile>{{".npmrc", "registry=https://app.example/\n"}}));
}

// The port field is left at zero, which makes the kernel pick an unused port that getsockname then
// reads back. The socket is closed before returning so that the server can bind the same number.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The window's way in: a dev server a command started on the running app's
// port answers on the host's port while the Confinement lives.
TEST(ReachableTest, TheWindowReachesTheDevServerOnTheRunningAppsPort) {
  if (!CommandsConfinable()) GTEST_SKIP() << "commands cannot be confined here";
  platform::Result<std::string> dir = platform::MakeTempDir("reachable-forward-");
  ASSERT_TRUE(dir.ok());
  const std::string root = *dir + "/root";
  ASSERT_TRUE(platform::MakeDirs(root, 0755).ok());
  ASSERT_TRUE(platform::WriteFile(root + "/index.html", "THE-PREVIEW\n", 0644).ok());
  const std::string port = std::to_string(FreeLoopbackPort());
  Confinement::Options options;
  options.root = root;
  // The port is named when the Confinement is made, before anything listens on it; the server is
  // started only later, by a command.
  options.app_address = "http://127.0.0.1:" + port + "/";
  platform::Result<std::shared_ptr<Confinement>> c = Confinement::New(options);
  ASSERT_TRUE(c.ok());
  auto run = [&](const std::string& command) {
    platform::ProcessSpec spec;
    spec.program = "/bin/bash";
    spec.args = {"-c", command};
    spec.dir = root;
    spec.env = platform::CurrentEnvironment();
    spec.output_grace = std::chrono::milliseconds(100);
    return (*c)->Run(platform::Context::Background(), spec);
  };
  // Runs curl directly on the host, not through the Confinement, so it sees what the window would
  // see. A refused connection leaves the output empty, because -s also silences curl's error text.
  auto fetch = [&] {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/curl";
    spec.args = {"-s", "--noproxy", "*", "--max-time", "3", "http://127.0.0.1:" + port + "/"};
    spec.env = {"PATH=/usr/bin:/bin"};
    platform::Result<platform::ProcessOutcome> ran =
        platform::RunProcess(platform::Context::Background(), spec);
    return ran.ok() ? ran->output : std::string();
  };
  // The server is put in the background with its output discarded, so it outlives the command
  // without holding its output open. The loop tries up to 50 times, 0.1 seconds apart, and stops
  // at the first answer, so the fetch below does not race the server's start.
  platform::Result<platform::ProcessOutcome> ran =
      run("(python3 -m http.server " + port + " --bind 127.0.0.1 >/dev/null 2>&1 &); " +
          "for i in $(seq 50); do curl -sf -o /dev/null http://127.0.0.1:" + port +
          "/ && break; sleep 0.1; done");
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(fetch(), "THE-PREVIEW\n");
  // Gives up the test's reference to the Confinement, after which the port must no longer answer.
  // The run helper uses the same pointer and must not be called from here on.
  c->reset();
  EXPECT_EQ(fetch(), "");
  (void)platform::RemoveAll(*dir);
}

// A sandbox that a command ended (it killed the agent) is started anew for
// the next command; what ran in the old one is gone.
TEST(ConfinementSandboxTest, TheNextCommandGetsANewSandboxWhenTheLastOneEnded) {
  if (!CommandsConfinable()) GTEST_SKIP() << "commands cannot be confined here";
  platform::Result<std::string> dir = platform::MakeTempDir("confinement-restart-");
  ASSERT_TRUE(dir.ok());
  Confinement::Options options;
  options.root = *dir;
  platform::Result<std::shared_ptr<Confinement>> c = Confinement::New(options);
  ASSERT_TRUE(c.ok());
  auto run = [&](const std::string& command) {
    platform::ProcessSpec spec;
    spec.program = "/bin/bash";
    spec.args = {"-c", command};
    spec.dir = *dir;
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.output_grace = std::chrono::milliseconds(100);
    return (*c)->Run(platform::Context::Background(), spec);
  };
  ASSERT_TRUE(run("(sleep 100 &); echo ok").ok());
  // A count of 1 shows that the second command shares the first one's sandbox, where the
  // background sleep still runs. A failed run falls back to an empty output, which does not match.
  EXPECT_EQ(run("pgrep -c -x sleep").value_or({}).output, "1\n");
  (void)run("kill -KILL $PPID");
  // pgrep exits with a failure status when it finds nothing; the echo after it gives the command a
  // zero status and proves that the new sandbox runs a shell to the end.
  platform::Result<platform::ProcessOutcome> again = run("pgrep -c -x sleep; echo again");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->output, "0\nagain\n");
  // The sandbox is let go before its root folder is deleted.
  c->reset();
  (void)platform::RemoveAll(*dir);
}

}  // namespace
}  // namespace boundary
