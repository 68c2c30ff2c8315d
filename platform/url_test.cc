#include "platform/url.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ParseUrlTest, SplitsTheParts) {
  auto u = ParseUrl("HTTPS://user:pa%20ss@Example.COM:8443/a%2Fb/c?q=1&r#frag");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->scheme, "https");
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "user");
  EXPECT_EQ(u->user->password.value_or("?"), "pa ss");
  EXPECT_EQ(u->host, "Example.COM:8443");
  EXPECT_EQ(u->Hostname(), "Example.COM");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a%2Fb/c");
  EXPECT_EQ(u->raw_query, "q=1&r");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:pa%20ss@Example.COM:8443/a%2Fb/c?q=1&r#frag");
  EXPECT_EQ(u->RequestUri(), "/a%2Fb/c?q=1&r");

  auto v6 = ParseUrl("http://[::1]:80");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "80");
  EXPECT_EQ(v6->RequestUri(), "/");
  EXPECT_EQ(ParseUrl("http://[::1]")->Port(), "");
}

TEST(ParseUrlTest, SerialisedForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://example.com", "http://example.com"},
      {"http://example.com/a b", "http://example.com/a%20b"},
      {"http://example.com/caf\xc3\xa9?x=\xc3\xa9 1", "http://example.com/caf%C3%A9?x=%C3%A9%201"},
      {"http://example.com/a/../b", "http://example.com/a/../b"},
      {"http://example.com?", "http://example.com?"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"example.com/path", "example.com/path"},
      {"//example.com/x", "//example.com/x"},
      {"/only/path?q", "/only/path?q"},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
  EXPECT_EQ(ParseUrl("ftp://x/")->scheme, "ftp");
  EXPECT_EQ(ParseUrl("example.com")->scheme, "");
  EXPECT_EQ(ParseUrl("http:example.com")->opaque, "example.com");
}

TEST(ParseUrlTest, Errors) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://host:8x/", "parse \"http://host:8x/\": invalid port \":8x\" after host"},
      {"http://ho st/", "parse \"http://ho st/\": invalid character \" \" in host name"},
      {"http://host/%zz", "parse \"http://host/%zz\": invalid URL escape \"%zz\""},
      {"http://host/%4", "parse \"http://host/%4\": invalid URL escape \"%4\""},
      {"http://h%41st/", "parse \"http://h%41st/\": invalid URL escape \"%41\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://a\nb/", "parse \"http://a\\nb/\": net/url: invalid control character in URL"},
      {"http://us er@host/", "parse \"http://us er@host/\": net/url: invalid userinfo"},
      {"http://host/#%zz", "parse \"http://host/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().text(), c.error);
  }
}

TEST(UrlTest, ResolveReference) {
  Url base = *ParseUrl("http://a/b/c/d;p?q#f");
  struct Case {
    const char* ref;
    const char* want;
  };
  // RFC 3986 section 5.4, plus fragments and queries kept from the base.
  const Case cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q#f"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other/x/./y", "https://other/x/y"},
  };
  for (const Case& c : cases) {
    Url ref = *ParseUrl(c.ref);
    EXPECT_EQ(base.ResolveReference(ref).String(), c.want) << c.ref;
  }
}

TEST(UrlTest, RemoveDotSegments) {
  EXPECT_EQ(RemoveDotSegments("/a/b/c/./../../g"), "/a/g");
  EXPECT_EQ(RemoveDotSegments("mid/content=5/../6"), "/mid/6");
  EXPECT_EQ(RemoveDotSegments("/a/.."), "/");
}

TEST(UrlTest, QueryAndPathEscapes) {
  struct Case {
    const char* in;
    const char* query;
    const char* segment;
  } cases[] = {
      {"profile chat", "profile+chat", "profile%20chat"},
      {"a&b=c", "a%26b%3Dc", "a&b=c"},
      {"a b/c", "a+b%2Fc", "a%20b%2Fc"},
      {"-_.~", "-_.~", "-_.~"},
      {"x+y?z;w,v", "x%2By%3Fz%3Bw%2Cv", "x+y%3Fz%3Bw%2Cv"},
      {"urn:ietf:x", "urn%3Aietf%3Ax", "urn:ietf:x"},
      {"\xc3\xa9#", "%C3%A9%23", "%C3%A9%23"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.segment) << c.in;
  }
}

TEST(UrlTest, QueryParseAndSortedEncode) {
  Result<QueryValues> values = ParseQuery("b=2&a=x+y&&a=%26&c&d=");
  ASSERT_TRUE(values.ok()) << values.error().text();
  EXPECT_EQ(*values, (QueryValues{{"a", {"x y", "&"}}, {"b", {"2"}}, {"c", {""}}, {"d", {""}}}));
  EXPECT_EQ(EncodeQuery(*values), "a=x+y&a=%26&b=2&c=&d=");
  EXPECT_EQ(EncodeQuery({}), "");

  EXPECT_EQ(ParseQuery("a=%zz").error().text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(ParseQuery("a=1;b=2").error().text(), "invalid semicolon separator in query");
}

}  // namespace
}  // namespace platform
