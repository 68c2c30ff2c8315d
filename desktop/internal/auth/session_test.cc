/*
 * Drives the session through its public calls and checks what comes back, which requests reached a
 * fake service, and what the session file holds. Most checks share a fixture that gives a test its
 * own temporary directory, a store over one file in it, and a clock the test moves by hand.
 * Sessions made over the same store share its records, so a second session shows what was really
 * saved; a fresh store over the same path starts from the file alone. Time-dependent results
 * follow from the fixture's clock, so expiry is tested without sleeping.
 */
#include "desktop/internal/auth/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/internal/auth/fake_account_service.h"
#include "desktop/internal/auth/session_file.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "platform/files.h"

namespace auth {
namespace {

using platform::Context;

class SessionTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the set-up, and gtest then skips the test body, so no test runs with
  // an empty path_.
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("auth-session-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    path_ = dir_ + "/session.json";
    // Without a secrets backend the store keeps tokens in memory only, so the file shows the
    // records with blank tokens, as StoredFileForms spells out.
    store_ = NewStore(path_, {.secrets = nullptr, .log = [](std::string_view) {}});
  }
  void TearDown() override { (void)platform::RemoveAll(dir_); }

  std::shared_ptr<Session> Make(const std::string& url) {
    // The lambda reads now_ at each call rather than copying it, so a test that adds to now_ moves
    // time for sessions it has already made. It captures the fixture, which therefore has to
    // outlive the session.
    return NewSession(store_, url, {.clock = [this] { return now_; }});
  }
  // A file that cannot be read gives "<missing>", so a search for an expected piece of JSON fails
  // with a readable value. A check that something is absent would still pass.
  std::string FileBytes() { return platform::ReadFile(path_).value_or("<missing>"); }

