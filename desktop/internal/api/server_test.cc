#include "desktop/internal/api/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>

#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/runner_testing.h"
#include "platform/files.h"
#include "platform/http_testing.h"

namespace api {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("api-server-");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    dir_ = *dir;
    platform::Result<store::Store> opened = store::Store::Open(dir_ + "/store");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    server_ = New(*opened, &runner_);
  }

  platform::HttpHandler Handler() {
    platform::Result<platform::HttpHandler> handler = server_->Handler();
    EXPECT_TRUE(handler.ok()) << handler.error().text();
    return handler.ok() ? *handler : platform::HttpHandler();
  }

  void TearDown() override {
    if (!dir_.empty()) (void)platform::RemoveAll(dir_);
  }

  std::string dir_;
  ScriptedRunner runner_;
  std::shared_ptr<Server> server_;
};

TEST_F(ServerTest, SmallRoutesAndStaticFallThrough) {
  server_->WithPanelURL("https://panel.example/<a>&b");
  platform::HttpHandler handler = Handler();
  const std::string index(platform::FindEmbedded(EmbeddedStatic(), "index.html")->bytes);
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"GET", "/api/health", 200, "application/json", "{\"ok\":true}\n"},
      {"GET", "/api/health?x=1", 200, "application/json", "{\"ok\":true}\n"},
      {"GET", "/api/config", 200, "application/json",
       "{\"panelUrl\":\"https://panel.example/\\u003ca\\u003e\\u0026b\"}\n"},
      {"POST", "/api/health", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"DELETE", "/api/turns", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/", 200, "text/html; charset=utf-8", index},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", index},
      {"GET", "/no-such-file.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api/unknown", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    platform::TestHttpResult r = platform::DoHttp(handler, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.content_type) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(ServerTest, ConfigWithoutPanelAddress) {
  platform::TestHttpResult r = platform::DoHttp(Handler(), "GET", "/api/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"panelUrl\":\"\"}\n");
}

TEST_F(ServerTest, SettersChainAndKeepTheirValues) {
  Server& same = server_->WithPanelURL("p").WithAuthURL("a").WithAccount(nullptr);
  EXPECT_EQ(&same, server_.get());
  EXPECT_EQ(server_->panel_url(), "p");
  EXPECT_EQ(server_->auth_url(), "a");
  EXPECT_EQ(server_->runner(), &runner_);
}

TEST_F(ServerTest, EmbeddedInterfaceMissing) {
  platform::Result<platform::HttpHandler> handler = server_->HandlerWithFiles({});
  ASSERT_FALSE(handler.ok());
  EXPECT_EQ(handler.error().text(),
            "api: the embedded interface is not where it was declared: no files were embedded");
}

TEST_F(ServerTest, RequestLogNamesMethodAndPathWithoutQuery) {
  ASSERT_EQ(setenv("GORVANE_HTTP_LOG", "1", 1), 0);
  platform::HttpHandler handler = Handler();
  unsetenv("GORVANE_HTTP_LOG");
  ::testing::internal::CaptureStderr();
  platform::TestHttpResult r = platform::DoHttp(handler, "GET", "/api/projects?workspace=x");
  std::string log = ::testing::internal::GetCapturedStderr();
  // "2006/01/02 15:04:05 http GET /api/projects\n"
  ASSERT_EQ(log.size(), 20 + std::string("http GET /api/projects\n").size()) << log;
  EXPECT_EQ(log.substr(20), "http GET /api/projects\n");
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[19], ' ');
}

TEST_F(ServerTest, NoRequestLogWithoutTheVariable) {
  unsetenv("GORVANE_HTTP_LOG");
  platform::HttpHandler handler = Handler();
  ASSERT_EQ(setenv("GORVANE_HTTP_LOG", "1", 1), 0);  // read once, when the handler was built
  ::testing::internal::CaptureStderr();
  platform::TestHttpResult r = platform::DoHttp(handler, "GET", "/api/health");
  std::string log = ::testing::internal::GetCapturedStderr();
  unsetenv("GORVANE_HTTP_LOG");
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace api
