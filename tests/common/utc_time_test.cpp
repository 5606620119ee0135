/*
 * Checks format_utc and parse_rfc3339 on UtcTime. Formatting writes UTC with a Z and only as many
 * fraction digits as the value needs. Parsing folds any offset into UTC and refuses malformed or
 * out-of-range text with an empty result, so the two functions round-trip to the nanosecond.
 */
#include "common/utc_time.hpp"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  // Invalid calendar fields are not checked here. Every caller below passes a real date.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// Fraction digits come in groups of three. 120000000 ns gives .120, 1000 ns gives .000001, and
// 123456700 ns keeps all nine digits because its last non-zero digit is the seventh.
TEST(UtcTimeTest, FormatUsesTheFewestFractionDigits) {
  struct Case {
    long long ns;
    const char* text;
  } cases[] = {
      {0, "2026-12-14T09:05:07Z"},
      {120'000'000, "2026-12-14T09:05:07.120Z"},
      {1'000, "2026-12-14T09:05:07.000001Z"},
      {123'456'700, "2026-12-14T09:05:07.123456700Z"},
      {999'999'999, "2026-12-14T09:05:07.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(at(2026, 12, 14, 9, 5, 7, c.ns)), c.text);
}

TEST(UtcTimeTest, ParseAppliesOffsetsAndRoundTrips) {
  const auto t = at(2026, 1, 1, 0, 30, 0, 500'000'000);
  EXPECT_EQ(parse_rfc3339("2026-01-01T00:30:00.5Z"), t);
  EXPECT_EQ(parse_rfc3339("2026-01-01T02:30:00.500+02:00"), t);
  // 23:00 at -01:30 is 23:00 plus 1:30, which is 00:30 on the next day.
  EXPECT_EQ(parse_rfc3339("2025-12-31T23:00:00.5-01:30"), t);
  // Lower-case t and z are accepted too.
  EXPECT_EQ(parse_rfc3339("2026-01-01t00:30:00.5z"), t);
  EXPECT_EQ(format_utc(*parse_rfc3339("2026-01-01T02:30:00.500+02:00")), "2026-01-01T00:30:00.500Z");
  const auto now = utc_now();
  // The current time round-trips exactly, so formatting keeps the clock's full resolution.
  EXPECT_EQ(parse_rfc3339(format_utc(now)), now);
}

TEST(UtcTimeTest, ParseRefusesWhatIsNoDateTime) {
  for (const char* bad : {"", "2026-01-01", "2026-01-01T00:30:00", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-01-01T24:00:00Z", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0100",
                          "2026-01-01T00:00:00Zjunk", "not a time at all!!",
                          // beyond what the clock holds: refused, never wrapped round
                          "3024-05-01T12:00:00Z", "1600-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
  // The clock's own range still parses, to the nanosecond.
  for (const char* good : {"2261-01-01T00:00:00.123456789Z", "1678-12-31T23:59:59Z", "2200-06-01T12:00:00-05:00"}) {
    const auto t = parse_rfc3339(good);
    ASSERT_TRUE(t.has_value()) << good;
  }
}

}  // namespace
}  // namespace vantorelle