  std::string dir_;
  std::string path_;
  std::shared_ptr<Store> store_;
  platform::SysTime now_ = platform::Now();
};

Tokens Account(std::string id, std::string access, platform::SysTime expires,
               std::string refresh = "") {
  Tokens t;
  t.access_token = std::move(access);
  t.refresh_token = std::move(refresh);
  t.expires_at = expires;
  t.subject = "42";
  t.email = id + "@example.com";
  t.account_id = std::move(id);
  t.account_name = "Name of " + t.account_id;
  return t;
}

// Flattens the account list into ids in the order the session gives them, with "*" after the
// active one, such as {"b*", "a", "c"}. An error becomes a single entry holding its text, so the
// failed comparison prints the reason.
std::vector<std::string> Ids(Session& s) {
  std::vector<std::string> ids;
  platform::Result<std::vector<platform::Json>> accounts = s.Accounts();
  if (!accounts.ok()) return {accounts.error().text()};
  for (const platform::Json& a : *accounts) {
    ids.push_back(a["id"].get<std::string>() + (a["active"].get<bool>() ? "*" : ""));
  }
  return ids;
}

TEST_F(SessionTest, NoFileIsSignedOut) {
  FakeAccountService service;
  auto s = Make(service.url());
  EXPECT_FALSE(s->SignedIn());
  EXPECT_TRUE(s->Accounts()->empty());
  EXPECT_TRUE(s->Current().error().SameAs(ErrNotSignedIn()));
  EXPECT_TRUE(s->Profile().error().SameAs(ErrNotSignedIn()));
  EXPECT_TRUE(s->AccessToken(Context()).error().SameAs(ErrNotSignedIn()));
  // Signing out while signed out succeeds: Current() fails, the revocations are skipped, and so
  // the request count below stays 0.
  EXPECT_TRUE(s->SignOut().ok());
  EXPECT_FALSE(platform::FileExists(path_));
  EXPECT_EQ(service.RequestCount(), 0u);
  EXPECT_EQ(s->Where(), "file at " + path_ + " (tokens kept in memory only)");
}

TEST_F(SessionTest, AccountsOrderSwitchAndSignOut) {
  FakeAccountService service;
  auto s = Make(service.url());
  std::vector<std::string> changes;
  // Records the active account's id at each notification; an empty id means nobody is signed in
  // any more.
  s->OnChange([&](const Tokens& t) { changes.push_back(t.account_id); });
  platform::SysTime later = now_ + std::chrono::hours(1);
  ASSERT_TRUE(s->Save(Account("c", "AT-c", later)).ok());
  ASSERT_TRUE(s->Save(Account("a", "AT-a", later)).ok());
  ASSERT_TRUE(s->Save(Account("b", "AT-b", later, "RT-b")).ok());
  // The latest sign-in is active and comes first; a precedes c although c was saved earlier.
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"b*", "a", "c"}));
  platform::Json first = s->Accounts()->at(0);
  EXPECT_EQ(platform::WriteJson(first),
            "{\"active\":true,\"email\":\"b@example.com\",\"id\":\"b\",\"name\":\"Name of b\","
            "\"organizationId\":\"\",\"plan\":\"\",\"type\":\"\"}");

  // A refused switch notifies nobody: the list of changes at the end has no entry for it.
  EXPECT_EQ(s->Switch("zzz").error().text(), "unknown account");
  ASSERT_TRUE(s->Switch("c").ok());
  EXPECT_EQ(*s->AccessToken(Context()), "AT-c");
  // Goes back to b because it is the account with a refresh token, so the sign-out below has two
  // tokens to revoke.
  ASSERT_TRUE(s->Switch("b").ok());

  ASSERT_TRUE(s->SignOut().ok());
  std::vector<llm::RecordedRequest> revokes = service.RequestsTo("/oauth/revoke");
  // The access token is revoked first, then the refresh token. The later sign-outs of a and c have
  // no refresh token to send.
  ASSERT_EQ(revokes.size(), 2u);
  EXPECT_EQ(revokes[0].body, "client_id=desktop&token=AT-b&token_type_hint=access_token");
  EXPECT_EQ(revokes[1].body, "client_id=desktop&token=RT-b&token_type_hint=refresh_token");
  // With b gone the first remaining account becomes active, and the file has to agree: a is the
  // active id and no record of b is left.
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a*", "c"}));
  EXPECT_NE(FileBytes().find("\"active_id\":\"a\""), std::string::npos);
  EXPECT_EQ(FileBytes().find("\"b\""), std::string::npos);

  // Two more sign-outs remove a and then c. Removing the last account deletes the file instead of
  // leaving an empty one.
  ASSERT_TRUE(s->SignOut().ok());
  ASSERT_TRUE(s->SignOut().ok());
  EXPECT_FALSE(platform::FileExists(path_));
  EXPECT_FALSE(s->SignedIn());
  // Three saves give c, a, b; the two switches give c, b; the three sign-outs give a, c and
  // finally the empty id.
  EXPECT_EQ(changes, (std::vector<std::string>{"c", "a", "b", "c", "b", "a", "c", ""}));
}

TEST_F(SessionTest, SaveWithoutAccountIdReplacesTheActiveAccount) {
  // Nothing here sends a request, so the address needs no listener.
  auto s = Make("http://127.0.0.1:1");
  ASSERT_TRUE(s->Save(Account("", "first", now_)).ok());
  // With no active account to replace, a record without an id is filed under "legacy".
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"legacy*"}));
  ASSERT_TRUE(s->Save(Account("acct_7", "x", now_)).ok());
  // Now acct_7 is active, so the record without an id takes over its place and its id, and
  // "legacy" stays untouched.
  ASSERT_TRUE(s->Save(Account("", "replaced", now_)).ok());
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"acct_7*", "legacy"}));
  EXPECT_EQ(s->Current()->access_token, "replaced");
  EXPECT_EQ(s->Current()->account_id, "acct_7");
}

