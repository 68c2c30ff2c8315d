/*
 * Drives the account routes through the server's HTTP handler, with a fake account service in the
 * place of the remote one. A test queues the service's answers by path, sends a request to the
 * route and compares status and body text exactly; it then looks at the last request the service
 * got, or asks the session directly, to see what the route did behind its answer. The fixture's
 * session and the server's account are the same object underneath, so an account saved on the
 * session is what the routes see next. Answers must be queued, and accounts saved, before the
 * request that needs them. Two tests do without the fixture: a server with no account set, and the
 * reading of a profile on its own.
 */
#include <gtest/gtest.h>

#include "desktop/internal/api/account_profile.h"
#include "desktop/internal/api/server_testing.h"
#include "desktop/internal/api/session_account.h"
#include "desktop/internal/auth/fake_account_service.h"
#include "desktop/internal/auth/session_file.h"
#include "platform/files.h"

namespace api {
namespace {

using auth::FakeAnswer;

// Gives a test a server whose account is a session over a sign-in file in the test's own
// directory, talking to the fake service. The parts stay reachable as members, so a test can
// change or read the session without going through a route.
class AccountRoutesTest : public RouteTest {
 protected:
  // The base set-up has to run first: the directory and the server used here come from it.
  void SetUp() override {
    RouteTest::SetUp();
    path_ = dir_ + "/session.json";
    // No keyring is given. That is why the storage text in these tests ends in "(tokens kept in
    // memory only)". The log function throws its lines away.
    store_file_ = auth::NewStore(path_, {.secrets = nullptr, .log = [](std::string_view) {}});
    session_ = auth::NewSession(store_file_, service_.url());
    server_->WithAccount(AccountOf(session_));
  }

  // Builds tokens that are good for another hour and have no refresh token, so a usage request
  // sends them as they are. A test that wants a refresh has to set both fields itself. Type, name
  // and organization stay empty and show up so in the status.
  auth::Tokens Signed(std::string id, std::string token) {
    auth::Tokens t;
    t.access_token = std::move(token);
    t.expires_at = platform::Now() + std::chrono::hours(1);
    t.account_id = std::move(id);
    return t;
  }

