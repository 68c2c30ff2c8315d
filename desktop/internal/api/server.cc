/*
 * Sets up the server and turns it into one HTTP handler. The setters return the server for
 * chaining and take no lock, so they belong before requests are served. The first successful build
 * fills the route table, which later handlers share.
 */
#include "desktop/internal/api/server.h"

#include <cstdlib>
#include <utility>

#include "platform/http_static.h"
#include "platform/log.h"

namespace api {

Server::Server(store::Store store, Runner* runner) : store_(std::move(store)), run_(runner) {}

std::shared_ptr<Server> New(store::Store store, Runner* runner) {
  return std::make_shared<Server>(std::move(store), runner);
}

Server& Server::WithAccount(std::shared_ptr<Account> account) {
  acct_ = std::move(account);
  return *this;
}

Server& Server::WithPanelURL(std::string address) {
  panel_url_ = std::move(address);
  return *this;
}

Server& Server::WithAuthURL(std::string address) {
  auth_url_ = std::move(address);
  return *this;
}

platform::Result<platform::HttpHandler> Server::Handler() {
  return HandlerWithFiles(EmbeddedStatic());
}

platform::Result<platform::HttpHandler> Server::HandlerWithFiles(
    std::span<const platform::EmbeddedFile> files) {
  std::lock_guard<std::mutex> lock(build_mu_);
  // Once a table exists, a later call ignores its `files` and keeps the log setting read at the
  // first build.
  if (mux_ == nullptr) {
    platform::Result<platform::HttpHandler> static_files = platform::EmbeddedFileServer(files);
    if (!static_files.ok()) {
      return platform::Error::Wrapping(
          "api: the embedded interface is not where it was declared: " +
              static_files.error().text(),
          static_files.error());
    }
    auto mux = std::make_shared<platform::ServeMux>();
    addRoutes(*mux);
    mux->Handle("/", std::move(*static_files));
    const char* log_env = std::getenv("GORVANE_HTTP_LOG");
    log_requests_ = log_env != nullptr && *log_env != '\0';
    // Stored last, so a failure above leaves mux_ null and the next call tries again.
    mux_ = std::move(mux);
  }
  // The handler holds the server, so a request in flight never outlives it;
  // the server holds only the table.
  std::shared_ptr<Server> self = shared_from_this();
  // Copied while build_mu_ is held, so requests use their own copies and need no lock.
  std::shared_ptr<const platform::ServeMux> mux = mux_;
  bool log_requests = log_requests_;
  return platform::HttpHandler(
      [self, mux, log_requests](platform::ResponseWriter& w, platform::ServerRequest& r) {
        if (log_requests) platform::Logf("http {} {}", r.method, r.path);
        mux->Serve(w, r);
      });
}

}  // namespace api
