/*
 * Checks the workspace path list, the same-origin test, the HTTP proxy and the direct tool
 * operations. The first two are plain tables over free functions. The rest run a real server and
 * session against a fake account service, then compare both the answer the caller gets and the
 * request the service recorded. Tests steer the login through the shared session: saving tokens
 * switches the account, clearing them signs out. A path with no queued answer gets 200 with "{}",
 * which several cases rely on.
 */
#include "desktop/internal/api/cloud_workspace.h"

#include <gtest/gtest.h>

#include "desktop/internal/api/server_testing.h"
#include "desktop/internal/api/session_account.h"
#include "desktop/internal/auth/fake_account_service.h"
#include "desktop/internal/auth/session_file.h"
#include "re2/re2.h"

namespace api {
namespace {

using auth::FakeAnswer;

TEST(WorkspacePathTest, PatternCompiles) {
  // Builds its own RE2 from the public constant, since the compiled one is local to
  // cloud_workspace.cc.
  re2::RE2 pattern(re2::StringPiece(kWorkspacePathPattern.data(), kWorkspacePathPattern.size()));
  EXPECT_TRUE(pattern.ok()) << pattern.error();
}

// The three collections under a project share one set of suffixes, which is why "files/f1/test"
// passes. Webhook paths exist only below tasks, and top-level connections take "/test" or an oauth
// action but not "/run". Trailing slashes, a leading slash and a query fail because the whole
// string must match.
TEST(WorkspacePathTest, AllowList) {
  // Both strings sit at the longest length the pattern takes, 80 for ids and 100 for tool names.
  // The refused rows add one character to each.
  const std::string id80(80, 'a');
  const std::string name100(100, 'n');
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"projects", true},
      {"projects/p1", true},
      {"projects/p1/files", true},
      {"projects/p1/connections/c_1", true},
      {"projects/p1/tasks/t-1/run", true},
      {"projects/p1/files/f1/test", true},  // K is not tied to A
      {"projects/p1/tasks/t1/runs/r1", true},
      {"projects/p1/tasks/t1/runs/r1/cancel", true},
      {"projects/p1/tasks/t1/webhook/rotate", true},
      {"projects/p1/tasks/t1/webhook/revoke", true},
      {"projects/p1/tasks/t1/webhook/test", true},
      {"projects/p1/connections/c1/oauth/authorize", true},
      {"connections", true},
      {"connections/c1", true},
      {"connections/c1/test", true},
      {"connections/c1/oauth/disconnect", true},
      {"tools", true},
      {"tools/" + name100, true},
      {"projects/" + id80, true},
      {"", false},
      {"projects/", false},
      {"projects/p1/", false},
      {"tools/a.b", false},
      {"tools/" + name100 + "n", false},
      {"projects/" + id80 + "a", false},
      {"projects/p1/other", false},
      {"projects/p1/tasks/t1/runs/r1/cancel/x", false},
      {"projects/p1/files/f1/webhook/rotate", false},
      {"projects/p1/tasks/t1/webhook/other", false},
      {"connections/c1/run", false},
      {"connections/c1/oauth/other", false},
      {"projects/p 1", false},
      {"projects/p1?x=1", false},
      {"/projects", false},
      {"me", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkspacePathAllowed(c.path), c.allowed) << c.path;
}

TEST(WorkspaceOriginTest, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
  } cases[] = {
      {{{"Host", "127.0.0.1:4000"}}, true},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", ""}}, true},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "http://127.0.0.1:4000"}}, true},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "https://127.0.0.1:4000"}}, true},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "varnoc://app"}}, true},
      {{{"Host", "app"}, {"Origin", "varnoc://app"}}, true},
      {{{"Host", "127.0.0.1:4000"},
        {"Origin", "http://127.0.0.1:4000"},
        {"Sec-Fetch-Site", "cross-site"}},
       false},
      {{{"Host", "127.0.0.1:4000"},
        {"Origin", "http://127.0.0.1:4000"},
        {"Sec-Fetch-Site", "same-origin"}},
       true},
      {{{"Host", "127.0.0.1:4000"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "http://127.0.0.1:4001"}}, false},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "http://localhost:4000"}}, false},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "null"}}, false},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "ftp://127.0.0.1:4000"}}, false},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "varnoc://evil"}}, false},
      {{{"Host", "app"}, {"Origin", "varnoc://app.evil"}}, false},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "http://[::1"}}, false},
      {{{"Origin", "http://127.0.0.1:4000"}}, false},
  };
  for (const Case& c : cases) {
    // The method and target have no effect on the result, because workspaceOrigin reads only
    // headers.
    platform::ServerRequest r = platform::NewTestRequest("GET", "/api/cloud/projects");
    std::string name;
    for (const auto& [k, v] : c.headers) {
      r.headers.Set(k, v);
      // Joins the row's headers into a label, so a failure shows which row it came from.
      name += k + "=" + v + " ";
    }
    EXPECT_EQ(workspaceOrigin(r), c.pass) << name;
  }
}