TEST_F(SessionTest, RefreshAtTheBoundary) {
  FakeAccountService service;
  // The trailing slash has to be trimmed, or the refresh would not arrive at the path the answer
  // is queued for.
  auto s = Make(service.url() + "/");
  Tokens t = Account("a", "old", now_ + std::chrono::seconds(60), "rt");
  t.plan = "Pro";
  ASSERT_TRUE(s->Save(t).ok());
  EXPECT_EQ(*s->AccessToken(Context()), "old");  // exactly 60 s before: not expired
  EXPECT_EQ(service.RequestCount(), 0u);

  // 59 seconds are left now, below the 60-second margin, so the next call refreshes before it
  // returns a token.
  now_ += std::chrono::seconds(1);
  service.Enqueue("/oauth/token", FakeAnswer::TokenAnswer("new", "rt2", 3600));
  EXPECT_EQ(*s->AccessToken(Context()), "new");
  EXPECT_EQ(service.LastRequest("/oauth/token").body,
            "client_id=desktop&grant_type=refresh_token&refresh_token=rt");
  // The refresh replaces both tokens but carries over what was known about the account, here its
  // plan and id.
  platform::Result<Tokens> current = s->Current();
  EXPECT_EQ(current->refresh_token, "rt2");
  EXPECT_EQ(current->plan, "Pro");
  EXPECT_EQ(current->account_id, "a");
  // A new session over the same store reads the refreshed record.
  EXPECT_EQ(*Make(service.url())->AccessToken(Context()), "new");
}

// Each failed refresh looks the same to the caller, "not signed in", but only invalid_grant costs
// the account: a goes and b becomes active. The other failures say nothing final about the refresh
// token, so the account stays for a later try.
TEST_F(SessionTest, RefreshFailures) {
  // A redirect that also carries a readable JSON body: neither following it nor accepting its body
  // as a token answer is allowed.
  FakeAnswer redirect_with_json = FakeAnswer::Json("{\"token_type\":\"Bearer\"}", 307);
  redirect_with_json.headers.push_back({"Location", "http://127.0.0.1:1/elsewhere"});
  struct Case {
    const char* name;
    std::optional<FakeAnswer> answer;  // none: no refresh token
    std::vector<std::string> accounts_after;
  } cases[] = {
      {"refused", FakeAnswer::OAuthError("invalid_grant"), {"b*"}},
      {"service down", FakeAnswer::Json("{}", 503), {"a*", "b"}},
      {"unreadable", FakeAnswer::Json("<html>"), {"a*", "b"}},
      {"no access token", FakeAnswer::Json("{}"), {"a*", "b"}},
      {"redirect with JSON", redirect_with_json, {"a*", "b"}},
      {"no refresh token", std::nullopt, {"a*", "b"}},
  };
  for (const Case& c : cases) {
    (void)platform::RemoveAll(path_);
    // The previous store still remembers the last case's accounts and tokens, so removing the file
    // alone would not reset the state.
    store_ = NewStore(path_, {.secrets = nullptr, .log = [](std::string_view) {}});
    FakeAccountService service;
    auto s = Make(service.url());
    ASSERT_TRUE(s->Save(Account("b", "AT-b", now_ + std::chrono::hours(1))).ok());
    // Saved second, so a is the active account, and it expires at the current time, which is
    // inside the margin and forces the refresh path.
    ASSERT_TRUE(s->Save(Account("a", "AT-a", now_, c.answer ? "rt" : "")).ok());
    if (c.answer) service.Enqueue("/oauth/token", *c.answer);
    platform::Result<std::string> token = s->AccessToken(Context());
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_TRUE(token.error().SameAs(ErrNotSignedIn())) << c.name;
    EXPECT_EQ(Ids(*s), c.accounts_after) << c.name;
    // The refused case leaves b active and has no kept tokens of a to compare.
    if (c.accounts_after.front() == "a*") {
      // The kept account keeps its tokens, in memory and in the file.
      platform::Result<Tokens> kept = s->Current();
      ASSERT_TRUE(kept.ok()) << c.name;
      EXPECT_EQ(kept->access_token, "AT-a") << c.name;
      EXPECT_EQ(kept->refresh_token, c.answer ? "rt" : "") << c.name;
      // A second session over the same store sees the saved record, so the failure has not blanked
      // the tokens there either.
      platform::Result<Tokens> reread = Make(service.url())->Current();
      ASSERT_TRUE(reread.ok()) << c.name;
      EXPECT_EQ(reread->access_token, "AT-a") << c.name;
    }
  }
}

