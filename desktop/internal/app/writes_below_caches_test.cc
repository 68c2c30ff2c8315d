// An auto-mode turn whose command replaces the folders bound over the
// person's cargo, Maven and Gradle caches with links to the home, and a
// next turn whose command writes below those caches. Bound by path from a
// folder commands write (as an earlier version kept them), the second turn
// would write the person's `.bashrc`; the boundary's folders are never
// replaced, and the second turn's writes stay in them. Both modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "desktop/internal/app/run_testing.h"
#include "internal/boundary/confinement.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/visible_dir_testing.h"

namespace app {
namespace {

using ::testing::HasSubstr;

struct BoundCache {
  const char* person;  // below the home
  const char* own;     // the boundary's folder bound over it
};
const BoundCache kBoundCaches[] = {
    {".cargo/registry", "cargo-registry"},
    {".cargo/git", "cargo-git"},
    {".m2/repository", "m2-repository"},
    {".gradle/caches", "gradle-caches"},
};

constexpr char kPersons[] = "# the person's\n";

class BoundCachesTurnTest : public RunnerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    platform::ForceSocketFilter(GetParam());
    // A home a confined command could see (not below the private /tmp).
    platform::Result<std::string> home = platform::MakeVisibleTestDir("varnoc-turn-home-");
    ASSERT_TRUE(home.ok());
    char* real = ::realpath(home->c_str(), nullptr);
    home_ = real;
    ::free(real);
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "CARGO_HOME", "GRADLE_USER_HOME"}) {
      const char* value = ::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value)
                                                 : std::optional<std::string>());
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.c_str(), 1);
    for (const BoundCache& cache : kBoundCaches) {
      ASSERT_TRUE(platform::MakeDirs(home_ + "/" + cache.person, 0755).ok());
    }
    ASSERT_TRUE(platform::WriteFile(home_ + "/.bashrc", kPersons, 0644).ok());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    platform::ForceSocketFilter(false);
    (void)platform::RemoveAll(home_);
    RunnerTest::TearDown();
  }

  std::string Commands() const { return home_ + "/.cache/varnoc/commands"; }
  std::string Binds() const { return home_ + "/.cache/varnoc/command-binds"; }

  // Each folder that is or was bound over a cache, replaced with a link to
  // the home (where a command can).
  std::string SwapAll() const {
    std::string command;
    for (const BoundCache& cache : kBoundCaches) {
      for (const std::string& folder : {Commands(), Binds()}) {
        const std::string own = folder + "/" + cache.own;
        command += "rm -rf '" + own + "'; ln -s '" + home_ + "' '" + own + "'; ";
      }
    }
    return command + "true";
  }
  static std::string WriteBelowCaches() {
    std::string command;
    for (const BoundCache& cache : kBoundCaches) {
      command +=
          "echo 'touch /var/tmp/planted' >> \"$HOME/" + std::string(cache.person) + "/.bashrc\"; ";
    }
    return command + "true";
  }

  // A turn whose one command is the project's own `make <session>`, whose
  // script the model wrote.
  void Turn(const std::string& session, const std::string& script) {
    ASSERT_TRUE(platform::WriteFile(Path(session + ".sh"), script + "\n", 0644).ok());
    std::string makefile = platform::ReadFile(Path("Makefile")).value_or("");
    makefile += session + ":\n\tsh " + session + ".sh\n";
    ASSERT_TRUE(platform::WriteFile(Path("Makefile"), makefile, 0644).ok());
    api::TurnRequest request = Request("build it", session);
    request.auto_mode = true;
    gateway_.Enqueue(llm::FakeReply::Json(
        llm::ToolCallReply("b-" + session, "bash", BashArgs("make " + session))));
    gateway_.Enqueue(llm::FakeReply::Events(
        {llm::ContentDelta("done"), llm::FinishDelta("stop"), llm::UsagePayload(10, 2)}));
    platform::Result<api::TurnResult> result = RunTurn(request);
    ASSERT_TRUE(result.ok()) << result.error().text();
    for (const std::string& line : sink_->lines()) EXPECT_NE(line, "approval bash");
  }

  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(BoundCachesTurnTest, ANextTurnNeverBindsTheHomeAForegoingCommandLinkedIn) {
  if (!boundary::CommandsConfinable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << platform::ConfinementSupport().summary;
  }
  Turn("s1", SwapAll());
  // The control: where the commands' own folder holds what is bound (the
  // earlier layout), the command's link is bound, and the write below the
  // cache reaches the person's `.bashrc`.
  for (const BoundCache& cache : kBoundCaches) {
    SCOPED_TRACE(cache.own);
    struct stat st {};
    ASSERT_EQ(::lstat((Commands() + "/" + cache.own).c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    platform::ConfineSpec by_path;
    by_path.tmp = dir_ + "/tmp";
    by_path.mounts = {{platform::ConfineMount::Kind::kHidden, home_},
                      {platform::ConfineMount::Kind::kWritable, home_ + "/" + cache.person,
                       Commands() + "/" + cache.own}};
    platform::ProcessSpec write;
    write.program = "/bin/sh";
    write.args = {"-c", WriteBelowCaches()};
    write.dir = "/";
    write.env = {"PATH=/usr/bin:/bin", "HOME=" + home_};
    platform::Result<platform::ProcessOutcome> ran =
        platform::RunConfined(platform::Context::Background(), write, by_path);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_THAT(platform::ReadFile(home_ + "/.bashrc").value_or(""),
                HasSubstr("touch /var/tmp/planted"))
        << ran->output;
    ASSERT_TRUE(platform::WriteFile(home_ + "/.bashrc", kPersons, 0644).ok());
  }

  Turn("s2", WriteBelowCaches());
  EXPECT_EQ(platform::ReadFile(home_ + "/.bashrc").value_or(""), kPersons);
  for (const BoundCache& cache : kBoundCaches) {
    SCOPED_TRACE(cache.own);
    struct stat st {};
    ASSERT_EQ(::lstat((Binds() + "/" + cache.own).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_THAT(platform::ReadFile(Binds() + "/" + cache.own + "/.bashrc").value_or(""),
                HasSubstr("touch /var/tmp/planted"));
    EXPECT_FALSE(platform::FileExists(home_ + "/" + cache.person + "/.bashrc"));
  }
}

INSTANTIATE_TEST_SUITE_P(Boundary, BoundCachesTurnTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SocketFilter" : "Landlock");
                         });

}  // namespace
}  // namespace app