  // Answers from a queue kept for a path, and falls back to a built-in answer where nothing is
  // queued: the device start gets "dev-1", the daily usage an empty list of days.
  auth::FakeAccountService service_;
  std::string path_;
  // Held apart from the session so that a test can open a second session over the same stored
  // accounts.
  std::shared_ptr<auth::Store> store_file_;
  std::shared_ptr<auth::Session> session_;
};

TEST_F(AccountRoutesTest, StatusSignedOutAndIn) {
  platform::TestHttpResult r = Get("/api/auth/status");
  EXPECT_EQ(r.status, 200);
  // Signed out, "accounts" is there as an empty list while "account" is missing, because the route
  // leaves that member out when no profile can be read. The members come in alphabetical order,
  // not in the order in which the route sets them.
  EXPECT_EQ(r.body, "{\"accounts\":[],\"signedIn\":false,\"storage\":\"file at " + path_ +
                        " (tokens kept in memory only)\"}\n");

  // The account id and the subject are given different values because the answer shows both:
  // "acct_7" becomes "accountId" and the id in the list, "42" becomes the "id" inside "account".
  auth::Tokens t = Signed("acct_7", "AT");
  t.subject = "42";
  t.account_type = "personal";
  ASSERT_TRUE(session_->Save(t).ok());
  r = Get("/api/auth/status");
  EXPECT_EQ(r.body,
            "{\"account\":{\"accountId\":\"acct_7\",\"accountName\":\"\",\"accountType\":"
            "\"personal\",\"id\":\"42\",\"organizationId\":\"\"},\"accounts\":[{\"active\":true,"
            "\"email\":\"\",\"id\":\"acct_7\",\"name\":\"\",\"organizationId\":\"\",\"plan\":\"\","
            "\"type\":\"personal\"}],\"signedIn\":true,\"storage\":\"file at " +
                path_ + " (tokens kept in memory only)\"}\n");
}

// A keyring that fails: the status carries the reason for the page.
TEST_F(AccountRoutesTest, StatusCarriesWhyTheSignInCannotBeKept) {
  // Fails when it is read, and the detail on that error is where the kind "locked" comes from. The
  // error of a write has the same text but no such detail. Nothing is saved in this test, so
  // asking for the status must be enough to bring the problem out.
  class LockedKeyring : public auth::TokenSecrets {
   public:
    platform::Result<std::optional<std::string>> Lookup(const std::string&) override {
      return platform::Error::WithDetail("Cannot create an item in a locked collection",
                                         auth::StorageFault::kLocked);
    }
    platform::Status Put(const std::string&, const std::string&) override {
      return platform::Error::New("Cannot create an item in a locked collection");
    }
    platform::Status Remove(const std::string&) override { return platform::OkStatus(); }
  };
  // Same path as the fixture's store but a store of its own, so the keyring problem stays with
  // this session and the fixture's remains free of it for the second half.
  auto session = auth::NewSession(
      auth::NewStore(path_, {.secrets = std::make_shared<LockedKeyring>(),
                             .log = [](std::string_view) {}}),
      service_.url());
  // Replaces the account the server was set up with; the requests that follow are answered from
  // the new session.
  server_->WithAccount(AccountOf(session));
  platform::TestHttpResult r = Get("/api/auth/status");
  EXPECT_EQ(r.status, 200);
  platform::Result<platform::Json> body = platform::ParseJson(r.body);
  ASSERT_TRUE(body.ok()) << r.body;
  EXPECT_EQ((*body)["storageProblem"], "Cannot create an item in a locked collection") << r.body;
  // Its kind, so that the page can say what to do.
  EXPECT_EQ((*body)["storageProblemKind"], "locked") << r.body;
  // The member is still sent, as an empty text: the route clears the name of the storage for this
  // kind but writes the member in any case.
  EXPECT_EQ((*body)["storage"], "") << r.body;

  // Without one (no keyring given, as here by default) the member is absent.
  server_->WithAccount(AccountOf(session_));
  r = Get("/api/auth/status");
  // "storageProblem" is also the beginning of "storageProblemKind", so this one search rules out
  // both members.
  EXPECT_EQ(r.body.find("storageProblem"), std::string::npos) << r.body;
}

// A keyring that stayed locked, or whose unlock was refused, keeps nothing
// of a sign-in beyond this run: the status names no storage then. Without a
// keyring, or after another failure, the sign-in file is still named.
TEST_F(AccountRoutesTest, StatusNamesNoStorageWhileTheKeyringStaysShut) {
  // One row for a kind of fault: the word the page gets for it, and whether the status still names
  // the sign-in file.
  struct Case {
    auth::StorageFault fault;
    const char* kind;
    bool named;
  } cases[] = {
      {auth::StorageFault::kLocked, "locked", false},
      {auth::StorageFault::kRefused, "refused", false},
      {auth::StorageFault::kMissing, "missing", true},
      {auth::StorageFault::kOther, "other", true},
  };
  // A keyring that works and holds nothing. Its own calls report no fault, so what the status
  // shows can only come from the failure handed to the store below.
  class NoSecrets : public auth::TokenSecrets {
   public:
    platform::Result<std::optional<std::string>> Lookup(const std::string&) override {
      return std::optional<std::string>();
    }
    platform::Status Put(const std::string&, const std::string&) override {
      return platform::OkStatus();
    }
    platform::Status Remove(const std::string&) override { return platform::OkStatus(); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::shared_ptr<auth::Store> store = auth::NewStore(
        path_, {.secrets = std::make_shared<NoSecrets>(), .log = [](std::string_view) {}});
    // Reports the fault to the store directly, before a session exists. It has to outlast the
    // reading of the accounts that the status request does, although the keyring itself answers
    // without an error.
    store->StorageFailed(platform::Error::WithDetail("the keyring said no", c.fault));
    server_->WithAccount(AccountOf(auth::NewSession(store, service_.url())));
    platform::TestHttpResult r = Get("/api/auth/status");
    platform::Result<platform::Json> body = platform::ParseJson(r.body);
    ASSERT_TRUE(body.ok()) << r.body;
    EXPECT_EQ((*body)["storageProblem"], "the keyring said no") << r.body;
    EXPECT_EQ((*body)["storageProblemKind"], c.kind) << r.body;
    // A problem alone does not empty the storage text. For "missing" and "other" the file is named
    // with the note that tokens stay in memory; for "locked" and "refused" the text is empty.
    EXPECT_EQ((*body)["storage"],
              c.named ? "file at " + path_ + " (tokens kept in memory only)" : "")
        << r.body;
  }
  // A keyring that works names the file.
  std::shared_ptr<auth::Store> store = auth::NewStore(
      path_, {.secrets = std::make_shared<NoSecrets>(), .log = [](std::string_view) {}});
  server_->WithAccount(AccountOf(auth::NewSession(store, service_.url())));
  platform::TestHttpResult r = Get("/api/auth/status");
  // The closing quote directly after the path is the point of the search: with a working keyring
  // the note about tokens kept in memory must be gone.
  EXPECT_NE(r.body.find("\"storage\":\"file at " + path_ + "\""), std::string::npos) << r.body;
}

TEST_F(AccountRoutesTest, DeviceStartAsksForTheDefaultScope) {
  // No body, an object without a scope, an empty scope and a text that is not JSON: in all four
  // the scope is still empty after decoding, and the route then puts in the default. A start
  // request is therefore not refused for its body.
  for (std::optional<std::string> body :
       {std::optional<std::string>(), std::optional<std::string>("{}"),
        std::optional<std::string>("{\"scope\":\"\"}"), std::optional<std::string>("garbage")}) {
    platform::TestHttpResult r = Post("/api/auth/device/start", body);
    EXPECT_EQ(r.status, 200) << body.value_or("<none>");
    // The scope arrives form-encoded, with a blank as "+" and a colon as "%3A", so "usage:read"
    // reads "usage%3Aread".
    EXPECT_EQ(service_.LastRequest("/oauth/device/code").body,
              "client_id=desktop&scope=profile+usage%3Aread+chat+workspace%3Aread+workspace%"
              "3Awrite+mcp%3Aexecute");
  }
  // A scope from the page takes the place of the default one and is not added to it.
  platform::TestHttpResult r = Post("/api/auth/device/start", "{\"scope\":\"chat\"}");
  EXPECT_EQ(service_.LastRequest("/oauth/device/code").body, "client_id=desktop&scope=chat");
  // The grant is passed on under the names with underscores, unlike the "deviceCode" the page
  // sends back when it polls. The text is compared whole, so the order of the members counts as
  // well.
  EXPECT_EQ(r.body,
            "{\"device_code\":\"dev-1\",\"user_code\":\"ABCD-EFGH\",\"verification_uri\":\"" +
                service_.url() + "/device\",\"verification_uri_complete\":\"" + service_.url() +
                "/device?code=ABCD-EFGH\",\"expires_in\":600,"
                "\"interval\":5}\n");

  // The three answers are queued together and used up one per request, so their order must match
  // the list of texts below. A refusal, an answer without a device code and a failing service have
  // different texts but the same status, 502.
  service_.Enqueue("/oauth/device/code", FakeAnswer::OAuthError("invalid_client", 401));
  service_.Enqueue("/oauth/device/code", FakeAnswer::Json("{}"));
  service_.Enqueue("/oauth/device/code", FakeAnswer::Json("{}", 503));
  for (const char* want : {"{\"error\":\"authorization failed: invalid_client\"}\n",
                           "{\"error\":\"the gateway returned no device code\"}\n",
                           "{\"error\":\"the gateway returned 503\"}\n"}) {
    r = Post("/api/auth/device/start");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, want);
  }
}

TEST_F(AccountRoutesTest, PollStates) {
  // A row has no service answer where the route must refuse the request before it asks the
  // service.
  struct Case {
    std::optional<FakeAnswer> answer;
    std::optional<std::string> body;
    int status;
    std::string want;
  } cases[] = {
      {FakeAnswer::OAuthError("authorization_pending"), "{\"deviceCode\":\"d\"}", 200,
       "{\"state\":\"pending\"}\n"},
      {FakeAnswer::OAuthError("slow_down"), "{\"deviceCode\":\"d\"}", 200,
       "{\"state\":\"slow_down\"}\n"},
      {FakeAnswer::OAuthError("access_denied"), "{\"deviceCode\":\"d\"}", 200,
       "{\"state\":\"denied\"}\n"},
      {FakeAnswer::OAuthError("expired_token"), "{\"deviceCode\":\"d\"}", 502,
       "{\"error\":\"the code expired before it was approved\"}\n"},
      {std::nullopt, std::nullopt, 400, "{\"error\":\"a deviceCode is required\"}\n"},
      {std::nullopt, "{\"deviceCode\":\"\"}", 400, "{\"error\":\"a deviceCode is required\"}\n"},
      {std::nullopt, "{\"deviceCode\":5}", 400,
       "{\"error\":\"invalid request body: json: cannot read number \\\"deviceCode\\\" as a "
       "string\"}\n"},
      {std::nullopt, "[\"d\"]", 400,
       "{\"error\":\"invalid request body: json: cannot read array as a poll request\"}\n"},
      {std::nullopt, "\"d\"", 400,
       "{\"error\":\"invalid request body: json: cannot read string as a poll request\"}\n"},
  };
  for (const Case& c : cases) {
    // Queued only for rows that reach the service. An answer left over from a refused request
    // would be handed to the next row that polls.
    if (c.answer) service_.Enqueue("/oauth/token", *c.answer);
    platform::TestHttpResult r = Post("/api/auth/device/poll", c.body);
    // The waiting states and a denial are normal results of a poll and come with 200. An expired
    // code is not among them and ends as a 502 with an error text. A missing body decodes without
    // an error and fails afterwards, on the empty code, while a wrong type fails in the decoding.
    EXPECT_EQ(r.status, c.status) << c.want;
    EXPECT_EQ(r.body, c.want);
  }
  // No row, the denied and expired ones included, may leave an account behind.
  EXPECT_FALSE(session_->SignedIn());
}

TEST_F(AccountRoutesTest, ApprovedPollSavesTheProfiledAccount) {
  // A profile as the service sends it, and the account that has to come out of it.
  struct Case {
    std::string profile;
    // Where the nested account has an id, that is the account's id, and type and name stay as
    // sent, here empty. Without one the organization makes it: 42 gives "organization:42" and
    // "Work account". With neither, the id is "personal". An organization inside "account" goes
    // before the outer one, so 1 outside and 2 inside give "organization:2". The subject is the
    // outer id.
    std::string id, type, name, organization, subject;
  } cases[] = {
      {R"({"id":42,"name":"Ada"})", "personal", "personal", "Personal", "", "42"},
      {R"({"id":"7","organization_id":42})", "organization:42", "organization", "Work account",
       "42", "7"},
      {R"({"account":{"id":"acct_9","organization_id":"13","membership_id":5}})", "acct_9", "", "",
       "13", ""},
      {R"({"organization_id":1,"account":{"organization_id":2}})", "organization:2", "organization",
       "Work account", "2", ""},
      // Ids sent as other numbers keep the digits as sent.
      {R"({"id":1e2,"organization_id":1.50})", "organization:1.50", "organization",
       "Work account", "1.50", "1e2"},
      {R"({"id":123456789012345678901234,"account":{"id":"p","membership_id":2E+3}})", "p", "",
       "", "", "123456789012345678901234"},
      {R"({"id":-0.0,"credit_balance_usd":1.50})", "personal", "personal", "Personal", "",
       "-0.0"},
  };
  for (const Case& c : cases) {
    // The expected account id is worked into the access token, so the check of the header below
    // shows that the profile was fetched with the tokens of this very poll and not with those of
    // an account saved in an earlier row.
    service_.Enqueue("/oauth/token", FakeAnswer::TokenAnswer("AT-" + c.id, "RT", 3600));
    service_.Enqueue("/app/v1/me", FakeAnswer::Json(c.profile));
    platform::TestHttpResult r = Post("/api/auth/device/poll", "{\"deviceCode\":\"d\"}");
    EXPECT_EQ(r.status, 200) << c.profile << r.body;
    EXPECT_EQ(r.body, "{\"state\":\"approved\"}\n");
    EXPECT_EQ(service_.LastRequest("/app/v1/me").Header("Authorization"), "Bearer AT-" + c.id);
    // Saving makes the new account the current one, which is why it can be read back here after
    // each row. The last row has the id "personal" again, like the first, and must show its own
    // subject "-0.0" instead of "42".
    platform::Result<auth::Tokens> t = session_->Current();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->account_id, c.id) << c.profile;
    EXPECT_EQ(t->account_type, c.type) << c.profile;
    EXPECT_EQ(t->account_name, c.name) << c.profile;
    EXPECT_EQ(t->organization_id, c.organization) << c.profile;
    EXPECT_EQ(t->subject, c.subject) << c.profile;
  }

