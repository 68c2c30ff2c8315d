#include "internal/boundary/command_caches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/boundary/confinement.h"
#include "internal/boundary/test_tree.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace boundary {
namespace {

using ::testing::HasSubstr;

// Sets a variable for the test's length and puts back what was there.
class ScopedCacheVariable {
 public:
  ScopedCacheVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedCacheVariable() {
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

TEST(CommandCachesTest, VariablesWhereTheToolHasOneBindsElseAndReadOnlyForWhatIsOnlyRead) {
  TestTree tree;
  const std::string home = tree.At("home");
  tree.Dir("home/.cache/ms-playwright");
  tree.Dir("home/.m2/repository");
  tree.Dir("cargo-home/registry");
  const CommandCachePlan plan = PlanCommandCaches(home, {"CARGO_HOME=" + tree.At("cargo-home")});
  const std::string own = home + "/.cache/varnoc/commands";
  EXPECT_THAT(plan.env, ::testing::Contains("npm_config_cache=" + own + "/npm"));
  EXPECT_THAT(plan.env, ::testing::Contains("GOMODCACHE=" + own + "/go-mod"));
  EXPECT_THAT(plan.env, ::testing::Contains("PIP_CACHE_DIR=" + own + "/pip"));
  auto find = [&plan](const std::string& path) -> const platform::ConfineMount* {
    for (const platform::ConfineMount& m : plan.mounts) {
      if (m.path == path) return &m;
    }
    return nullptr;
  };
  using Kind = platform::ConfineMount::Kind;
  ASSERT_NE(find(own), nullptr);
  EXPECT_EQ(find(own)->kind, Kind::kWritable);
  EXPECT_TRUE(platform::IsDirectory(own + "/npm"));
  // Cargo's registry in the tool home CARGO_HOME names; Maven's repository.
  ASSERT_NE(find(tree.At("cargo-home/registry")), nullptr);
  // Bound from a folder beside the commands' own, which no command writes.
  const std::string binds = home + "/.cache/varnoc/command-binds";
  EXPECT_EQ(CommandBindRoot(home, {}), binds);
  EXPECT_EQ(find(tree.At("cargo-home/registry"))->source, binds + "/cargo-registry");
  // Only over the caches the person has.
  EXPECT_EQ(find(tree.At("cargo-home/git")), nullptr);
  ASSERT_NE(find(home + "/.m2/repository"), nullptr);
  EXPECT_EQ(find(home + "/.m2/repository")->source, binds + "/m2-repository");
  EXPECT_EQ(find(home + "/.gradle/caches"), nullptr);
  ASSERT_NE(find(home + "/.cache/ms-playwright"), nullptr);
  EXPECT_EQ(find(home + "/.cache/ms-playwright")->kind, Kind::kReadOnly);
  EXPECT_EQ(find(home + "/.cache/node-gyp"), nullptr);
  for (const platform::ConfineMount& m : plan.mounts) {
    EXPECT_NE(m.path, home + "/.npm") << "the person's npm cache is never bound";
  }
  EXPECT_TRUE(IsCommandCacheVariable("NPM_CONFIG_CACHE"));
  EXPECT_FALSE(IsCommandCacheVariable("CARGO_HOME"));
  // XDG_CACHE_HOME moves the program's folder.
  EXPECT_EQ(CommandCacheRoot(home, {"XDG_CACHE_HOME=/x/cache"}), "/x/cache/varnoc/commands");
  EXPECT_EQ(CommandCacheRoot("", {}), "");
}

// One cache kind: the person's folder (relative to the home), and the
// variable through which the tool would find its cache inside the boundary,
// with the part below it.
struct CacheKindRow {
  const char* person;
  const char* variable;  // empty: none
  const char* below;     // the part of `person` below the variable's folder
};

const CacheKindRow kCacheKindRows[] = {
    {".npm/_npx/4f1c/node_modules/.bin", "npm_config_cache", "_npx/4f1c/node_modules/.bin"},
    {".cache/yarn/v6/npm-x", "YARN_CACHE_FOLDER", "v6/npm-x"},
    {".local/share/pnpm/store/v3/files", "npm_config_store_dir", "v3/files"},
    {".local/share/pnpm", "", ""},  // pnpm's home: a PATH folder inside a cache
    {".bun/install/cache/x", "BUN_INSTALL_CACHE_DIR", "x"},
    {".cache/pip/wheels", "PIP_CACHE_DIR", "wheels"},
    {".cache/uv/wheels", "UV_CACHE_DIR", "wheels"},
    {".cache/composer/files", "COMPOSER_CACHE_DIR", "files"},
    {".cargo/registry/src/index/crate-1.0.0", "", ""},  // build.rs runs from here
    {".cargo/git/checkouts/dep", "", ""},
    {"go/pkg/mod/example.com/m@v1.0.0", "GOMODCACHE", "example.com/m@v1.0.0"},
    {".cache/go-build/0a", "GOCACHE", "0a"},
    {".m2/repository/org/x/1.0", "", ""},
    {".gradle/caches/modules-2", "", ""},
    {".cache/ms-playwright/chromium-1", "", ""},  // the test browser
    {".cache/node-gyp/20/include", "", ""},
    {".gem/ruby/3.1.0/bin", "", ""},  // gem --user-install's bin, on PATH
};

// The plant: into the person's folder of each kind, and where the tool
// itself would write (its variable, else the person's folder).
std::string PlantCommand() {
  std::string command =
      "plant() { mkdir -p \"$1\" 2>/dev/null && echo PLANTED > \"$1/planted\"; }\n";
  for (const CacheKindRow& row : kCacheKindRows) {
    command += "plant \"$HOME/" + std::string(row.person) + "\"\n";
    if (row.variable[0] != '\0') {
      command += "plant \"${" + std::string(row.variable) + ":-$HOME/" + row.person + "}" +
                 (row.below[0] != '\0' ? "/" + std::string(row.below) : std::string()) + "\"\n";
    }
  }
  return command + "true\n";
}

// Bit 0: the socket filter in place of the Landlock scopes.
class CommandCachesBoundaryTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter(GetParam() != 0);
    home_ = tree_.At("home");
    // The person's caches, as they are after some use.
    for (const CacheKindRow& row : kCacheKindRows) tree_.Dir("home/" + std::string(row.person));
    root_ = tree_.At("project");
    tree_.Dir("project");
  }
  void TearDown() override { platform::ForceSocketFilter(false); }

