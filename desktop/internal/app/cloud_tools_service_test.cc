// The cloud tools through the server's real workspace client against the
// fake account service.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/internal/api/server.h"
#include "desktop/internal/api/session_account.h"
#include "desktop/internal/app/cloud_tools.h"
#include "desktop/internal/auth/fake_account_service.h"
#include "desktop/internal/auth/session.h"
#include "desktop/internal/auth/session_file.h"
#include "internal/store/store.h"
#include "platform/files.h"

namespace app {
namespace {

using auth::FakeAnswer;

// The fixture builds a fresh store directory, server and signed-in session for each test, with the
// session pointed at the fake through service_.url().
class CloudToolsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("app-cloud-service-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    platform::Result<store::Store> st = store::Store::Open(dir_ + "/store");
    ASSERT_TRUE(st.ok()) << st.error().text();
    server_ = api::New(std::move(*st), nullptr);
    session_ = auth::NewSession(
        auth::NewStore(dir_ + "/session.json", {.log = [](std::string_view) {}}), service_.url());
    // The subject and the account ID, joined by a bar, make up the "42|acct_7" that the test's
    // request names as its cloud account.
    auth::Tokens t;
    t.access_token = "AT";
    t.expires_at = platform::Now() + std::chrono::hours(1);
    t.subject = "42";
    t.account_id = "acct_7";
    ASSERT_TRUE(session_->Save(t).ok());
    server_->WithAccount(api::AccountOf(session_));
  }
  // The directory goes while server_ and session_ still exist, because fixture members are
  // destroyed after TearDown. The dropped result means a failed removal does not fail the test.
  void TearDown() override { (void)platform::RemoveAll(dir_); }

  // Declared first and so destroyed last: the fake outlives the server and session that use its
  // URL.
  auth::FakeAccountService service_;
  std::string dir_;
  std::shared_ptr<api::Server> server_;
  std::shared_ptr<auth::Session> session_;
};

TEST_F(CloudToolsServiceTest, MCPToolsAndProjectFiles) {
  // Answers are queued under the bare path, while LastRequest(...).path below still holds the
  // query string.
  service_.Enqueue(
      "/app/v1/workspace/tools",
      FakeAnswer::Json(
          R"({"data":[{"name":"search","description":"Searches",)"
          R"("parameters":{"type":"object","properties":{"q":{"type":"string"}}}}]})"));
  service_.Enqueue("/app/v1/workspace/tools/search", FakeAnswer::Json(R"({"hits":3})"));
  service_.Enqueue("/app/v1/workspace/projects/p1/files", FakeAnswer::Json(R"({"files":[]})"));

  api::TurnRequest req;
  req.cloud_project_id = "p1";
  req.cloud_account_id = "42|acct_7";
  req.mcp_connection_ids = {"c1"};
  req.use_project_files = true;
  tools::Registry reg;
  platform::Status registered = registerCloudTools(platform::Context(), reg, req, server_.get());
  ASSERT_TRUE(registered.ok()) << registered.error().text();
  // Only the part of the account key after the bar is sent, and the brackets of connection_ids[]
  // arrive percent-encoded.
  EXPECT_EQ(service_.LastRequest("/app/v1/workspace/tools").path,
            "/app/v1/workspace/tools?account_id=acct_7&connection_ids%5B%5D=c1&project_id=p1");

  platform::Result<tools::Result> got = reg.Execute(platform::Context(), "search", R"({"q":"x"})");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_FALSE(got->content.empty());
  EXPECT_EQ(got->content[0].text, R"({"hits":3})");
  llm::RecordedRequest call = service_.LastRequest("/app/v1/workspace/tools/search");
  EXPECT_EQ(call.method, "POST");
  // The model's arguments are embedded as a JSON object, not as a quoted string.
  EXPECT_EQ(
      call.body,
      R"({"arguments":{"q":"x"},"connection_ids":["c1"],"project_id":"p1","scheduled":false})");
  EXPECT_FALSE(call.Header("Idempotency-Key").empty());

  got = reg.Execute(platform::Context(), "project_files_list", "{}");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_FALSE(got->content.empty());
  EXPECT_EQ(got->content[0].text, R"({"files":[]})");
  EXPECT_EQ(service_.LastRequest("/app/v1/workspace/projects/p1/files").path,
            "/app/v1/workspace/projects/p1/files?account_id=acct_7");

  // The service's refusal reaches the model as the workspace's text.
  service_.Enqueue("/app/v1/workspace/projects/p1/files", FakeAnswer::Json("{}", 422));
  // The 422 still gives an ok Result, so the turn can go on with the failure as tool output. The
  // body {} holds no message, so the advice after the prefix does not come from it.
  got = reg.Execute(platform::Context(), "project_files_list", "{}");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_FALSE(got->content.empty());
  EXPECT_EQ(got->content[0].text, std::string(kCloudActionFailed) +
                                      "Check the entered values and enabled tools, then try again");
}

}  // namespace
}  // namespace app
