/*
 * Gets the current UTC time as a nanosecond instant, writes an instant as RFC 3339 text with the
 * shortest of three fraction widths, and reads RFC 3339 text back into a UTC instant. format_utc
 * splits the instant into a calendar day and the time since midnight. parse_rfc3339 checks the
 * fixed-width fields with the digits helper, then reads an optional fraction and a mandatory zone.
 * It rejects any result whose whole seconds fall outside the range the nanosecond clock can hold.
 */
#include "common/utc_time.hpp"

#include <cstdio>

namespace vantorelle {

namespace chr = std::chrono;

UtcTime utc_now() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

std::string format_utc(UtcTime t) {
  // floor rounds toward negative infinity, so since_midnight is always in [0, 24h), even before
  // the epoch: t = -3600 s gives day = -1 and since_midnight = 82800 s, which prints as
  // 1969-12-31T23:00:00.
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const auto since_midnight = t - day;
  const auto secs = chr::floor<chr::seconds>(since_midnight);
  const long long nanos = (since_midnight - secs).count();
  const long long s = secs.count();

  // Years within UtcTime's range have four digits, so the text is at most 30 characters including
  // the fraction and 'Z'.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), s / 3600,
                        (s / 60) % 60, s % 60);
  if (nanos != 0) {
    // A value of 500000000 ns prints as ".500", 2000 ns prints as ".000002", and 1500 ns needs all
    // nine digits: ".000001500".
    if (nanos % 1'000'000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", nanos / 1'000);
    } else {
      n += std::snprintf(buf + n, sizeof buf - n, ".%09lld", nanos);
    }
  }
  buf[n++] = 'Z';
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

// Reads exactly count ASCII digits starting at pos. It returns false when they run past the end or
// any character is not a digit, leaving out untouched. For example, "2024" at 0 with count 4 gives
// 2024.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // digits checks its own bounds, so the year may be read before the length test; once s.size() >=
  // 19 holds, every index up to 18 is in range.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;

  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  // ymd.ok() rejects dates such as February 30. A second of 60 is accepted and simply rolls into
  // the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first fraction digit is worth 1e8 ns, so ".25" gives 2e8 + 5e7 = 250000000. After nine
    // digits scale reaches 0.
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  if (pos >= s.size()) return std::nullopt;
  chr::minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // pos + 3 >= s.size() guards the read of s[pos + 3]. For "+05:30" the offset is 330 minutes,
    // and subtracting it maps 12:00+05:30 to 06:30Z.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = chr::minutes{oh * 60 + om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Whole seconds first: a time the nanosecond clock cannot hold (before
  // 1678 or after 2261) is no time at all, never a wrapped-around one.
  const chr::sys_seconds whole =
      chr::sys_days{ymd} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} - offset;
  // Keeping one second inside each end means adding nanos, which is always under 1 s, cannot leave
  // UtcTime's range.
  constexpr auto first = chr::floor<chr::seconds>(UtcTime::min()).time_since_epoch() + chr::seconds{1};
  constexpr auto last = chr::floor<chr::seconds>(UtcTime::max()).time_since_epoch() - chr::seconds{1};
  if (whole.time_since_epoch() < first || whole.time_since_epoch() > last) return std::nullopt;
  return UtcTime{whole} + chr::nanoseconds{nanos};
}

}  // namespace vantorelle
