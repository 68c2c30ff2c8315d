#include "internal/webfetch/public_address.h"

#include <gtest/gtest.h>

namespace webfetch {
namespace {

using platform::IpAddr;
using platform::ParseIp;

TEST(PublicAddressTest, BuiltInTables) {
  // The table starts with the classic ranges, in their order.
  const char* first[] = {"127.0.0.0/8",    "::1/128",   "10.0.0.0/8",     "172.16.0.0/12",
                         "192.168.0.0/16", "fc00::/7",  "169.254.0.0/16", "fe80::/10",
                         "100.64.0.0/10",  "0.0.0.0/8", "::/128",         "224.0.0.0/4",
                         "240.0.0.0/4",    "ff00::/8",  "192.0.2.0/24",   "198.51.100.0/24",
                         "203.0.113.0/24"};
  ASSERT_GE(BlockedRanges().size(), std::size(first));
  for (size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(BlockedRanges()[i].ToString(), first[i]);
  ASSERT_EQ(Nat64Prefixes().size(), 2u);
  EXPECT_EQ(Nat64Prefixes()[0].ToString(), "64:ff9b::/96");
  EXPECT_EQ(Nat64Prefixes()[1].ToString(), "64:ff9b:1::/48");
}

TEST(PublicAddressTest, Verdicts) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"198.17.1.1", true},
      {"192.0.0.9", true},
      {"192.0.0.10", true},
      {"192.0.1.1", true},
      {"223.255.255.255", true},
      {"127.0.0.1", false},
      {"10.255.255.255", false},
      {"172.16.5.4", false},
      {"192.168.0.1", false},
      {"169.254.0.1", false},
      {"100.64.0.1", false},
      {"0.1.2.3", false},
      {"224.0.0.251", false},
      {"255.255.255.255", false},
      {"192.0.2.1", false},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"198.18.0.1", false},
      {"192.0.0.1", false},
      {"192.0.0.255", false},
      {"2606:4700::1111", true},
      {"2a00:1450::1", true},
      {"2001:4860::8888", true},
      {"2001:1::1", true},
      {"2001:3::1", true},
      {"2001:20::1", true},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"2001::1", false},
      {"2001:1::4", false},
      {"2001:2::1", false},
      {"100::1", false},
      {"3fff::1", false},
      {"5f00::1", false},
      {"fec0::1", false},
      {"64:ff9b:1::808:808", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:192.168.1.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::169.254.169.254", false},
      {"2002:808:808::", true},
      {"2002:a00:1::", false},
      {"2002:c612:1::1", false},
      {"::8.8.8.8", true},
      {"::192.168.0.1", false},
  };
  for (const Case& c : cases) {
    auto ip = ParseIp(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(IsPublic(*ip), c.is_public) << c.ip;
  }
  EXPECT_FALSE(IsPublic(IpAddr()));
}

TEST(PublicAddressTest, EmbeddedAddresses) {
  EXPECT_EQ(TranslatedIPv4(*ParseIp("64:ff9b::a9fe:a9fe"))->ToString(), "169.254.169.254");
  EXPECT_EQ(TranslatedIPv4(*ParseIp("64:ff9b:1::102:304"))->ToString(), "1.2.3.4");
  EXPECT_FALSE(TranslatedIPv4(*ParseIp("2002:102:304::")).has_value());
  EXPECT_FALSE(TranslatedIPv4(IpAddr::V4(1, 2, 3, 4)).has_value());
  EXPECT_EQ(EmbeddedIPv4(*ParseIp("2002:102:304::1"))->ToString(), "1.2.3.4");
  EXPECT_EQ(EmbeddedIPv4(*ParseIp("::1.2.3.4"))->ToString(), "1.2.3.4");
  EXPECT_FALSE(EmbeddedIPv4(*ParseIp("2606:4700::1111")).has_value());
}

TEST(PublicAddressDeathTest, BadBuiltInRangeStopsTheProgram) {
  EXPECT_DEATH(MustParseCidr("10.0.0.0/40"),
               "webfetch: bad built-in range 10.0.0.0/40: invalid CIDR address: 10.0.0.0/40");
}

}  // namespace
}  // namespace webfetch
