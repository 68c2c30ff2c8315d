/*
 * Checks routing from the outside: patterns are registered on a real ServeMux, and requests are
 * sent through AsHandler and DoHttp. Handlers made by Named answer with a label and the wildcard
 * values they received, so a response body shows both which route won and what it was given.
 * Registration errors are compared by their full text through TryHandle, which reports them where
 * Handle would abort.
 */
#include "platform/http_mux.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http_testing.h"

namespace platform {
namespace {

// Each route answers with its own pattern and the wildcard values it saw.
HttpHandler Named(std::string name) {
  // The name is captured by copy, as the handler outlives this call. Empty values are left out of
  // the body, so a rest wildcard that matched nothing shows as the bare pattern.
  return [name](ResponseWriter& w, ServerRequest& r) {
    std::string body = name;
    for (const char* key : {"id", "action", "path"}) {
      std::string v = r.PathValue(key);
      if (!v.empty()) body += " " + std::string(key) + "=" + v;
    }
    (void)w.Write(body);
  };
}

// The routes overlap on purpose, and "/" catches what the others refuse. A wrong choice thus shows
// up as another pattern in the body, with the status still 200.
TEST(ServeMuxTest, MostSpecificPatternServes) {
  ServeMux mux;
  for (const char* pattern :
       {"/", "/api/local-tasks", "/api/local-tasks/{id}", "POST /api/local-tasks/{id}/{action}",
        "/api/cloud/{path...}", "GET /api/sessions/{id}", "POST /api/sessions/{id}/branch",
        "POST /api/turns", "POST /api/turns/{id}/steer", "GET /api/health", "/api/things",
        "GET /api/things", "GET /api/team", "GET /api/team/artifact", "/files/"}) {
    mux.Handle(pattern, Named(pattern));
  }
  // In "/api/sessions/a%2Fb" the escaped slash does not split, so {id} receives "a/b".
  // "/api/turns/" has an empty third part that the two-segment "POST /api/turns" cannot take, so
  // "/" serves it. HEAD on "/api/turns" also goes to "/", since a POST route has rank 0 for it.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/health", 200, "GET /api/health"},
      {"HEAD", "/api/health", 200, "GET /api/health"},
      {"HEAD", "/api/things", 200, "GET /api/things"},
      {"HEAD", "/api/turns", 200, "/"},
      {"POST", "/api/health", 200, "/"},
      {"DELETE", "/api/turns", 200, "/"},
      {"GET", "/api/turns", 200, "/"},
      {"POST", "/api/turns", 200, "POST /api/turns"},
      {"POST", "/api/turns/", 200, "/"},
      {"POST", "/api/turns/turn-1/steer", 200, "POST /api/turns/{id}/steer id=turn-1"},
      {"GET", "/api/turns/turn-1/steer", 200, "/"},
      {"GET", "/api/sessions/s%201", 200, "GET /api/sessions/{id} id=s 1"},
      {"GET", "/api/sessions/a%2Fb", 200, "GET /api/sessions/{id} id=a/b"},
      {"GET", "/api/sessions/", 200, "/"},
      {"GET", "/api/sessions/x/branch", 200, "/"},
      {"POST", "/api/sessions/x/branch", 200, "POST /api/sessions/{id}/branch id=x"},
      {"GET", "/api/local-tasks", 200, "/api/local-tasks"},
      {"DELETE", "/api/local-tasks/t1", 200, "/api/local-tasks/{id} id=t1"},
      {"POST", "/api/local-tasks/t1/run", 200,
       "POST /api/local-tasks/{id}/{action} id=t1 action=run"},
      {"GET", "/api/local-tasks/t1/run", 200, "/"},
      {"PATCH", "/api/cloud/projects/p1/files", 200, "/api/cloud/{path...} path=projects/p1/files"},
      {"GET", "/api/cloud/", 200, "/api/cloud/{path...}"},
      {"GET", "/api/cloud", 200, "/"},
      {"GET", "/api/things", 200, "GET /api/things"},
      {"PUT", "/api/things", 200, "/api/things"},
      {"GET", "/api/team/artifact", 200, "GET /api/team/artifact"},
      {"GET", "/api/team/other", 200, "/"},
      {"GET", "/files/a/b.txt", 200, "/files/"},
      {"GET", "/files", 200, "/"},
      {"GET", "/", 200, "/"},
      {"GET", "/index.html?x=1", 200, "/"},
  };
  // The handler keeps a pointer to `mux`, so both stay in this scope for the whole loop.
  HttpHandler handler = mux.AsHandler();
  for (const Case& c : cases) {
    TestHttpResult r = DoHttp(handler, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

// The path matches but the method does not, and with no "/" route to fall back on the answer is
// 404 rather than a method error.
TEST(ServeMuxTest, WithoutRootUnmatchedIsNotFound) {
  ServeMux mux;
  mux.Handle("GET /api/health", Named("health"));
  TestHttpResult r = DoHttp(mux.AsHandler(), "POST", "/api/health");
  EXPECT_EQ(r.status, 404);
  // The newline is not part of the text that Serve passes to WriteHttpError.
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers.Get("content-type"), "text/plain; charset=utf-8");
}

// Rows depend on those before them: "GET /a/{other}" is a duplicate because "GET /a/{id}" was
// accepted first, while the same path without a method or with POST is a new route. "/b/" collides
// with "/b/{rest...}" because both end in a rest segment.
TEST(ServeMuxTest, RefusesBadAndDuplicatePatterns) {
  struct Case {
    const char* pattern;
    const char* error;  // "" when accepted
  } cases[] = {
      {"GET /a/{id}", ""},
      {"GET /a/{other}", "http: pattern \"GET /a/{other}\" is already registered"},
      {"/a/{id}", ""},
      {"POST /a/{id}", ""},
      {"a/b", "http: invalid pattern \"a/b\": the path must begin with \"/\""},
      {"GET  /a", "http: invalid pattern \"GET  /a\": the path must begin with \"/\""},
      {"/a/x{id}", "http: invalid pattern \"/a/x{id}\": a wildcard must be a whole segment"},
      {"/a/{rest...}/b",
       "http: invalid pattern \"/a/{rest...}/b\": a rest wildcard must be the last segment"},
      {"/a/{}", "http: invalid pattern \"/a/{}\": a wildcard must be a whole segment"},
      {"G(T /a", "http: invalid pattern \"G(T /a\": bad method"},
      {"/b/{rest...}", ""},
      {"/b/", "http: pattern \"/b/\" is already registered"},
  };
  // One mux serves all rows; a new one for each row would hide the duplicates.
  ServeMux mux;
  for (const Case& c : cases) {
    Error err = mux.TryHandle(c.pattern, Named(c.pattern));
    EXPECT_EQ(err.text(), c.error) << c.pattern;
  }
}

}  // namespace
}  // namespace platform