  // A profile that cannot be fetched or read saves nothing.
  size_t before = session_->Accounts()->size();
  // The first profile request is refused; the second succeeds but holds an id that is not a
  // number, which adds "reading the response" to the error. The backslashes belong to the expected
  // text, since quotes are escaped inside the JSON answer.
  for (auto [profile, want] :
       {std::pair{FakeAnswer::Json("{}", 401), "verifying the selected account: not signed in"},
        std::pair{FakeAnswer::Json("{\"id\":\"abc\"}"),
                  "verifying the selected account: reading the response: json: invalid number "
                  "literal \\\"abc\\\" for \\\"id\\\""}}) {
    service_.Enqueue("/oauth/token", FakeAnswer::TokenAnswer("AT-x", "RT", 3600));
    service_.Enqueue("/app/v1/me", profile);
    platform::TestHttpResult r = Post("/api/auth/device/poll", "{\"deviceCode\":\"d\"}");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, std::string("{\"error\":\"") + want + "\"}\n");
  }
  // The service had already granted tokens both times. The count stays the same because the route
  // saves after the profile has been read, not before.
  EXPECT_EQ(session_->Accounts()->size(), before);
}

TEST_F(AccountRoutesTest, SwitchAndLogout) {
  // "a" is saved first and "b" last, so "b" is the current account when the rows begin.
  ASSERT_TRUE(session_->Save(Signed("a", "AT-a")).ok());
  ASSERT_TRUE(session_->Save(Signed("b", "AT-b")).ok());
  // The rows build on one another and must keep their order: the switch makes "a" current, and the
  // sign-out after it then has to remove "a" and not "b".
  struct Case {
    const char* target;
    std::optional<std::string> body;
    int status;
    std::string want;
  } cases[] = {
      {"/api/auth/switch", std::nullopt, 400, "{\"error\":\"an accountId is required\"}\n"},
      {"/api/auth/switch", "[", 400, "{\"error\":\"an accountId is required\"}\n"},
      {"/api/auth/switch", "{\"accountId\":\"zz\"}", 404, "{\"error\":\"unknown account\"}\n"},
      {"/api/auth/switch", "{\"accountId\":\"a\"}", 200, "{\"ok\":true}\n"},
      {"/api/auth/logout", std::nullopt, 200, "{\"ok\":true}\n"},
  };
  for (const Case& c : cases) {
    platform::TestHttpResult r = Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.value_or("");
    EXPECT_EQ(r.body, c.want);
  }
  // The revoked token is that of "a", the account switched to. The saved tokens have no refresh
  // token, and it is the access token that is named to the service.
  EXPECT_EQ(service_.LastRequest("/oauth/revoke").body,
            "client_id=desktop&token=AT-a&token_type_hint=access_token");
  // Signing out of one account moves on to the one that is left; the second sign-out removes that
  // too, and with it the file.
  EXPECT_EQ(session_->Current()->account_id, "b");
  EXPECT_EQ(Post("/api/auth/logout").status, 200);
  EXPECT_FALSE(platform::FileExists(path_));
}

