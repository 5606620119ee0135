#pragma once
// UTC instants and their RFC 3339 text, as written in the event log, the
// statistics records and every state text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantorelle {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time at the system clock's full resolution.
UtcTime utc_now();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": no fraction when the
// sub-second part is zero, else the fewest of 3, 6 or 9 digits that hold it.
std::string format_utc(UtcTime t);

// Reads any RFC 3339 date-time ("Z" or a numeric offset, any number of
// fraction digits down to nanoseconds) and turns it into UTC. None when the
// text is not such a date-time.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace vantorelle