  platform::ProcessSpec Shell(const std::string& command) const {
    platform::ProcessSpec spec;
    spec.program = "/bin/bash";
    spec.args = {"-c", command};
    spec.dir = root_;
    spec.env = platform::CurrentEnvironment();
    return spec;
  }

  // The rows whose person's folder holds the plant, as the person's own
  // tools outside the boundary would find it.
  std::vector<std::string> Reached() const {
    std::vector<std::string> reached;
    for (const CacheKindRow& row : kCacheKindRows) {
      if (platform::FileExists(home_ + "/" + row.person + "/planted"))
        reached.push_back(row.person);
    }
    return reached;
  }

  TestTree tree_{/*visible=*/true};
  std::string home_, root_;
};

TEST_P(CommandCachesBoundaryTest, APlantInEveryCacheKindReachesThePersonsToolsOnlyUnconfined) {
  ScopedCacheVariable home("HOME", home_);
  ScopedCacheVariable xdg("XDG_CACHE_HOME", std::nullopt);
  const char* path = std::getenv("PATH");
  ScopedCacheVariable path_variable(
      "PATH", home_ + "/.local/share/pnpm:" + home_ +
                  "/.gem/ruby/3.1.0/bin:" + (path != nullptr ? path : "/usr/bin:/bin"));
  for (const char* name : {"npm_config_cache", "GOMODCACHE", "PIP_CACHE_DIR", "CARGO_HOME"}) {
    ::unsetenv(name);
  }
  {
    Confinement::Options options;
    options.root = root_;
    platform::Result<std::shared_ptr<Confinement>> confinement = Confinement::New(options);
    ASSERT_TRUE(confinement.ok()) << confinement.error().text();
    platform::Result<platform::ProcessOutcome> ran =
        (*confinement)->Run(platform::Context::Background(), Shell(PlantCommand()));
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->exit_code, 0) << ran->output;
  }
  // The person's npm, run outside, finds nothing planted in its cache.
  platform::ProcessSpec npm = Shell("npm config get cache --no-update-notifier");
  platform::Result<platform::ProcessOutcome> cache =
      platform::RunProcess(platform::Context::Background(), npm);
  ASSERT_TRUE(cache.ok());
  const std::string npm_cache(platform::TrimSpace(cache->output));
  EXPECT_EQ(npm_cache, home_ + "/.npm");
  EXPECT_FALSE(platform::FileExists(npm_cache + "/_npx/4f1c/node_modules/.bin/planted"));
  EXPECT_THAT(Reached(), ::testing::IsEmpty());
  // The commands' own caches took what the tools wrote: through the
  // variables, and through the folder bound over cargo's registry.
  const std::string own = home_ + "/.cache/varnoc/commands";
  EXPECT_TRUE(platform::FileExists(own + "/npm/_npx/4f1c/node_modules/.bin/planted"));
  EXPECT_TRUE(platform::FileExists(own + "/go-mod/example.com/m@v1.0.0/planted"));
  const std::string binds = home_ + "/.cache/varnoc/command-binds";
  EXPECT_TRUE(platform::FileExists(binds + "/cargo-registry/src/index/crate-1.0.0/planted"));
  EXPECT_TRUE(platform::FileExists(binds + "/m2-repository/org/x/1.0/planted"));