TEST_F(AccountRoutesTest, WorkRunningRefusesSwitchAndLogout) {
  ASSERT_TRUE(session_->Save(Signed("a", "AT-a")).ok());
  ASSERT_TRUE(session_->Save(Signed("b", "AT-b")).ok());
  // Used for both kinds of work that block a change of account: a local run and a live turn. The
  // bare switch request would get 400 for its missing account id if the check for running work did
  // not come first.
  auto check = [&] {
    platform::TestHttpResult r = Post("/api/auth/switch");  // refused before the body is read
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"error\":\"finish or stop the active run before switching accounts\"}\n");
    r = Post("/api/auth/logout");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body,
              "{\"error\":\"finish or stop the active run before removing this account\"}\n");
    // A refusal must leave the stored accounts as they were.
    EXPECT_EQ(session_->Accounts()->size(), 2u);
  };
  server_->SetLocalRunning(true);
  check();
  server_->SetLocalRunning(false);

  // The script runs until it is cancelled, which keeps the turn alive through the whole check.
  runner_.SetScript(ScriptedRunner::WaitForCancellation());
  std::unique_ptr<platform::TestResponse> turn = StartTurn(TurnBody("s1"));
  // Reading the "started" event first makes sure that the turn is under way; without that the
  // check could run too early and find nothing active.
  std::optional<platform::SseEvent> started = turn->NextEvent();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->name, "started");
  check();
  turn->Cancel();
  // The switch below is accepted only after the turn has left the server's list, so the end of the
  // stream is awaited before it is tried.
  ASSERT_TRUE(turn->Finished(std::chrono::seconds(10)));
  EXPECT_EQ(Post("/api/auth/switch", "{\"accountId\":\"a\"}").status, 200);
}

