#include "desktop/internal/app/review_records.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/files.h"

namespace app {
namespace {

// The check leaves a file behind, so a case shows whether it ran.
constexpr char kCheck[] = "echo checked; touch ran";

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
    Verification v = verifyTurn(c.ctx, c.wrote, c.error, workspace_, c.command);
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
  Verification v =
      verifyTurn(platform::Context::Background(), true, {}, workspace_, "echo broken; exit 3");
  EXPECT_EQ(v.record.status, "failed");
  EXPECT_EQ(v.record.output, "broken");
  EXPECT_EQ(v.warning, std::string(kVerifyWarningPrefix) + "broken");
}

}  // namespace
}  // namespace app
