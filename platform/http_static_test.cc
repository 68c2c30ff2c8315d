/*
 * Runs EmbeddedFileServer over a small table of files through DoHttp and checks status, content
 * type and body together. ContentTypeFor is also tested alone, for names that the served table
 * does not contain.
 */
#include "platform/http_static.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/http_testing.h"

namespace platform {
namespace {

// Covers the step from request path to file name, including queries, escapes and folders, and the
// 404 answer.
TEST(EmbeddedFileServerTest, ServesFilesByPath) {
  static const std::array<EmbeddedFile, 4> kFiles = {{
      {"app.js", "let a = 1;"},
      {"assets/logo.svg", "<svg/>"},
      {"docs/index.html", "docs"},
      {"index.html", "<!doctype html>"},
  }};
  Result<HttpHandler> handler = EmbeddedFileServer(kFiles);
  ASSERT_TRUE(handler.ok());
  // "/docs/" finds "docs/index.html", but "/assets/" fails because that folder has no
  // "index.html". "/assets/logo%2Esvg" is decoded before the lookup and finds the file. Both paths
  // with ".." get 404, even though removing the dots would lead to an existing name.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"GET", "/?v=2", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"POST", "/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"HEAD", "/", 200, "text/html; charset=utf-8", ""},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8", "let a = 1;"},
      {"GET", "/assets/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"GET", "/assets/logo%2Esvg", 200, "image/svg+xml", "<svg/>"},
      {"GET", "/docs/", 200, "text/html; charset=utf-8", "docs"},
      {"GET", "/missing.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"DELETE", "/api/turns", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/../index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/../app.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    TestHttpResult r = DoHttp(*handler, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Checked for 404 rows too, where the type comes from WriteHttpError and not from the
    // extension: "/missing.css" is answered as plain text.
    EXPECT_EQ(r.headers.Get("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

// The error comes when the handler is made, before any request.
TEST(EmbeddedFileServerTest, EmptyFolderIsRefused) {
  Result<HttpHandler> handler = EmbeddedFileServer({});
  ASSERT_FALSE(handler.ok());
  EXPECT_EQ(handler.error().text(), "no files were embedded");
}

// "a/b.CSS" checks that case is ignored, and "dir.d/file" that a dot in a folder name does not
// count.
TEST(ContentTypeForTest, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b.CSS", "text/css; charset=utf-8"},
      {"x.woff2", "font/woff2"},
      {"data.json", "application/json"},
      {"noext", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeFor(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace platform