// Runs the routes with a session signed in as acct_7 at the fake service. The server's account and
// the tests share that session, so a later Save or Clear takes effect without attaching the
// account again.
class CloudProxyTest : public RouteTest {
 protected:
  void SetUp() override {
    // Must run first, because the lines below use dir_ and server_ from the base fixture.
    RouteTest::SetUp();
    session_ =
        auth::NewSession(auth::NewStore(dir_ + "/session.json", {.log = [](std::string_view) {}}),
                         service_.url() + "/");
    server_->WithAccount(AccountOf(session_));
    // A fatal failure here makes GoogleTest skip the test body, so no case runs without a login.
    ASSERT_TRUE(session_->Save(Signed("acct_7", "AT7")).ok());
  }

  // The subject is fixed at 42, so the matching account key is "42|" followed by the id, as in
  // "42|acct_7". The expiry lies an hour ahead to keep the access token current during a test.
  static auth::Tokens Signed(std::string id, std::string token) {
    auth::Tokens t;
    t.access_token = std::move(token);
    t.expires_at = platform::Now() + std::chrono::hours(1);
    t.subject = "42";
    t.account_id = std::move(id);
    return t;
  }

  // Sends a request that passes the origin test, as Host and Origin agree. The default key belongs
  // to the account saved in SetUp; an empty key leaves the header out altogether.
  platform::TestHttpResult Do(std::string method, std::string_view target,
                              std::optional<std::string> body = std::nullopt,
                              std::string_view key = "42|acct_7") {
    platform::ServerRequest r =
        platform::NewTestRequest(std::move(method), target, std::move(body));
    r.headers.Set("Host", "127.0.0.1:4000");
    r.headers.Set("Origin", "http://127.0.0.1:4000");
    if (!key.empty()) r.headers.Set("X-Quarnel-Account", key);
    return platform::DoHttp(handler(), std::move(r));
  }

  auth::FakeAccountService service_;
  std::shared_ptr<auth::Session> session_;
};

TEST_F(CloudProxyTest, ForwardsWithTheActiveAccount) {
  // Answers are queued under the path without its query, while the recorded request's path
  // includes it.
  service_.Enqueue("/app/v1/workspace/projects/p1/files", FakeAnswer::Json("{\"files\":[]}"));
  platform::TestHttpResult r = Do("GET", "/api/cloud/projects/p1/files");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"files\":[]}");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  // The page sent no query at all; the account_id was added on the way to the service.
  EXPECT_EQ(service_.LastRequest("/app/v1/workspace/projects/p1/files").path,
            "/app/v1/workspace/projects/p1/files?account_id=acct_7");

  // The page's account_id is replaced by the active one and both download values vanish, while
  // page=2 is kept.
  r = Do("GET", "/api/cloud/projects?account_id=x&download=1&page=2&download=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(service_.LastRequest("/app/v1/workspace/projects").path,
            "/app/v1/workspace/projects?account_id=acct_7&page=2");

  // Only the account and the idempotency key travel among the page's headers.
  platform::ServerRequest req =
      platform::NewTestRequest("POST", "/api/cloud/connections/c1/test", "");
  // This request sets no Origin, which the origin test accepts. Its empty body also passes,
  // without being JSON.
  req.headers.Set("X-Quarnel-Account", "42|acct_7");
  req.headers.Set("Idempotency-Key", "k-1");
  req.headers.Set("Cookie", "secret");
  r = platform::DoHttp(handler(), std::move(req));
  EXPECT_EQ(r.status, 200) << r.body;
  llm::RecordedRequest sent = service_.LastRequest("/app/v1/workspace/connections/c1/test");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.Header("Idempotency-Key"), "k-1");
  EXPECT_FALSE(sent.HasHeader("Cookie"));
}

