#include "desktop/internal/app/review_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "internal/boundary/confinement.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/visible_dir_testing.h"

namespace app {
namespace {

// The check leaves a file behind, so a case shows whether it ran.
constexpr char kCheck[] = "echo checked; touch ran";

// A person at the turn's guard: answers every call with `denial` (empty:
// yes) and keeps what was asked.
class personGuard : public agent::Guard {
 public:
  explicit personGuard(std::string denial = "") : denial_(std::move(denial)) {}
  platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                       std::string_view arguments, bool,
                                       const audit::Transcript*) override {
    asked.push_back(std::string(tool) + " " + std::string(arguments));
    if (denial_.empty()) ctx.MarkPersonApproved();
    return denial_;
  }
  std::vector<std::string> asked;

 private:
  std::string denial_;
};

class VerifyTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("verify-turn-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    workspace_ = platform::JoinPath(dir_, "ws");
    std::string tmp = platform::JoinPath(dir_, "tmp");
    ASSERT_TRUE(platform::MakeDirs(workspace_, 0700).ok());
    ASSERT_TRUE(platform::MakeDirs(tmp, 0700).ok());
    // A private temporary folder, so the machine-wide check lock is this
    // test's alone.
    const char* old = ::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (had_tmpdir_) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    (void)platform::RemoveAll(dir_);
  }

  bool Ran() const { return platform::FileExists(platform::JoinPath(workspace_, "ran")); }

  std::string dir_;
  std::string workspace_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST_F(VerifyTurnTest, RunsOnlyAfterAWriteOfATurnThatEndedWell) {
  auto [ended, cancel] = platform::Context::WithCancel(platform::Context::Background());
  cancel();
  platform::Error failed = platform::Error::New("the gateway answered 500");
  struct Case {
    const char* name;
    platform::Context ctx;
    bool wrote;
    platform::Error error;
    std::string command;
    std::string status;
  } cases[] = {
      {"wrote, ended well", platform::Context::Background(), true, {}, kCheck, "passed"},
      {"wrote, ended with an error", platform::Context::Background(), true, failed, kCheck,
       "not_run"},
      {"wrote, context ended", ended, true, {}, kCheck, "not_run"},
      {"wrote, no check", platform::Context::Background(), true, {}, "  ", "not_configured"},
      {"wrote nothing", platform::Context::Background(), false, {}, kCheck, "not_run"},
      {"wrote nothing, no check", platform::Context::Background(), false, {}, "", "not_configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveAll(platform::JoinPath(workspace_, "ran"));
    personGuard person;
    Verification v = verifyTurn(c.ctx, c.wrote, c.error, workspace_, c.command, nullptr, &person);
    EXPECT_EQ(v.record.status, c.status);
    EXPECT_EQ(Ran(), c.status == "passed");
    if (c.status == "passed") {
      EXPECT_EQ(v.record.output, "checked");
    } else {
      EXPECT_EQ(v.record.output, "");
    }
    EXPECT_FALSE(v.warning.has_value());
  }
}

TEST_F(VerifyTurnTest, AFailedCheckIsAWarning) {
  personGuard person;
  Verification v = verifyTurn(platform::Context::Background(), true, {}, workspace_,
                              "echo broken; exit 3", nullptr, &person);
  EXPECT_EQ(v.record.status, "failed");
  EXPECT_EQ(v.record.output, "broken");
  EXPECT_EQ(v.warning, std::string(kVerifyWarningPrefix) + "broken");
}

// The check runs the project's scripts, which the turn may have rewritten:
// inside the boundary it reaches nothing outside the workspace, and it gets
// the shell tool's environment, not the program's.
TEST_F(VerifyTurnTest, RunsConfinedWithTheShellToolsEnvironment) {
  if (!boundary::CommandsConfinable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << platform::ConfinementSupport().summary;
  }
  // The project and the file beside it lie where the check could reach them
  // unconfined (not below the temporary folder, which is a confined
  // command's own).
  platform::Result<std::string> visible = platform::MakeVisibleTestDir("varnoc-verify-turn-");
  ASSERT_TRUE(visible.ok()) << visible.error().text();
  workspace_ = platform::JoinPath(*visible, "ws");
  ASSERT_TRUE(platform::MakeDirs(workspace_, 0755).ok());
  const std::string outside = platform::JoinPath(*visible, "outside.txt");
  ASSERT_TRUE(platform::WriteFile(outside, "original", 0644).ok());
  boundary::Confinement::Options options;
  options.root = workspace_;
  platform::Result<std::shared_ptr<boundary::Confinement>> boundary =
      boundary::Confinement::New(options);
  ASSERT_TRUE(boundary.ok());
  ::setenv("GORVANE_API_KEY", "SECRET-KEY-OF-THE-PROGRAM", 1);
  personGuard person;
  Verification v =
      verifyTurn(platform::Context::Background(), true, {}, workspace_,
                 "echo pwned > " + outside + "; env; touch ran", boundary->get(), &person);
  ::unsetenv("GORVANE_API_KEY");
  EXPECT_TRUE(Ran());
  EXPECT_EQ(*platform::ReadFile(outside), "original");
  EXPECT_EQ(v.record.output.find("SECRET-KEY-OF-THE-PROGRAM"), std::string::npos);
  EXPECT_TRUE(person.asked.empty());
  // Unconfined, the same check reaches the file.
  platform::ProcessSpec plain;
  plain.program = "/bin/sh";
  plain.args = {"-c", "echo pwned > " + outside};
  plain.dir = workspace_;
  ASSERT_TRUE(platform::RunProcess(platform::Context::Background(), plain).ok());
  EXPECT_EQ(*platform::ReadFile(outside), "pwned\n");
  (void)platform::RemoveAll(*visible);
}

// Where commands cannot be confined the check is one "bash" question; a
// refusal runs nothing.
TEST_F(VerifyTurnTest, WithoutABoundaryTheCheckIsAsked) {
  platform::ForceConfinementOff(true);
  boundary::Confinement::Options options;
  options.root = workspace_;
  platform::Result<std::shared_ptr<boundary::Confinement>> boundary =
      boundary::Confinement::New(options);
  ASSERT_TRUE(boundary.ok());
  personGuard refusing("Permission denied: the user declined this call");
  Verification v = verifyTurn(platform::Context::Background(), true, {}, workspace_, kCheck,
                              boundary->get(), &refusing);
  EXPECT_EQ(v.record.status, "not_run");
  EXPECT_EQ(v.record.output, "Permission denied: the user declined this call");
  EXPECT_FALSE(Ran());
  ASSERT_EQ(refusing.asked.size(), 1u);
  EXPECT_EQ(refusing.asked[0], std::string("bash {\"command\":\"") + kCheck + "\"}");

  personGuard granting;
  v = verifyTurn(platform::Context::Background(), true, {}, workspace_, kCheck, boundary->get(),
                 &granting);
  platform::ForceConfinementOff(false);
  EXPECT_EQ(v.record.status, "passed");
  EXPECT_TRUE(Ran());
  EXPECT_EQ(granting.asked.size(), 1u);
}

}  // namespace
}  // namespace app
