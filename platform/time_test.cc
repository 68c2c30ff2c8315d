#include "platform/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using ::testing::StartsWith;

int64_t UnixNanos(SysTime t) { return t.time_since_epoch().count(); }

TEST(ParseRFC3339Test, AcceptedForms) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2006-01-02T15:04:05Z", 1136214245'000000000},
      {"2006-01-02t15:04:05z", 1136214245'000000000},
      {"2006-01-02T15:04:05+07:00", 1136214245'000000000 - 7 * 3600'000000000LL},
      {"2006-01-02T15:04:05-07:30", 1136214245'000000000 + 27000'000000000LL},
      {"2006-01-02T15:04:05+00:00", 1136214245'000000000},
      {"2006-01-02T15:04:05.5Z", 1136214245'500000000},
      {"2006-01-02T15:04:05.123456789Z", 1136214245'123456789},
      {"2006-01-02T15:04:05.000000001+01:00", 1136214245'000000001 - 3600'000000000LL},
      {"2024-02-29T23:59:59Z", 1709251199'000000000},  // leap day
      {"1969-12-31T23:59:59Z", -1'000000000},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
    EXPECT_EQ(UnixNanos(*t), c.unix_nanos) << c.text;
  }
}

TEST(ParseRFC3339Test, Errors) {
  for (const char* bad : {
           "",
           "2006-01-02",
           "2006-01-02 15:04:05Z",
           "2006-01-02T15:04:05",
           "2006-13-02T15:04:05Z",
           "2006-02-30T15:04:05Z",
           "2023-02-29T00:00:00Z",
           "2006-01-02T24:00:00Z",
           "2006-01-02T15:60:00Z",
           "2006-01-02T15:04:60Z",
           "2006-01-02T15:04:05.Z",
           "2006-01-02T15:04:05+0700",
           "2006-01-02T15:04:05+07",
           "2006-01-02T15:04:05+24:00",
           "2006-01-02T15:04:05Zjunk",
           "2006-01-02T15:04:05UTC",
           "06-01-02T15:04:05Z",
       }) {
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_THAT(t.error().text(), StartsWith("parsing time \"" + std::string(bad) + "\": "));
  }
}

TEST(FormatRFC3339Test, UtcOutput) {
  auto t = ParseRFC3339("2006-01-02T15:04:05.120+07:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatRFC3339UTC(*t), "2006-01-02T08:04:05Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(*t), "2006-01-02T08:04:05.12Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(FromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339UTC(FromUnixMillis(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(FromUnixMillis(-1)), "1969-12-31T23:59:59.999Z");
  // Round trip.
  auto back = ParseRFC3339(FormatRFC3339NanoUTC(*t));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *t);
}

TEST(ClockTest, UnixUnitsAgree) {
  int64_t ms = NowUnixMillis();
  int64_t s = NowUnixSeconds();
  EXPECT_GT(ms, 1'600'000'000'000);
  EXPECT_LE(s - ms / 1000, 1);
  EXPECT_EQ(UnixMillis(FromUnixMillis(1234567)), 1234567);
  EXPECT_EQ(UnixMillis(FromUnixSeconds(5)), 5000);
}

}  // namespace
}  // namespace platform