TEST_F(CloudProxyTest, Refusals) {
  // Switching to acct_8 makes the fixture's default key stale, so the "42|acct_7" row can expect
  // 409.
  ASSERT_TRUE(session_->Save(Signed("acct_8", "AT8")).ok());
  struct Case {
    std::string method;
    std::string target;
    std::string key;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/cloud/projects/", "42|acct_8", 400,
       "{\"error\":\"invalid workspace request\"}\n"},
      {"GET", "/api/cloud/", "42|acct_8", 400, "{\"error\":\"invalid workspace request\"}\n"},
      {"GET", "/api/cloud/tools/a.b", "42|acct_8", 400,
       "{\"error\":\"invalid workspace request\"}\n"},
      {"GET", "/api/cloud/projects?a=%5C", "42|acct_8", 200, "{}"},
      {"GET", "/api/cloud/projects?a=\\", "42|acct_8", 400,
       "{\"error\":\"invalid workspace request\"}\n"},
      {"PUT", "/api/cloud/projects", "42|acct_8", 405, "{\"error\":\"method not allowed\"}\n"},
      {"PUT", "/api/cloud/other", "42|acct_8", 400, "{\"error\":\"invalid workspace request\"}\n"},
      {"GET", "/api/cloud/projects", "", 409,
       "{\"error\":\"the active account changed; reload this workspace\"}\n"},
      {"GET", "/api/cloud/projects", "42|acct_7", 409,
       "{\"error\":\"the active account changed; reload this workspace\"}\n"},
  };
  // The two PUT rows fix the order of checks: an unlisted path gives 400 before the method is
  // considered, a listed one gives 405. The 409 answers are not decided in the handler; they
  // arrive as the error and status of WorkspaceJSON.
  for (const Case& c : cases) {
    platform::TestHttpResult r = Do(c.method, c.target, std::nullopt, c.key);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }

  // Built without Do, which would add an Origin. Sec-Fetch-Site alone must cause the refusal, and
  // it comes before the missing account key matters.
  platform::ServerRequest cross = platform::NewTestRequest("GET", "/api/cloud/projects");
  cross.headers.Set("Sec-Fetch-Site", "cross-site");
  platform::TestHttpResult r = platform::DoHttp(handler(), std::move(cross));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"workspace requests must come from Varnoc AI Desktop\"}\n");

  // The account object stays attached after Clear, so this 401 comes from the SignedIn half of the
  // check rather than from a null workspace.
  ASSERT_TRUE(session_->Clear().ok());
  r = Do("GET", "/api/cloud/projects");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"sign in to Varnoc AI to use your cloud workspace\"}\n");
}

TEST_F(CloudProxyTest, BodyLimitAtItsBoundary) {
  // A JSON string of 1,499,999 bytes passes; 1,500,000 bytes do not.
  std::string below = "\"" + std::string(kWorkspaceBodyLimit - 3, 'x') + "\"";
  // The two quotes count towards the size: 1,500,000 - 3 + 2 = 1,499,999.
  ASSERT_EQ(below.size(), 1'499'999u);
  platform::TestHttpResult r = Do("POST", "/api/cloud/projects", below);
  EXPECT_EQ(r.status, 200);
  // The service receives the body byte for byte.
  EXPECT_EQ(service_.LastRequest("/app/v1/workspace/projects").body, below);

  // With 1,500,000 - 2 + 2 bytes this is valid JSON and fails on size alone, whereas "{oops" is
  // short and fails only as JSON.
  std::string at = "\"" + std::string(kWorkspaceBodyLimit - 2, 'x') + "\"";
  const std::string refused = "{\"error\":\"workspace requests require bounded JSON\"}\n";
  for (const std::string& body : {at, std::string("{oops")}) {
    r = Do("POST", "/api/cloud/projects", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, refused);
  }
  // The one request is the accepted body from above; the refused ones never reached the service.
  EXPECT_EQ(service_.RequestsTo("/app/v1/workspace/projects").size(), 1u);
}

TEST_F(CloudProxyTest, ServiceAnswers) {
  service_.Enqueue("/app/v1/workspace/projects/p1", FakeAnswer::NoContent());
  platform::TestHttpResult r = Do("DELETE", "/api/cloud/projects/p1");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  // The redirect is not followed. Its 302 reaches the page as the status of an error with a fixed
  // text.
  service_.Enqueue("/app/v1/workspace/projects", FakeAnswer::Redirect(service_.url() + "/x"));
  r = Do("GET", "/api/cloud/projects");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "{\"error\":\"Varnoc AI could not complete this workspace request\"}\n");

  // An empty body is accepted with a 204 but not with a 200, where it becomes a 502.
  service_.Enqueue("/app/v1/workspace/projects", FakeAnswer::Json(""));
  r = Do("GET", "/api/cloud/projects");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"Varnoc AI returned an unreadable workspace response\"}\n");
}

