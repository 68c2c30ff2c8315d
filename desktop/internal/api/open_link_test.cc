/*
 * Sends POST /api/open requests to a real server whose opener is replaced by one that records
 * addresses, so no browser starts. The tests compare both sides: the answer the page gets and the
 * list of addresses that reached the opener. They cover the refusals, the origins derived from the
 * configuration, and a failing opener.
 */
#include "desktop/internal/api/open_link.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/internal/api/runner_testing.h"
#include "desktop/internal/api/server.h"
#include "platform/files.h"
#include "platform/http_testing.h"

namespace api {
namespace {

class OpenLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("api-open-");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    dir_ = *dir;
    platform::Result<store::Store> opened = store::Store::Open(dir_ + "/store");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    server_ = New(*opened, &runner_);
    // Records the address before it looks at fail_, so a failed hand-over is recorded as well. The
    // list is guarded by mu_ because the opener is called from the server's side.
    server_->WithOpener([this](const std::string& address) -> platform::Status {
      std::lock_guard<std::mutex> hold(mu_);
      opened_.push_back(address);
      if (fail_) return platform::Error::New("no handler for https");
      return platform::OkStatus();
    });
  }
  void TearDown() override { (void)platform::RemoveAll(dir_); }

  platform::TestHttpResult Open(std::optional<std::string> body) {
    // The handler is taken anew for each request, after the test has set its origins.
    platform::Result<platform::HttpHandler> handler = server_->Handler();
    EXPECT_TRUE(handler.ok());
    return platform::DoHttp(*handler, "POST", "/api/open", std::move(body));
  }

  std::string dir_;
  // Declared before server_, which is given a pointer to it, so that it is destroyed after it.
  ScriptedRunner runner_;
  std::shared_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  bool fail_ = false;
};

// Adds an unknown member to each body, so the accepted cases also show that extra members are
// ignored.
std::string Body(std::string_view url) {
  return "{\"url\":" + platform::JsonString(url) + ",\"other\":1}";
}

TEST_F(OpenLinkTest, RefusalsInOrder) {
  // The panel address has a path and the service a port: the path is dropped from the origin, the
  // port is part of it.
  server_->WithPanelURL("https://panel.example/settings").WithAuthURL("https://auth.example:8443");
  const std::string only =
      "{\"error\":\"this application only opens https://panel.example or "
      "https://auth.example:8443\"}\n";
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string answer;
  } cases[] = {
      {Body("https://panel.example/settings/keys?tab=1#top"), 200, "{\"ok\":true}\n"},
      {Body("HTTPS://PANEL.EXAMPLE/x"), 200, "{\"ok\":true}\n"},
      {Body("https://auth.example:8443/device?code=AB-CD"), 200, "{\"ok\":true}\n"},
      {Body(""), 403, "{\"error\":\"a url is required\"}\n"},
      {Body(" \t "), 403, "{\"error\":\"a url is required\"}\n"},
      {std::nullopt, 403, "{\"error\":\"a url is required\"}\n"},
      {std::string("{}"), 403, "{\"error\":\"a url is required\"}\n"},
      {Body("https://panel.example/%zz"), 403, "{\"error\":\"that is not a valid url\"}\n"},
      {Body("file:///etc/passwd"), 403, "{\"error\":\"refusing to open a file url\"}\n"},
      {Body("mailto:someone@panel.example"), 403,
       "{\"error\":\"refusing to open a mailto url\"}\n"},
      {Body("vscode://panel.example/x"), 403, "{\"error\":\"refusing to open a vscode url\"}\n"},
      {Body("http://panel.example/"), 403, only},
      {Body("https://panel.example:443/"), 403, only},
      {Body("https://auth.example/"), 403, only},
      {Body("https://evil.example/?next=https://panel.example"), 403, only},
      {std::string(""), 400, ""},
      {std::string("{\"url\":5}"), 400, ""},
      {std::string("[\"https://panel.example\"]"), 400, ""},
  };
  for (const Case& c : cases) {
    platform::TestHttpResult got = Open(c.body);
    EXPECT_EQ(got.status, c.status) << c.body.value_or("<none>");
    // For a 400 just the fixed beginning is compared, as the rest is the cause reported by the
    // JSON reader.
    if (c.status == 400) {
      EXPECT_EQ(got.body.rfind("{\"error\":\"invalid request body: ", 0), 0u) << got.body;
    } else {
      EXPECT_EQ(got.body, c.answer) << c.body.value_or("<none>");
    }
  }
  // Exactly the three accepted addresses arrived, in order and with their spelling kept. The
  // capitals of the second were folded for the comparison only.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://panel.example/settings/keys?tab=1#top",
                                               "HTTPS://PANEL.EXAMPLE/x",
                                               "https://auth.example:8443/device?code=AB-CD"}));
}

// The second case sets two addresses that yield no origin, which counts as having none configured.
// In the third, both name the same host in different case, so the message lists it once, as the
// panel spells it.
TEST_F(OpenLinkTest, OriginsFromTheConfiguration) {
  struct Case {
    std::string panel, auth, url, answer;
  } cases[] = {
      {"", "", "https://x.example",
       "{\"error\":\"no panel is configured, so there is nowhere to open\"}\n"},
      {"not a url %zz", "https://", "https://x.example",
       "{\"error\":\"no panel is configured, so there is nowhere to open\"}\n"},
      {"https://same.example/panel", "https://SAME.example", "https://x.example",
       "{\"error\":\"this application only opens https://same.example\"}\n"},
      {"", "https://auth.example", "https://auth.example/a", "{\"ok\":true}\n"},
      {"https://panel.example:9000", "", "https://panel.example/a",
       "{\"error\":\"this application only opens https://panel.example:9000\"}\n"},
  };
  for (const Case& c : cases) {
    // Both addresses are set in every round, empty ones included, so nothing carries over from the
    // previous case on the shared server.
    server_->WithPanelURL(c.panel).WithAuthURL(c.auth);
    EXPECT_EQ(Open(Body(c.url)).body, c.answer) << c.panel << " " << c.auth;
  }
}

TEST_F(OpenLinkTest, OpenerFailureAndSpecialCharacters) {
  server_->WithPanelURL("https://panel.example");
  // Holds characters that a command interpreter would treat specially, such as & ^ % | and quotes,
  // to show that the opener gets them untouched.
  const std::string address = "https://panel.example/a?x=1&y=^2%25&z=\"q\"|x";
  platform::TestHttpResult got = Open(Body(address));
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], address);  // one value, unchanged

  // The address itself is allowed, so the 500 comes from the opener, with its own text after the
  // fixed beginning.
  fail_ = true;
  got = Open(Body("https://panel.example/"));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "{\"error\":\"could not open the browser: no handler for https\"}\n");
}

}  // namespace
}  // namespace api