TEST_F(AccountRoutesTest, UsagePassesThrough) {
  // Nobody is signed in yet, so the 401 comes from the session and no answer has to be queued.
  platform::TestHttpResult r = Get("/api/account/usage");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"not signed in\"}\n");

  ASSERT_TRUE(session_->Save(Signed("a", "AT-a")).ok());
  service_.Enqueue("/app/v1/usage/windows",
                   FakeAnswer::Json("{\"z\":1,\"a\":{\"used\":2.50,\"big\":1e21}}"));
  r = Get("/api/account/usage");
  EXPECT_EQ(r.status, 200);
  // The answer is parsed and written anew, not copied: the members are sorted, 2.50 becomes 2.5
  // and 1e21 becomes 1e+21.
  EXPECT_EQ(r.body, "{\"a\":{\"big\":1e+21,\"used\":2.5},\"z\":1}\n");
  EXPECT_EQ(service_.LastRequest("/app/v1/usage/windows").Header("Authorization"), "Bearer AT-a");

  // The request the page makes, and the path with its query that must reach the service.
  struct Case {
    const char* target;
    // A missing or empty "days" becomes 365, and of two the first counts. "1%262" is decoded to
    // "1&2" and escaped again on the way out, so the "&" stays part of the value and does not
    // begin another parameter.
    const char* sent;
  } cases[] = {
      {"/api/account/usage/daily", "/app/v1/usage/daily?days=365"},
      {"/api/account/usage/daily?days=", "/app/v1/usage/daily?days=365"},
      {"/api/account/usage/daily?days=30&days=7", "/app/v1/usage/daily?days=30"},
      {"/api/account/usage/daily?days=1%262", "/app/v1/usage/daily?days=1%262"},
      // A malformed pair elsewhere does not hide "days".
      {"/api/account/usage/daily?x=%zz&days=30", "/app/v1/usage/daily?days=30"},
      {"/api/account/usage/daily?a;b=1&days=7", "/app/v1/usage/daily?days=7"},
  };
  for (const Case& c : cases) {
    r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, "{\"days\":[]}\n");
    EXPECT_EQ(service_.LastRequest("/app/v1/usage/daily").path, c.sent);
  }

  // A failure that is neither a lost sign-in nor an unreachable service is reported as 502.
  service_.Enqueue("/app/v1/usage/windows", FakeAnswer::Json("{}", 500));
  r = Get("/api/account/usage");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"the gateway returned 500\"}\n");

  // The service no longer accepts the sign-in: the account is gone.
  service_.Enqueue("/app/v1/usage/windows", FakeAnswer::Json("{}", 401));
  r = Get("/api/account/usage");
  // The page gets the same 401 as before the sign-in, but here an account was stored and the
  // refusal has removed it.
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(session_->SignedIn());
}