// One unreadable record in the sign-in file: the session lists every other
// account, and the next sign-in keeps them.
TEST_F(SessionTest, AnUnreadableRecordKeepsTheOtherAccounts) {
  // Record b has an array where the access token should be a string. Account a expires far in the
  // future, so reading its token needs no refresh and no queued answer.
  ASSERT_TRUE(platform::WriteFile(
                  path_,
                  "{\"version\":2,\"active_id\":\"a\",\"accounts\":{"
                  "\"a\":{\"access_token\":\"AT-a\",\"expires_at\":\"2099-01-01T00:00:00Z\","
                  "\"account_id\":\"a\"},"
                  "\"b\":{\"access_token\":[],\"account_id\":\"b\"},"
                  "\"c\":{\"access_token\":\"AT-c\",\"account_id\":\"c\"}}}",
                  0600)
                  .ok());
  FakeAccountService service;
  auto s = Make(service.url());
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a*", "c"}));
  EXPECT_EQ(*s->AccessToken(Context()), "AT-a");
  ASSERT_TRUE(s->Save(Account("d", "AT-d", now_ + std::chrono::hours(1))).ok());
  // Read through a new session, so the list comes from what the save stored and not from the first
  // session's memory.
  EXPECT_EQ(Ids(*Make(service.url())), (std::vector<std::string>{"d*", "a", "c"}));
}

TEST_F(SessionTest, RefreshWithoutExpiryRefreshesAgain) {
  FakeAccountService service;
  auto s = Make(service.url());
  ASSERT_TRUE(s->Save(Account("a", "old", now_, "rt")).ok());
  // The first answer brings a new refresh token but no lifetime, so n1 is handed out once and
  // counts as expired on the next call. The second answer brings neither, which leaves nothing to
  // refresh with for the third call.
  service.Enqueue("/oauth/token",
                  FakeAnswer::Json("{\"access_token\":\"n1\",\"refresh_token\":\"r\"}"));
  service.Enqueue("/oauth/token", FakeAnswer::Json("{\"access_token\":\"n2\"}"));
  EXPECT_EQ(*s->AccessToken(Context()), "n1");
  EXPECT_EQ(*s->AccessToken(Context()), "n2");
  // No refresh token now: the expired token gives "not signed in", the
  // account stays.
  EXPECT_TRUE(s->AccessToken(Context()).error().SameAs(ErrNotSignedIn()));
  EXPECT_TRUE(s->SignedIn());
}