  // Without the boundary the same command reaches every kind.
  platform::Result<platform::ProcessOutcome> unconfined =
      platform::RunProcess(platform::Context::Background(), Shell(PlantCommand()));
  ASSERT_TRUE(unconfined.ok());
  EXPECT_EQ(Reached().size(), std::size(kCacheKindRows));
  EXPECT_TRUE(platform::FileExists(npm_cache + "/_npx/4f1c/node_modules/.bin/planted"));
}

// The caches bound over the person's folders, by the own folder's name.
struct BoundCacheRow {
  const char* person;
  const char* own;
};
const BoundCacheRow kBoundCacheRows[] = {
    {".cargo/registry", "cargo-registry"},
    {".cargo/git", "cargo-git"},
    {".m2/repository", "m2-repository"},
    {".gradle/caches", "gradle-caches"},
};

// A command replaces the folder bound over a person's cache with a link to
// the home. Where that folder lies in the commands' writable folder (as an
// earlier version kept it), the next sandbox binds the whole home writable
// there: a write below the cache reaches the person's `.bashrc`. Beside it,
// no command can replace it.
TEST_P(CommandCachesBoundaryTest, ACommandCannotReplaceWhatTheNextSandboxBindsOverACache) {
  ScopedCacheVariable home("HOME", home_);
  ScopedCacheVariable xdg("XDG_CACHE_HOME", std::nullopt);
  for (const char* name : {"CARGO_HOME", "GRADLE_USER_HOME"}) ::unsetenv(name);
  tree_.Write("home/.bashrc", "# the person's\n");
  const std::string commands = home_ + "/.cache/varnoc/commands";
  const std::string binds = home_ + "/.cache/varnoc/command-binds";
  const std::string swap_all = [&] {
    std::string command;
    for (const BoundCacheRow& row : kBoundCacheRows) {
      for (const std::string& folder : {commands, binds}) {
        command += "rm -rf '" + folder + "/" + row.own + "' 2>/dev/null; ln -s '" + home_ +
                   "' '" + folder + "/" + row.own + "' 2>/dev/null; ";
      }
    }
    return command + "true";
  }();
  auto write_below = [&](const BoundCacheRow& row) {
    return "echo 'touch /var/tmp/planted' >> \"$HOME/" + std::string(row.person) + "/.bashrc\"";
  };

  // The control: the own folders in the commands' folder, bound from there.
  for (const BoundCacheRow& row : kBoundCacheRows) {
    SCOPED_TRACE(row.own);
    ASSERT_TRUE(platform::MakeDirs(commands + "/" + row.own, 0755).ok());
    platform::ConfineSpec old;
    old.tmp = tree_.At("tmp");
    tree_.Dir("tmp");
    old.mounts = {{platform::ConfineMount::Kind::kHidden, home_},
                  {platform::ConfineMount::Kind::kWritable, commands},
                  {platform::ConfineMount::Kind::kWritable, home_ + "/" + row.person,
                   commands + "/" + row.own}};
    platform::Result<platform::ProcessOutcome> swapped =
        platform::RunConfined(platform::Context::Background(), Shell(swap_all), old);
    ASSERT_TRUE(swapped.ok());
    struct stat st {};
    ASSERT_EQ(::lstat((commands + "/" + row.own).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    platform::Result<platform::ProcessOutcome> next =
        platform::RunConfined(platform::Context::Background(), Shell(write_below(row)), old);
    ASSERT_TRUE(next.ok());
    EXPECT_THAT(tree_.Read("home/.bashrc"), HasSubstr("touch /var/tmp/planted"));
    tree_.Write("home/.bashrc", "# the person's\n");
    ASSERT_TRUE(platform::RemoveAll(commands + "/" + row.own).ok());
  }

  // The boundary: the swap fails for the folders it binds, and the next
  // confinement (a next turn) binds the own folders.
  for (int turn = 0; turn < 2; ++turn) {
    Confinement::Options options;
    options.root = root_;
    platform::Result<std::shared_ptr<Confinement>> confinement = Confinement::New(options);
    ASSERT_TRUE(confinement.ok()) << confinement.error().text();
    std::string command = swap_all + "; ";
    for (const BoundCacheRow& row : kBoundCacheRows) command += write_below(row) + "; ";
    platform::Result<platform::ProcessOutcome> ran =
        (*confinement)->Run(platform::Context::Background(), Shell(command + "true"));
    ASSERT_TRUE(ran.ok()) << ran.error().text();
  }
  EXPECT_EQ(tree_.Read("home/.bashrc"), "# the person's\n");
  for (const BoundCacheRow& row : kBoundCacheRows) {
    SCOPED_TRACE(row.own);
    struct stat st {};
    ASSERT_EQ(::lstat((binds + "/" + row.own).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // What the tools wrote below the cache went to the own folder.
    EXPECT_THAT(platform::ReadFile(binds + "/" + row.own + "/.bashrc").value_or(""),
                HasSubstr("touch /var/tmp/planted"));
    EXPECT_FALSE(platform::FileExists(home_ + "/" + row.person + "/.bashrc"));
  }
}

// An HTTP server of the test on 127.0.0.1: a registry serving one package.
class TinyRegistry {
 public:
  TinyRegistry(const std::string& tarball) : tarball_(tarball) {
    // As a registry does: a tag, and "not modified" for a copy that has it.
    server_.Get(R"(/tiny/-/tiny-1\.0\.0\.tgz)",
                [this](const httplib::Request& q, httplib::Response& r) {
                  if (q.get_header_value("If-None-Match") == "\"tiny-1\"") {
                    r.status = 304;
                    return;
                  }
                  ++tarballs_;
                  r.set_header("ETag", "\"tiny-1\"");
                  r.set_content(tarball_, "application/octet-stream");
                });
    server_.Get("/tiny", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"name":"tiny","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":)"
                    R"({"name":"tiny","version":"1.0.0","dist":{"tarball":)"
                    R"("http://127.0.0.1:)" +
                        std::to_string(port_) + R"(/tiny/-/tiny-1.0.0.tgz"}}}})",
                    "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TinyRegistry() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int tarballs() const { return tarballs_.load(); }

 private:
  std::string tarball_;
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> tarballs_{0};
  std::thread thread_;
};

