/*
 * Runs WorkspaceJSON of a Session against an in-process fake account service, with the sign-in
 * kept in a file store under a temporary folder. The fixture signs in one account, and its tests
 * queue answers by path, make calls through one helper, and then compare the answer and the
 * recorded request. They cover what is sent, what is refused before sending, how statuses turn
 * into messages, and the size limit. The last test builds its own session, because it needs a
 * service address where nothing answers.
 */
#include <gtest/gtest.h>

#include "desktop/internal/auth/fake_account_service.h"
#include "desktop/internal/auth/session.h"
#include "desktop/internal/auth/session_file.h"
#include "platform/files.h"

namespace auth {
namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  // The ASSERT on the folder comes first because dir_ is read from the result, and the store, the
  // session and the saved sign-in each build on the one before. service_ is a member, so its
  // address exists before this runs.
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("auth-workspace-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    store_ = NewStore(dir_ + "/session.json", {.log = [](std::string_view) {}});
    // Trailing "/" of the configured address are dropped.
    session_ = NewSession(store_, service_.url() + "//");
    ASSERT_TRUE(session_->Save(Signed("acct_7", "AT7")).ok());
  }
  void TearDown() override { (void)platform::RemoveAll(dir_); }

  // The expiry of one hour is far beyond the 60 seconds of kEarlyRefresh, so the token does not
  // count as expired during a test. The subject is the same for each account, so two sign-ins made
  // here differ only in account id and token.
  static Tokens Signed(std::string id, std::string token) {
    Tokens t;
    t.access_token = std::move(token);
    t.expires_at = platform::Now() + std::chrono::hours(1);
    t.subject = "42";
    t.account_id = std::move(id);
    return t;
  }

  // The default key is the subject and the account id of the sign-in saved by SetUp, joined by
  // "|". A test that makes another account active must pass its own key, or the call is answered
  // with 409.
  WorkspaceAnswer Call(std::string_view method, std::string_view path,
                       std::string_view key = "42|acct_7", std::string_view body = "",
                       std::string_view idempotency = "") {
    return session_->WorkspaceJSON(platform::Context::Background(), method, path, key, body,
                                   idempotency);
  }

  FakeAccountService service_;
  std::string dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Session> session_;
};

TEST_F(WorkspaceTest, RewritesTheQueryAndSetsTheHeaders) {
  service_.Enqueue("/app/v1/workspace/projects/p1/files",
                   FakeAnswer::Json("{\"files\":[1,  2]}", 201));
  // The query carries an account_id of the caller's own, and its keys are out of order. The
  // session replaces x with the active acct_7 and sorts by key, so z=1&account_id=x&b=2 arrives as
  // account_id=acct_7&b=2&z=1.
  WorkspaceAnswer a = Call("PATCH", "/app/v1/workspace/projects/p1/files?z=1&account_id=x&b=2",
                           "42|acct_7", "{\"a\":1}", "idem-1");
  ASSERT_TRUE(a.error.ok()) << a.error.text();
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.json, "{\"files\":[1,  2]}");  // passed on as it came
  llm::RecordedRequest r = service_.LastRequest("/app/v1/workspace/projects/p1/files");
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.path, "/app/v1/workspace/projects/p1/files?account_id=acct_7&b=2&z=1");
  EXPECT_EQ(r.Header("Authorization"), "Bearer AT7");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Idempotency-Key"), "idem-1");
  EXPECT_EQ(r.body, "{\"a\":1}");

  a = Call("GET", "/app/v1/workspace/projects");
  ASSERT_TRUE(a.error.ok()) << a.error.text();
  r = service_.LastRequest("/app/v1/workspace/projects");
  EXPECT_EQ(r.path, "/app/v1/workspace/projects?account_id=acct_7");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");  // also without a body
  // An empty idempotency argument means that the header is absent, not that it is sent with an
  // empty value.
  EXPECT_FALSE(r.HasHeader("Idempotency-Key"));
  EXPECT_EQ(r.body, "");
}

TEST_F(WorkspaceTest, RefusesBeforeSending) {
  // The sign-in of SetUp stays the stale one: its key 42|acct_7 has the right subject but the
  // wrong account, and must now be refused.
  ASSERT_TRUE(session_->Save(Signed("acct_8", "AT8")).ok());  // acct_8 is active now
  struct Case {
    std::string path;
    std::string key;
    int status;
    std::string text;
  } cases[] = {
      {"/app/v1/other", "42|acct_8", 400, "invalid Varnoc AI workspace request"},
      {"/app/v1/workspace/a\\b", "42|acct_8", 400, "invalid Varnoc AI workspace request"},
      {"/app/v1/workspace/a?x=#", "42|acct_8", 400, "invalid Varnoc AI workspace request"},
      {"/app/v1/workspace/a", "", 409, "the active account changed; reload this workspace"},
      {"/app/v1/workspace/a", "42|acct_7", 409,
       "the active account changed; reload this workspace"},
      {"/app/v1/workspace/a", "acct_8", 409, "the active account changed; reload this workspace"},
      {"/app/v1/workspace/a?x=%zz", "42|acct_8", 400, "invalid Varnoc AI workspace address"},
  };
  // The rows fall into three groups: a path outside the workspace prefix or holding a backslash or
  // "#" is an invalid request, a key other than exactly 42|acct_8 is a changed account, and the
  // broken escape %zz is an invalid address. The 400 rows use the matching key, so the key cannot
  // be what refuses them.
  for (const Case& c : cases) {
    WorkspaceAnswer a = Call("GET", c.path, c.key);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.key;
    EXPECT_EQ(a.error.text(), c.text) << c.path << " " << c.key;
  }
  // A space cannot be part of an HTTP method, so this call is refused although its path and key
  // are good.
  WorkspaceAnswer a = Call("GE T", "/app/v1/workspace/a", "42|acct_8");
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(a.error.ok());
  // The count covers the calls above together: a refusal that came only after sending would show
  // here.
  EXPECT_EQ(service_.RequestCount(), 0u);

  // With the sign-in gone, the key that matched a moment ago gives 401 and not the 409 of a
  // changed account.
  ASSERT_TRUE(session_->Clear().ok());
  a = Call("GET", "/app/v1/workspace/a", "42|acct_8");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.error.text(), "not signed in");
}