TEST_F(SessionTest, GetJSONAnswers) {
  FakeAccountService service;
  // The fake service answers 401 to any other bearer token on its account routes, which the last
  // part of this test relies on.
  service.AcceptTokens({"AT-a"});
  auto s = Make(service.url() + "//");
  platform::Json out;
  EXPECT_TRUE(s->GetJSON(Context(), "/app/v1/me", &out).error().SameAs(ErrNotSignedIn()));
  ASSERT_TRUE(s->Save(Account("a", "AT-a", now_ + std::chrono::hours(1))).ok());

  // GetJSON does not ask for number text, so 42 has to come back as a number and not as a string.
  service.SetProfile("{\"id\":42,\"x\":[1,2.5]}");
  ASSERT_TRUE(s->GetJSON(Context(), "/app/v1/me", &out).ok());
  EXPECT_EQ(platform::WriteJson(out), "{\"id\":42,\"x\":[1,2.5]}");
  llm::RecordedRequest r = service.LastRequest("/app/v1/me");
  // The base URL was given with two trailing slashes; both are gone from the path that arrived.
  EXPECT_EQ(r.path, "/app/v1/me");
  EXPECT_EQ(r.Header("Authorization"), "Bearer AT-a");
  EXPECT_EQ(r.Header("Accept"), "application/json");

  // Only 200 counts as success, so 201 and 204 are errors as well, and the redirect is reported as
  // 302 instead of being followed. The oversized answer is one byte above the limit.
  struct Case {
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {FakeAnswer::NoContent(), "the gateway returned 204"},
      {FakeAnswer::Json("{}", 201), "the gateway returned 201"},
      {FakeAnswer::Json("{}", 500), "the gateway returned 500"},
      {FakeAnswer::Redirect("http://127.0.0.1:1/x"), "the gateway returned 302"},
      {FakeAnswer::Json("nope"), "reading the response: "},
      {FakeAnswer::Oversized(kMaxAnswerBytes + 1),
       "reading the response: the answer is larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    service.Enqueue("/app/v1/usage/windows", c.answer);
    platform::Status st = s->GetJSON(Context(), "/app/v1/usage/windows", &out);
    ASSERT_FALSE(st.ok()) << c.error;
    // Compares just the leading part, because the JSON parser's own message follows "reading the
    // response: ".
    EXPECT_EQ(st.error().text().substr(0, c.error.size()), c.error);
  }
  // None of these failures was a 401, so the account is still there.
  EXPECT_TRUE(s->SignedIn());

  // A token the service does not know: the new record is not removed by
  // GetJSONWithTokens, the saved one is removed by GetJSON.
  Tokens unknown = Account("b", "AT-b", now_ + std::chrono::hours(1));
  // GetJSONWithTokens passes no handler for a 401, so the refusal reaches the caller and the saved
  // accounts stay as they are.
  EXPECT_TRUE(s->GetJSONWithTokens(Context(), unknown, "/app/v1/me", &out)
                  .error()
                  .SameAs(ErrNotSignedIn()));
  // The tokens are sent as given: this one expires right now, yet no refresh is tried.
  ASSERT_TRUE(s->GetJSONWithTokens(Context(), Account("a", "AT-a", now_), "/app/v1/me", &out).ok());
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a*"}));
  // Saving makes b active, so the next GetJSON sends AT-b; its 401 removes b and a becomes active
  // again.
  ASSERT_TRUE(s->Save(unknown).ok());
  EXPECT_TRUE(s->GetJSON(Context(), "/app/v1/me", &out).error().SameAs(ErrNotSignedIn()));
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a*"}));
  EXPECT_EQ(FileBytes().find("\"b\""), std::string::npos);
}

// The 401 is about the token that was sent: an account switched to, or a
// token refreshed, while the request was out stays.
TEST_F(SessionTest, UnauthorizedRemovesOnlyTheAccountWhoseTokenWasSent) {
  // In the first two cases a still holds AT-a when the 401 arrives, so it is removed whether or
  // not it is active. In the third it holds AT-a2, which differs from the token sent, so it stays.
  struct Case {
    const char* name;
    std::function<void(Session&)> meanwhile;
    std::vector<std::string> after;
  } cases[] = {
      {"nothing happens", [](Session&) {}, {"b*"}},
      {"switch to b", [](Session& s) { ASSERT_TRUE(s.Switch("b").ok()); }, {"b*"}},
      {"a refreshed",
       [this](Session& s) {
         ASSERT_TRUE(s.Save(Account("a", "AT-a2", now_ + std::chrono::hours(2))).ok());
       },
       {"a*", "b"}},
  };
  for (const Case& c : cases) {
    (void)platform::RemoveAll(path_);
    store_ = NewStore(path_, {.secrets = nullptr, .log = [](std::string_view) {}});
    llm::FakeGateway service;
    auto s = Make(service.url());
    ASSERT_TRUE(s->Save(Account("b", "AT-b", now_ + std::chrono::hours(1))).ok());
    ASSERT_TRUE(s->Save(Account("a", "AT-a", now_ + std::chrono::hours(1))).ok());
    // The handler runs while GetJSON waits for its answer, so it calls back into the session in
    // the middle of the request. That works because GetJSON releases mu_ before sending; holding
    // it would leave both sides waiting.
    service.SetHandler([&](const llm::RecordedRequest&) {
      c.meanwhile(*s);
      return llm::FakeReply::Json("{}", 401);
    });
    platform::Json out;
    EXPECT_TRUE(s->GetJSON(Context(), "/app/v1/me", &out).error().SameAs(ErrNotSignedIn()));
    EXPECT_EQ(Ids(*s), c.after) << c.name;
  }
}

TEST_F(SessionTest, StoredFileForms) {
  FakeAccountService service;
  // The older single record without an account id.
  ASSERT_TRUE(platform::WriteFile(path_, "{\"access_token\":\"L\",\"subject\":\"5\"}", 0600).ok());
  auto s = Make(service.url());
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"legacy*"}));
  Tokens again = *s->Current();
  ASSERT_TRUE(s->Save(again).ok());
  // Saving rewrites the single record in the version 2 form under the id "legacy". The token "L"
  // is blank in the file, and the unset expiry is written as year 1.
  EXPECT_EQ(FileBytes(),
            "{\"version\":2,\"active_id\":\"legacy\",\"accounts\":{\"legacy\":{\"access_token\":"
            "\"\",\"refresh_token\":\"\",\"expires_at\":\"0001-01-01T00:00:00Z\",\"token_type\":"
            "\"\",\"subject\":\"5\",\"account_id\":\"legacy\"}}}");

  // A vault whose active id names no record.
  ASSERT_TRUE(platform::WriteFile(path_,
                                  "{\"version\":2,\"active_id\":\"gone\",\"accounts\":{"
                                  "\"b\":{\"access_token\":\"B\"},\"a\":{\"access_token\":\"A\"}}}",
                                  0600)
                  .ok());
  store_ = NewStore(path_, {.secrets = nullptr, .log = [](std::string_view) {}});
  s = Make(service.url());
  // The accounts are listed, but no entry is starred, since "gone" matches neither of them.
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s->SignedIn());
  // Without an active account there is no token to revoke and no record to remove; the call still
  // settles on a, the first account, as the active one.
  ASSERT_TRUE(s->SignOut().ok());
  EXPECT_EQ(service.RequestCount(), 0u);
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a*", "b"}));

  // A file that cannot be parsed: reported once, then signed out; the next
  // sign-in replaces it.
  ASSERT_TRUE(platform::WriteFile(path_, "{broken", 0600).ok());
  store_ = NewStore(path_, {.secrets = nullptr, .log = [](std::string_view) {}});
  s = Make(service.url());
  platform::Result<std::vector<platform::Json>> first = s->Accounts();
  ASSERT_FALSE(first.ok());
  // 21 is the length of "parsing the session: "; the parser's own text after it is not compared.
  EXPECT_EQ(first.error().text().substr(0, 21), "parsing the session: ");
  EXPECT_TRUE(s->Accounts()->empty());
  ASSERT_TRUE(s->Save(Account("n", "N", now_)).ok());
  EXPECT_NE(FileBytes().find("\"active_id\":\"n\""), std::string::npos);
}

