#pragma once
// Keeps a failure that comes again and again from flooding the log. A line
// is written the first time it comes; while the same line keeps coming it
// is written again at most once a minute, with how often it came meanwhile.
// Lines are told apart by their whole text, so a text that names the reason
// and the caller limits each reason of each caller on its own: two callers
// that keep being refused for two reasons give four lines, not one line per
// attempt. (A caller's port changes with each attempt; a text that names a
// caller names its address only.)
//
// Thread-safe: libsrt's threads and tasks may share one. It remembers a
// bounded number of lines; the one logged longest ago makes room.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kEvery = std::chrono::minutes(1);
  static constexpr std::size_t kRemembered = 64;

  // The line to write now (with "(n more times since the last line)" when
  // it came meanwhile), or none while it is held back.
  std::optional<std::string> admit(std::string_view line, Clock::time_point now = Clock::now());
  // Writes what admit() lets through to the log.
  void log(std::string_view line);
  // Forgets every line: each is news again (a relay that connected).
  void clear();

 private:
  struct Seen {
    std::string line;
    Clock::time_point logged_at;
    std::uint64_t repeated = 0;
  };
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace vantorelle
