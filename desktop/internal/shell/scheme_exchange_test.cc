/*
 * Checks ParseSchemeAddress against a table of addresses and their expected parts, and that text
 * which is no address is refused.
 */
#include "desktop/internal/shell/scheme_exchange.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(SchemeAddressTest, SplitsHostPathAndQuery) {
  // A missing path becomes "/", a bare "?" gives the same empty query as none, and escapes such as
  // %2F and %20 come back unchanged.
  struct Case {
    std::string uri, host, path, query;
  } cases[] = {
      {"varnoc://app/", "app", "/", ""},
      {"varnoc://app", "app", "/", ""},
      {"varnoc://app/api/projects?x=1&y=%20", "app", "/api/projects", "x=1&y=%20"},
      {"varnoc://app/api/sessions/a%2Fb", "app", "/api/sessions/a%2Fb", ""},
      {"varnoc://app:8080/a", "app:8080", "/a", ""},
      {"varnoc://app/a?", "app", "/a", ""},
  };
  for (const Case& c : cases) {
    platform::Result<SchemeAddress> a = ParseSchemeAddress(c.uri);
    ASSERT_TRUE(a.ok()) << c.uri << ": " << a.error().text();
    EXPECT_EQ(a->host, c.host) << c.uri;
    EXPECT_EQ(a->path, c.path) << c.uri;
    EXPECT_EQ(a->query, c.query) << c.uri;
  }
  EXPECT_FALSE(ParseSchemeAddress("not an address").ok());
}

}  // namespace
}  // namespace shell