// A refresh that gets no usable answer keeps the account: the usage routes
// say the service could not be reached, and only a refusal, which removes
// the account, answers 401.
TEST_F(AccountRoutesTest, UsageWhileTheAccountServiceCannotBeReached) {
  // Already expired but with a refresh token, so a usage request has to go to the token address
  // before it can ask for the usage.
  auth::Tokens due = Signed("a", "AT-a");
  due.refresh_token = "rt";
  due.expires_at = platform::Now();
  ASSERT_TRUE(session_->Save(due).ok());
  // A failing service, an answer that is not JSON, and JSON without a token. None of them says
  // that the sign-in is refused, so the account has to survive all three.
  for (FakeAnswer answer : {FakeAnswer::Json("{}", 503), FakeAnswer::Json("<html>"),
                            FakeAnswer::Json("{}")}) {
    service_.Enqueue("/oauth/token", answer);
    platform::TestHttpResult r = Get("/api/account/usage");
    EXPECT_EQ(r.status, 503) << answer.body;
    EXPECT_EQ(r.body, "{\"error\":\"could not reach the account service\"}\n");
    EXPECT_TRUE(session_->SignedIn());
  }
  {
    // No service at all behind the address (nothing listens on port 1).
    auto unreachable = auth::NewSession(store_file_, "http://127.0.0.1:1");
    // This session works over the same store, so it finds the same expired account and tries to
    // refresh it, this time with nobody to answer.
    server_->WithAccount(AccountOf(unreachable));
    platform::TestHttpResult r = Get("/api/account/usage");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"error\":\"could not reach the account service\"}\n");
    EXPECT_TRUE(unreachable->SignedIn());
    // Puts the first session back, so that the last part goes to the fake service again.
    server_->WithAccount(AccountOf(session_));
  }
  service_.Enqueue("/oauth/token", FakeAnswer::OAuthError("invalid_grant"));
  // The daily route is taken here because both usage routes share the same handling of errors.
  platform::TestHttpResult r = Get("/api/account/usage/daily");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"not signed in\"}\n");
  // "invalid_grant" is a real refusal of the refresh token, and in contrast to the failures above
  // it costs the account.
  EXPECT_FALSE(session_->SignedIn());
}