// Successful JSON is passed on, and 204, which has no body, becomes "{}" so that the caller still
// gets JSON. An empty or malformed body under 200 becomes 502. The error statuses listed keep
// their number, but their body is dropped: json stays empty and the text is the session's own.
TEST_F(WorkspaceTest, StatusesBecomeMessages) {
  struct Case {
    FakeAnswer answer;
    int status;
    std::string json;
    std::string text;
  } cases[] = {
      {FakeAnswer::NoContent(), 204, "{}", ""},
      {FakeAnswer::Json("[]"), 200, "[]", ""},
      {FakeAnswer::Json(""), 502, "", "Varnoc AI returned an unreadable workspace response"},
      {FakeAnswer::Json("{oops"), 502, "", "Varnoc AI returned an unreadable workspace response"},
      {FakeAnswer::Json("{\"error\":\"x\"}", 401), 401, "",
       "Sign in to Varnoc AI again to use your workspace"},
      {FakeAnswer::Json("{}", 403), 403, "",
       "Workspace access is unavailable. Sign in again to review the requested permissions"},
      {FakeAnswer::Json("{}", 409), 409, "",
       "This item changed or the action already started. Refresh before trying again"},
      {FakeAnswer::Json("{}", 422), 422, "",
       "Check the entered values and enabled tools, then try again"},
      {FakeAnswer::Json("{}", 404), 404, "", "Varnoc AI could not complete this workspace request"},
      {FakeAnswer::Json("{}", 500), 500, "", "Varnoc AI could not complete this workspace request"},
      {FakeAnswer::Redirect(service_.url() + "/app/v1/workspace/elsewhere"), 302, "",
       "Varnoc AI could not complete this workspace request"},
  };
  for (Case& c : cases) {
    // One answer is queued for each call on the same path, so the rows stay in step with the
    // requests.
    service_.Enqueue("/app/v1/workspace/x", c.answer);
    WorkspaceAnswer a = Call("GET", "/app/v1/workspace/x");
    EXPECT_EQ(a.status, c.status) << c.answer.body;
    EXPECT_EQ(a.json, c.json) << c.answer.body;
    EXPECT_EQ(a.error.text(), c.text) << c.answer.body;
  }
  // The redirect was not followed, and a 401 removed no account.
  EXPECT_TRUE(service_.RequestsTo("/app/v1/workspace/elsewhere").empty());
  // Were the 401 to clear the sign-in, the rows after it would fail as well, since they use the
  // same session.
  EXPECT_TRUE(session_->SignedIn());
}

// The limit is inclusive: a body of exactly kWorkspaceAnswerLimit bytes passes, and one byte more
// gives 502 with no partial answer accepted.
TEST_F(WorkspaceTest, AnswerLimitAtItsBoundary) {
  service_.Enqueue("/app/v1/workspace/x", FakeAnswer::Oversized(kWorkspaceAnswerLimit));
  WorkspaceAnswer a = Call("GET", "/app/v1/workspace/x");
  ASSERT_TRUE(a.error.ok()) << a.error.text();
  // The size is written out, 2 * 1024 * 1024, so that a change of the constant fails here instead
  // of moving the test along with it.
  EXPECT_EQ(a.json.size(), 2'097'152u);

  service_.Enqueue("/app/v1/workspace/x", FakeAnswer::Oversized(kWorkspaceAnswerLimit + 1));
  a = Call("GET", "/app/v1/workspace/x");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error.text(), "Varnoc AI workspace response could not be read");
}

TEST(WorkspaceUnreachableTest, TransportFailureIs502) {
  platform::Result<std::string> dir = platform::MakeTempDir("auth-workspace-");
  ASSERT_TRUE(dir.ok());
  std::string url;
  {
    // The inner scope destroys the service once its address is copied, so the address is well
    // formed but its server has gone.
    FakeAccountService gone;
    url = gone.url();
  }
  std::shared_ptr<Session> session =
      NewSession(NewStore(*dir + "/session.json", {.log = [](std::string_view) {}}), url);
  Tokens t;
  t.access_token = "AT";
  t.expires_at = platform::Now() + std::chrono::hours(1);
  t.subject = "1";
  t.account_id = "a";
  // The sign-in must be saved and the key 1|a must match it, or the call would end in 401 or 409
  // before it reached the transport.
  ASSERT_TRUE(session->Save(t).ok());
  WorkspaceAnswer a = session->WorkspaceJSON(platform::Context::Background(), "GET",
                                             "/app/v1/workspace/x", "1|a", "", "");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error.text(), "Varnoc AI workspace is temporarily unavailable");
  (void)platform::RemoveAll(*dir);
}

}  // namespace
}  // namespace auth