TEST_F(CloudProxyTest, CloudToolClient) {
  const platform::Context ctx = platform::Context::Background();
  Server& s = *server_;

  // The connection ids keep the caller's order, c2 before c1, while parameter names come out
  // sorted. The empty project id is still sent, and the space in "t b" is written as a plus sign.
  service_.Enqueue("/app/v1/workspace/tools", FakeAnswer::Json("{\"tools\":[]}"));
  platform::Result<std::string> tools =
      s.WorkspaceTools(ctx, "", "42|acct_7", {"c2", "c1"}, true, {"t b"});
  ASSERT_TRUE(tools.ok()) << tools.error().text();
  EXPECT_EQ(*tools, "{\"tools\":[]}");
  EXPECT_EQ(service_.LastRequest("/app/v1/workspace/tools").path,
            "/app/v1/workspace/tools?account_id=acct_7&connection_ids%5B%5D=c2&connection_ids%5B%"
            "5D=c1&project_id=&scheduled=1&tool_names%5B%5D=t+b");

  // The fake service looks answers up by the decoded path, so the name appears here with its space
  // and slash. The recorded path below shows the escaped form.
  service_.Enqueue("/app/v1/workspace/tools/a b/c", FakeAnswer::NoContent());
  platform::Result<std::string> called = s.CallWorkspaceTool(
      ctx, "p1", "42|acct_7", {"c1"}, "a b/c", "{\"z\":1,\"a\":2}", "idem", false, {});
  ASSERT_TRUE(called.ok()) << called.error().text();
  // A 204 reaches tool callers as "{}", so they still get JSON to read.
  EXPECT_EQ(*called, "{}");
  llm::RecordedRequest sent = service_.LastRequest("/app/v1/workspace/tools/a b/c");
  EXPECT_EQ(sent.path, "/app/v1/workspace/tools/a%20b%2Fc?account_id=acct_7");
  // The arguments keep z before a, which shows they are copied and not rebuilt. There is no
  // tool_names member, because the call is not scheduled and names no tools.
  EXPECT_EQ(sent.body,
            "{\"arguments\":{\"z\":1,\"a\":2},\"connection_ids\":[\"c1\"],\"project_id\":\"p1\","
            "\"scheduled\":false}");
  EXPECT_EQ(sent.Header("Idempotency-Key"), "idem");

  // Covers the empty forms: missing arguments and connections are sent as null, but a scheduled
  // call sends its tool names as an empty list.
  called = s.CallWorkspaceTool(ctx, "p1", "42|acct_7", {}, "t", "", "", true, {});
  ASSERT_TRUE(called.ok()) << called.error().text();
  EXPECT_EQ(service_.LastRequest("/app/v1/workspace/tools/t").body,
            "{\"arguments\":null,\"connection_ids\":null,\"project_id\":\"p1\",\"scheduled\":true,"
            "\"tool_names\":[]}");

  called = s.CallWorkspaceTool(ctx, "p1", "42|acct_7", {}, "t", "not json", "", false, {});
  EXPECT_EQ(called.error().text(), "the tool arguments are not valid JSON");

  platform::Result<std::string> files =
      s.WorkspaceRequest(ctx, "GET", "projects/p1/files", "42|acct_7", "", "");
  ASSERT_TRUE(files.ok()) << files.error().text();
  EXPECT_EQ(*files, "{}");
  files = s.WorkspaceRequest(ctx, "GET", "projects/p1/files?x=1", "42|acct_7", "", "");
  EXPECT_EQ(files.error().text(), "invalid workspace tool request");
  // The path is on the list, so the request gets past that check and the error comes from the
  // account key.
  files = s.WorkspaceRequest(ctx, "GET", "projects/p1/files", "42|other", "", "");
  EXPECT_EQ(files.error().text(), "the active account changed; reload this workspace");

  // With no account attached, each operation answers with its own sign-in text. WorkspaceRequest
  // tests the path first, so it needs a listed one such as "projects" to get this far.
  server_->WithAccount(nullptr);
  EXPECT_EQ(s.WorkspaceTools(ctx, "", "k", {}, false, {}).error().text(),
            "sign in to Varnoc AI to use MCP tools");
  EXPECT_EQ(s.CallWorkspaceTool(ctx, "", "k", {}, "t", "", "", false, {}).error().text(),
            "sign in to Varnoc AI to use MCP tools");
  EXPECT_EQ(s.WorkspaceRequest(ctx, "GET", "projects", "k", "", "").error().text(),
            "sign in to Varnoc AI to use project files");
}

}  // namespace
}  // namespace api
