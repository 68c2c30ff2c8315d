#include "platform/netaddr.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ParseIpTest, StrictFormsRoundTrip) {
  struct Case {
    const char* text;
    const char* canonical;
    int size;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"::", "::", 16},
      {"::1", "::1", 16},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 16},
      {"2001:db8:0:1:0:0:0:0", "2001:db8:0:1::", 16},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 16},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 16},
      {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8", 16},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", 16},
      {"64:ff9b::169.254.169.254", "64:ff9b::a9fe:a9fe", 16},
      {"fe80::", "fe80::", 16},
  };
  for (const Case& c : cases) {
    auto ip = ParseIp(c.text);
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ip->size(), c.size) << c.text;
    EXPECT_EQ(ip->ToString(), c.canonical) << c.text;
  }
}

TEST(ParseIpTest, RefusesLooseForms) {
  for (const char* text :
       {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.0.0.1", "1.2.3.4 ", "0x7f.0.0.1", "2130706433",
        ":::", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", ":1", "1:", "[::1]", "fe80::1%eth0",
        "::ffff:1.2.3", "g::1"}) {
    EXPECT_FALSE(ParseIp(text).has_value()) << text;
  }
}

TEST(ParseIPv4NumericTest, ReadsTheOlderForms) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  // The last part fills the bytes left over: in 10.1.258 that is two, and 258 is 1 * 256 + 2,
  // giving 10.1.1.2. Several refused rows sit just past a limit: 4294967296 is 2^32, 65536 needs
  // three bytes where two are left, and 8 is no octal digit.
  const Case cases[] = {
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"0X7F000001", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"10.1.258", "10.1.1.2"},
      {"192.168.1.1", "192.168.1.1"},
      {"0", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", nullptr},
      {"1.2.3.4.5", nullptr},
      {"08.0.0.1", nullptr},
      {"0x", nullptr},
      {"1..2", nullptr},
      {"1.2.3.", nullptr},
      {"256.1", nullptr},
      {"1.2.65536", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto ip = ParseIPv4Numeric(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.text;
    } else {
      ASSERT_TRUE(ip.has_value()) << c.text;
      EXPECT_EQ(ip->ToString(), c.want) << c.text;
    }
  }
}

TEST(IpAddrTest, UnmapAndSockaddr) {
  IpAddr mapped = *ParseIp("::ffff:192.0.2.7");
  EXPECT_TRUE(mapped.IsV4Mapped());
  EXPECT_EQ(mapped.Unmap(), IpAddr::V4(192, 0, 2, 7));
  EXPECT_EQ(IpAddr::V4(1, 2, 3, 4).Unmap(), IpAddr::V4(1, 2, 3, 4));

  for (const char* text : {"198.51.100.3", "2001:db8::5"}) {
    IpAddr ip = *ParseIp(text);
    sockaddr_storage ss;
    SockaddrFromIp(ip, 8080, &ss);
    uint16_t port = 0;
    EXPECT_EQ(IpFromSockaddr(reinterpret_cast<sockaddr*>(&ss), &port), ip);
    EXPECT_EQ(port, 8080);
  }
  EXPECT_EQ(JoinHostPort("2001:db8::5", 443), "[2001:db8::5]:443");
  EXPECT_EQ(JoinHostPort("192.0.2.1", 80), "192.0.2.1:80");
}

TEST(IpPrefixTest, ContainsOnlyItsOwnForm) {
  // Twelve bits fix 172 and the upper half of the second byte, so that byte runs from 16 to 31.
  IpPrefix v4 = *ParseCidr("172.16.0.0/12");
  EXPECT_TRUE(v4.Contains(*ParseIp("172.31.255.255")));
  EXPECT_FALSE(v4.Contains(*ParseIp("172.32.0.0")));
  EXPECT_FALSE(v4.Contains(*ParseIp("::ffff:172.16.0.1")));
  // Ten bits leave the low six of the first group free, so it runs from fe80 to febf.
  IpPrefix v6 = *ParseCidr("fe80::/10");
  EXPECT_TRUE(v6.Contains(*ParseIp("febf::1")));
  EXPECT_FALSE(v6.Contains(*ParseIp("fec0::1")));
  EXPECT_EQ(ParseCidr("10.1.2.3/8")->ToString(), "10.0.0.0/8");
  EXPECT_TRUE(ParseCidr("0.0.0.0/0")->Contains(*ParseIp("8.8.8.8")));
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08", "x/8"}) {
    auto r = ParseCidr(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), std::string("invalid CIDR address: ") + bad);
  }
}

}  // namespace
}  // namespace platform
