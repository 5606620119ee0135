#pragma once
// Whether a station output that keeps no connection (UDP, and the FFmpeg
// bridges for RTMP and RIST) is sending. Such an output has nothing to book
// as connected or lost, so what it sends is the only fact there is: it
// counts as sending from the first bytes it hands on after a silence until
// it has sent nothing for the silence span. Its traffic record under the
// output's key shows this: `connected_since` is the start of the current
// sending spell (null while idle) and the counters hold that spell's bytes.
//
// Dropping the activity ends a spell in progress, so an output that was
// stopped or restarted never reads as sending.
//
// One owner: the output's task, on its own executor.

#include <chrono>
#include <cstdint>
#include <string>

#include "srt_relay/telemetry/traffic_stats.hpp"

namespace vantorelle {

class OutputActivity {
 public:
  using Clock = std::chrono::steady_clock;

  OutputActivity(TrafficStats traffic, std::string key, std::chrono::milliseconds silence);
  OutputActivity(const OutputActivity&) = delete;
  OutputActivity& operator=(const OutputActivity&) = delete;
  ~OutputActivity();

  // `bytes` went out in `packets` packets at `now` (packets 0 when the
  // sender cannot tell them apart). Starts a spell when idle.
  void sent(std::uint64_t bytes, std::uint64_t packets, Clock::time_point now);

  // Ends the spell when nothing was sent for the silence span before `now`.
  void check(Clock::time_point now);

  bool sending() const noexcept { return sending_; }

 private:
  TrafficStats traffic_;
  std::string key_;
  TrafficCounter counter_;
  std::chrono::milliseconds silence_;
  bool sending_ = false;
  Clock::time_point last_sent_{};
};

}  // namespace vantorelle