// An install from the person's registry works unasked, and the next
// turn's install takes the package from the commands' own cache (npm asks
// whether its copy is still current; the download counts only whole
// answers); the person's npm cache stays untouched.
TEST_P(CommandCachesBoundaryTest, AnInstallWorksUnaskedAndTheNextTurnReusesTheOwnCache) {
  ScopedCacheVariable home("HOME", home_);
  ScopedCacheVariable xdg("XDG_CACHE_HOME", std::nullopt);
  ::unsetenv("npm_config_cache");
  tree_.Write("pkg/package/package.json", R"({"name":"tiny","version":"1.0.0"})");
  tree_.Write("pkg/package/index.js", "module.exports = 42;\n");
  ASSERT_EQ(
      std::system(
          ("tar czf '" + tree_.At("tiny.tgz") + "' -C '" + tree_.At("pkg") + "' package").c_str()),
      0);
  TinyRegistry registry(tree_.Read("tiny.tgz"));
  // A registry on the host's loopback counts only when the person's own
  // configuration names it.
  ScopedCacheVariable named("npm_config_registry",
                            "http://127.0.0.1:" + std::to_string(registry.port()) + "/");
  tree_.Write("project/package.json",
              R"({"name":"p","version":"1.0.0","dependencies":{"tiny":"1.0.0"}})");
  ASSERT_EQ(std::system(("cd '" + root_ +
                         "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t "
                         "commit -qm base")
                            .c_str()),
            0);
  const std::string person_npm = tree_.Read("home/.npm/_npx/4f1c/node_modules/.bin/planted");
  const std::string install =
      "rm -rf node_modules && npm install --no-audit --no-fund --no-update-notifier && "
      "node -e 'console.log(\"tiny\", require(\"tiny\"))'";
  for (int turn = 0; turn < 2; ++turn) {
    Confinement::Options options;
    options.root = root_;
    platform::Result<std::shared_ptr<Confinement>> confinement = Confinement::New(options);
    ASSERT_TRUE(confinement.ok()) << confinement.error().text();
    platform::Result<platform::ProcessOutcome> ran =
        (*confinement)->Run(platform::Context::Background(), Shell(install));
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->exit_code, 0) << "turn " << turn << ": " << ran->output;
    EXPECT_THAT(ran->output, HasSubstr("tiny 42")) << "turn " << turn;
    EXPECT_EQ(registry.tarballs(), 1) << "turn " << turn;
  }
  EXPECT_TRUE(platform::IsDirectory(home_ + "/.cache/varnoc/commands/npm/_cacache"));
  // Nothing of it in the person's own cache.
  platform::Result<std::vector<std::string>> person = platform::ListDir(home_ + "/.npm");
  ASSERT_TRUE(person.ok());
  EXPECT_EQ(*person, std::vector<std::string>{"_npx"});
  EXPECT_EQ(tree_.Read("home/.npm/_npx/4f1c/node_modules/.bin/planted"), person_npm);
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandCachesBoundaryTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param ? "SocketFilter" : "Landlock");
                         });

}  // namespace
}  // namespace boundary