TEST(AccountRoutesWithoutAccountTest, Answers) {
  platform::Result<std::string> dir = platform::MakeTempDir("api-noaccount-");
  ASSERT_TRUE(dir.ok());
  ScriptedRunner runner;
  // The server is used as it is made, with no account given to it, so the routes meet a null
  // account.
  std::shared_ptr<Server> server = New(*store::Store::Open(*dir + "/store"), &runner);
  platform::HttpHandler handler = *server->Handler();
  // The status and the sign-out still succeed, as there is simply nothing signed in. The other
  // routes cannot do their work and answer 503. The requests have no body: the missing account is
  // noticed before a missing field could lead to a 400.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/auth/status", 200, "{\"signedIn\":false,\"storage\":\"none\"}\n"},
      {"POST", "/api/auth/logout", 200, "{\"ok\":true}\n"},
      {"POST", "/api/auth/device/start", 503,
       "{\"error\":\"no account is configured for this build\"}\n"},
      {"POST", "/api/auth/device/poll", 503,
       "{\"error\":\"no account is configured for this build\"}\n"},
      {"POST", "/api/auth/switch", 503,
       "{\"error\":\"no account is configured for this build\"}\n"},
      {"GET", "/api/account/usage", 503,
       "{\"error\":\"no account is configured for this build\"}\n"},
      {"GET", "/api/account/usage/daily", 503,
       "{\"error\":\"no account is configured for this build\"}\n"},
  };
  for (const Case& c : cases) {
    platform::TestHttpResult r = platform::DoHttp(handler, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  (void)platform::RemoveAll(*dir);
}

TEST(AccountProfileTest, WrongTypesFailAndWriteNothing) {
  // One wrong type in each text, at the top, in a nested object or as the whole value; the profile
  // must be refused for any of them.
  for (const char* profile : {R"({"name":5})", R"({"account":"x"})", R"({"tier":{"name":1}})",
                              R"({"credit_balance_usd":"1"})", R"({"id":true})", R"([])"}) {
    auth::Tokens t;
    t.access_token = "a";
    EXPECT_FALSE(fillProfile(*platform::ParseJson(profile), &t).ok()) << profile;
    // A failed reading must not leave a half-filled account id in the tokens.
    EXPECT_EQ(t.account_id, "") << profile;
  }
  auth::Tokens t;
  ASSERT_TRUE(fillProfile(*platform::ParseJson(
                              R"({"id":12345678901234567890,"email":"e","billing_mode":"credits",)"
                              R"("credit_balance_usd":3.25,"tier":{"name":"Pro"},)"
                              R"("account":{"id":"x","type":"","name":"N"}})"),
                          &t)
                  .ok());
  // The number is larger than a signed 64-bit integer can hold, yet the subject keeps its digits,
  // so it is not read through such a type.
  EXPECT_EQ(t.subject, "12345678901234567890");
  // The plan is the name inside "tier"; the billing mode does not stand in for it.
  EXPECT_EQ(t.plan, "Pro");
  EXPECT_EQ(t.credit_balance_usd, 3.25);
  // The nested account has an id, so its empty type is kept and not replaced by "personal".
  EXPECT_EQ(t.account_type, "");
  EXPECT_EQ(t.account_name, "N");
}

}  // namespace
}  // namespace api
