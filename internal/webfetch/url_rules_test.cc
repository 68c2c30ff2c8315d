#include "internal/webfetch/url_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/webfetch/errors.h"
#include "internal/webfetch/fetch.h"
#include "internal/webfetch/webfetch_testing.h"

namespace webfetch {
namespace {

struct Refusal {
  std::string url;
  const platform::Error* fixed;
  std::string text;
};

TEST(ParseURLTest, RefusalTexts) {
  const std::string too_long = "http://example.com/" + std::string(2048, 'a');
  const Refusal cases[] = {
      {"", &ErrInvalidURL(), "webfetch: invalid url: no url"},
      {" \t\n", &ErrInvalidURL(), "webfetch: invalid url: no url"},
      {too_long, &ErrInvalidURL(), "webfetch: invalid url: the url is too long"},
      // Short as written, too long once its 700 "<" are escaped as "%3C".
      {"http://example.com/" + std::string(700, '<'), &ErrInvalidURL(),
       "webfetch: invalid url: the url is too long"},
      {"http://[::1", &ErrInvalidURL(),
       "webfetch: invalid url: parse \"http://[::1\": missing ']' in host"},
      {"ftp://example.com/file", &ErrInvalidURL(),
       "webfetch: invalid url: ftp is not a web address"},
      {"example.com/page", &ErrInvalidURL(), "webfetch: invalid url:  is not a web address"},
      {"http:///path", &ErrInvalidURL(), "webfetch: invalid url: no host"},
      {"http://user:secret@example.com/", &ErrInvalidURL(),
       "webfetch: invalid url: the url carries credentials"},
      {"http://user@example.com/", &ErrInvalidURL(),
       "webfetch: invalid url: the url carries credentials"},
      {"http://127.0.0.1/", &ErrBlockedAddress(),
       "webfetch: blocked address: 127.0.0.1 is not a public address"},
      {"http://[::1]/", &ErrBlockedAddress(),
       "webfetch: blocked address: ::1 is not a public address"},
      {"https://example.com:8443/", &ErrBlockedAddress(),
       "webfetch: blocked address: port 8443 is not a web port"},
      {"http://example.com:22/", &ErrBlockedAddress(),
       "webfetch: blocked address: port 22 is not a web port"},
  };
  TestSite site;
  Options options = site.MakeOptions();
  for (const Refusal& c : cases) {
    auto parsed = ParseURL(c.url);
    ASSERT_FALSE(parsed.ok()) << c.url;
    EXPECT_TRUE(parsed.error().Is(*c.fixed)) << c.url;
    EXPECT_EQ(parsed.error().text(), c.text);
    // Fetch refuses the same way, before any lookup.
    auto page = Fetch(platform::Context::Background(), c.url, options);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().text(), c.text);
  }
  EXPECT_EQ(site.lookups(), 0);
  EXPECT_EQ(site.connections(), 0);
}

TEST(ParseURLTest, AcceptsWebAddresses) {
  struct Case {
    const char* in;
    const char* serialised;
  };
  const Case cases[] = {
      {"HTTPS://Example.com/Docs", "https://Example.com/Docs"},
      {"  http://example.com/a b  ", "http://example.com/a%20b"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://8.8.8.8/", "http://8.8.8.8/"},
      {"http://[2606:4700::1111]/", "http://[2606:4700::1111]/"},
      {"https://example.com/p?q=1#part", "https://example.com/p?q=1#part"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseURL(c.in);
    ASSERT_TRUE(parsed.ok()) << c.in << ": " << parsed.error().text();
    EXPECT_EQ(parsed->String(), c.serialised);
  }
}

TEST(ParseURLTest, RefusesEveryNonPublicAddressForm) {
  const char* hosts[] = {
      "127.0.0.1",
      "127.8.9.10",
      "2130706433",  // decimal
      "0177.0.0.1",
      "017700000001",
      "0x7f000001",  // octal, hex
      "0x7f.0.0.1",
      "127.1",
      "0",  // short forms
      "10.1.2.3",
      "012.1.2.3",
      "172.16.0.1",
      "172.31.255.254",
      "192.168.1.1",
      "0xc0a80101",
      "169.254.169.254",
      "100.64.0.1",
      "100.127.255.255",  // link-local, CGNAT
      "0.0.0.0",
      "224.0.0.1",
      "239.255.255.250",  // this net, multicast
      "240.0.0.1",
      "255.255.255.255",  // reserved
      "198.18.0.1",
      "198.19.255.255",  // benchmarking
      "192.0.2.10",
      "198.51.100.7",
      "203.0.113.9",  // documentation
      "192.0.0.8",
      "192.0.0.170",  // IETF assignments
      "[::1]",
      "[::]",
      "[::ffff:127.0.0.1]",  // loopback, mapped
      "[::ffff:10.0.0.1]",
      "[::ffff:a9fe:a9fe]",
      "[64:ff9b::a9fe:a9fe]",  // NAT64
      "[64:ff9b::7f00:1]",
      "[64:ff9b:1::808:808]",  // local-use NAT64
      "[2002:c0a8:101::1]",
      "[2002:7f00:1::]",  // 6to4 of private
      "[::10.0.0.1]",
      "[::127.0.0.1]",  // IPv4-compatible
      "[fc00::1]",
      "[fd12:3456::1]",
      "[fe80::1]",  // ULA, link-local
      "[fe80::1%25eth0]",
      "[fec0::1]",
      "[ff02::1]",  // zone, site-local
      "[2001:db8::1]",
      "[3fff::1]",
      "[2001::1]",  // docs, Teredo
      "[2001:2::1]",
      "[100::1]",
      "[5f00::1]",  // bench, discard, SRv6
  };
  for (const char* host : hosts) {
    std::string url = std::string("http://") + host + "/";
    auto parsed = ParseURL(url);
    ASSERT_FALSE(parsed.ok()) << url;
    EXPECT_TRUE(parsed.error().Is(ErrBlockedAddress())) << url << ": " << parsed.error().text();
    EXPECT_TRUE(parsed.error().text().ends_with(" is not a public address"))
        << parsed.error().text();
  }
  for (const char* host : {"8.8.8.8", "0x08080808", "192.0.0.9", "198.17.255.255", "198.20.0.1",
                           "[2606:4700::1111]", "[64:ff9b::808:808]", "[2002:808:808::1]",
                           "[::ffff:8.8.8.8]", "[2001:4:112::1]", "[2001:1::1]"}) {
    EXPECT_TRUE(ParseURL(std::string("http://") + host + "/").ok()) << host;
  }
}

TEST(OriginOfTest, KeepsTheWrittenPort) {
  EXPECT_EQ(OriginOf(*ParseURL("https://Example.com/a?b#c")), "https://Example.com");
  EXPECT_EQ(OriginOf(*ParseURL("http://example.com:80/a")), "http://example.com:80");
  EXPECT_EQ(OriginOf(*ParseURL("http://[2606:4700::1111]:443/")), "http://[2606:4700::1111]:443");
}

}  // namespace
}  // namespace webfetch