TEST_F(SessionTest, Profile) {
  auto s = Make("http://127.0.0.1:1");
  Tokens t = Account("acct_7", "x", now_);
  t.plan = "Pro";
  ASSERT_TRUE(s->Save(t).ok());
  // The subject is given out as "id", and the billing keys are absent while they are unset.
  EXPECT_EQ(platform::WriteJson(*s->Profile()),
            "{\"accountId\":\"acct_7\",\"accountName\":\"Name of acct_7\",\"accountType\":\"\","
            "\"email\":\"acct_7@example.com\",\"id\":\"42\",\"organizationId\":\"\","
            "\"plan\":\"Pro\"}");
  // A balance of 0 is still written, because zero credits differ from an unknown balance. An empty
  // subject drops the "id" key.
  t.billing_mode = "credits";
  t.credit_balance_usd = 0;
  t.subject = "";
  ASSERT_TRUE(s->Save(t).ok());
  EXPECT_EQ(platform::WriteJson(*s->Profile()),
            "{\"accountId\":\"acct_7\",\"accountName\":\"Name of acct_7\",\"accountType\":\"\","
            "\"billingMode\":\"credits\",\"creditBalanceUsd\":0,\"email\":\"acct_7@example.com\","
            "\"organizationId\":\"\",\"plan\":\"Pro\"}");
}

