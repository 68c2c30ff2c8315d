/*
 * Tests the reachable hosts from parsing up to a live sandbox. The first tests feed fixed text to
 * the parser and the address check. The npm test asks the real program, run directly and not in a
 * sandbox. The last two start a Confinement and check what outlives a single command: a dev server
 * on the app's port, and a background process. Tests that need npm or a working sandbox skip
 * themselves where it is not available.
 */
#include "internal/tools/reachable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/tools/confinement.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tools {
namespace {

// The expected lists are in order of appearance. The Mirror.Example row has two spellings of one
// host and port that must fold into a single entry, and the packagist row has a bracketed key
// before the address that must be passed over.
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

// Most refused rows are a valid address with one thing changed: the scheme, the host, a user, a
// fragment or the port. The 127.0.0.1.example.org row fails if the host is ever compared by prefix
// instead of as a whole.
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

// The registry npm names for the root, asked of npm itself; nothing for a
// root without a manager's files.
TEST(ReachableTest, NpmIsAskedForItsRegistry) {
  const std::string env_path = "PATH=/usr/local/bin:/usr/bin:/bin";
  if (platform::FindOnPath("npm", {env_path}).empty()) GTEST_SKIP() << "no npm here";
  platform::Result<std::string> dir = platform::MakeTempDir("reachable-test-");
  ASSERT_TRUE(dir.ok());
  // HOME is the empty temporary folder, so an .npmrc in the home of whoever runs the test can't
  // change npm's answer.
  const std::vector<std::string> env = {env_path, "HOME=" + *dir};
  RunInSandbox run = [](platform::ProcessSpec spec) {
    return platform::RunProcess(platform::Context::Background(), spec);
  };
  // The folder holds no marker file yet, so npm is not even started.
  EXPECT_TRUE(AskRegistries(run, *dir, env).empty());
  // An empty object is enough: the file's presence makes npm a candidate, and with no registry
  // configured npm answers with its built-in default.
  ASSERT_TRUE(platform::WriteFile(*dir + "/package.json", "{}", 0644).ok());
  std::vector<ReachableHost> hosts = AskRegistries(run, *dir, env);
  EXPECT_EQ(hosts, (std::vector<ReachableHost>{{"registry.npmjs.org", 443, false}}));
  // The project's .npmrc overrides the default, so the second answer replaces the first host and
  // also covers plain http with a port of its own.
  ASSERT_TRUE(
      platform::WriteFile(*dir + "/.npmrc", "registry=http://127.0.0.1:4873/\n", 0644).ok());
  hosts = AskRegistries(run, *dir, env);
  EXPECT_EQ(hosts, (std::vector<ReachableHost>{{"127.0.0.1", 4873, true}}));
  (void)platform::RemoveAll(*dir);
}

// Binding to port 0 (the address starts zeroed) lets the kernel choose a free port, and
// getsockname reads which one. The socket is closed before returning so that the server under test
// can bind the same number.
int FreePort() {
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
  const std::string port = std::to_string(FreePort());
  Confinement::Options options;
  options.root = root;
  // The same port goes into the app address, the server's command line and the fetch. All three
  // must agree for the page to be found.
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
  // Runs curl outside the Confinement, as the window would. The small environment and --noproxy
  // keep proxy settings out of it, and a refused connection leaves the output empty, which the
  // last check relies on.
  auto fetch = [&] {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/curl";
    spec.args = {"-s", "--noproxy", "*", "--max-time", "3", "http://127.0.0.1:" + port + "/"};
    spec.env = {"PATH=/usr/bin:/bin"};
    platform::Result<platform::ProcessOutcome> ran =
        platform::RunProcess(platform::Context::Background(), spec);
    return ran.ok() ? ran->output : std::string();
  };
  // The server runs in a background subshell with its output sent away, so it neither ends with
  // the command nor holds its output open. The loop then tries up to 50 times, 0.1 s apart, so the
  // command returns as soon as the server answers or after about five seconds of pauses.
  platform::Result<platform::ProcessOutcome> ran =
      run("(python3 -m http.server " + port + " --bind 127.0.0.1 >/dev/null 2>&1 &); " +
          "for i in $(seq 50); do curl -sf -o /dev/null http://127.0.0.1:" + port +
          "/ && break; sleep 0.1; done");
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(fetch(), "THE-PREVIEW\n");
  // Drops the test's hold on the Confinement. `run` uses it through `c`, so it must not be called
  // after this; `fetch` does not and still can be.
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
  // A count of 1 shows that the sleep outlived the command that started it and that the next
  // command ran in the same sandbox. A failed run becomes an empty outcome here, so it shows as a
  // mismatch in the comparison.
  EXPECT_EQ(run("pgrep -c -x sleep").value_or({}).output, "1\n");
  (void)run("kill -KILL $PPID");
  // pgrep exits with 1 when it counts nothing, so the semicolon is needed for the echo to run. The
  // 0 shows the old sleep is gone, and "again" that the new sandbox carries a command to its end.
  platform::Result<platform::ProcessOutcome> again = run("pgrep -c -x sleep; echo again");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->output, "0\nagain\n");
  c->reset();
  (void)platform::RemoveAll(*dir);
}

}  // namespace
}  // namespace tools