TEST_F(SessionTest, GatewayClientSendsSignedInRequestsToTheAccountRoute) {
  llm::FakeGateway gateway;
  // One answer for each of the two Complete calls below.
  gateway.Enqueue(llm::FakeReply::Json(llm::ChatReply("hi")));
  gateway.Enqueue(llm::FakeReply::Json(llm::ChatReply("hi")));
  auto s = NewSession(store_, gateway.url());  // the real clock
  llm::HTTPProviderOptions o;
  o.base_url = gateway.url() + "/direct";
  o.api_key = "key-1";
  o.oauth_base_url = gateway.url() + "/app/v1";
  o.oauth = s;
  o.model = "m";
  llm::HTTPProvider provider(o);
  wire::Request request;
  request.messages.push_back(session::Message{.role = "user", .content = {session::Text("q")}, .source = ""});

  // Nobody is signed in yet, so the provider uses its direct address and the API key.
  ASSERT_TRUE(provider.Complete(Context(), request).ok());
  EXPECT_EQ(gateway.LastRequest().path, "/direct/chat/completions");
  EXPECT_EQ(gateway.LastRequest().Header("Authorization"), "Bearer key-1");

  ASSERT_TRUE(s->Save(Account("a", "AT-a", platform::Now() + std::chrono::hours(1))).ok());
  // The same provider, not rebuilt, now takes the account route with the session's token, so it
  // consults the session for each request.
  ASSERT_TRUE(provider.Complete(Context(), request).ok());
  EXPECT_EQ(gateway.LastRequest().path, "/app/v1/chat/completions");
  EXPECT_EQ(gateway.LastRequest().Header("Authorization"), "Bearer AT-a");
}

}  // namespace
}  // namespace auth

namespace auth {
namespace {

// Callers that find the token expired at once wait for one refresh.
TEST(SessionConcurrencyTest, ConcurrentCallersShareOneRefresh) {
  platform::Result<std::string> dir = platform::MakeTempDir("auth-concurrent-");
  ASSERT_TRUE(dir.ok());
  FakeAccountService service;
  // Only one answer is queued, so a second refresh would find no fresh token waiting for it.
  service.Enqueue("/oauth/token", FakeAnswer::TokenAnswer("fresh", "rt2", 3600));
  auto s =
      NewSession(NewStore(*dir + "/session.json", {.secrets = nullptr, .log = [](std::string_view) {}}), service.url());
  Tokens t;
  t.access_token = "stale";
  t.refresh_token = "rt";
  // Already expired for all four threads, whichever gets to the session first.
  t.expires_at = platform::Now();
  t.account_id = "a";
  ASSERT_TRUE(s->Save(t).ok());
  std::vector<std::thread> callers;
  std::atomic<int> fresh{0};
  for (int i = 0; i < 4; i++) {
    callers.emplace_back([&] {
      platform::Result<std::string> token = s->AccessToken(Context());
      if (token.ok() && *token == "fresh") fresh++;
    });
  }
  for (std::thread& c : callers) c.join();
  // Each caller has to receive the new token, including those that waited while another one
  // refreshed.
  EXPECT_EQ(fresh.load(), 4);
  EXPECT_EQ(service.RequestsTo("/oauth/token").size(), 1u);
  (void)platform::RemoveAll(*dir);
}

}  // namespace
}  // namespace auth
