#pragma once
// Whether a station output that keeps no connection (UDP, and the FFmpeg
// bridges for RTMP and RIST) is sending. Such an output has nothing to book
// as connected or lost, so what it sends is the only fact there is: it
// counts as sending from the first bytes it hands on after a silence until
// it has sent nothing for the silence span. Each sending spell is booked as
// a connection of the output's key (its bookkeeping, untracked and without
// events): the traffic record's `connected_since` is the start of the
// current spell (null while idle) and its counters hold that spell's bytes;
// the diagnostics count the spells and their starts and ends, so a failure
// recorded after the last start is one the output has not got over; and a
// spell lets the output's next failure be logged at once.
//
// Dropping the activity ends a spell in progress, so an output that was
// stopped or restarted never reads as sending.
//
// The output's task owns it and calls check(); sent() may come from another
// thread at the same time (the UDP output sends from a datagram-pump sink).
// Sending on in a spell is a few atomic operations; only the start and the
// end of a spell take the activity's own lock. A sink takes it inside the
// pump receiver's lock (and, fed by an SRT ingest, inside that socket's
// lock too); inside it, the bookkeeping takes the traffic table's, the
// diagnostics table's and its failure lines' locks, one at a time, each a
// leaf.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "srt_relay/telemetry/relay_telemetry.hpp"

namespace vantorelle {

class OutputActivity {
 public:
  using Clock = std::chrono::steady_clock;

  OutputActivity(RelayBookkeeping book, std::chrono::milliseconds silence);
  OutputActivity(const OutputActivity&) = delete;
  OutputActivity& operator=(const OutputActivity&) = delete;
  ~OutputActivity();

  // `bytes` went out in `packets` packets at `now` (packets 0 when the
  // sender cannot tell them apart). Starts a spell when idle. One caller at
  // a time.
  void sent(std::uint64_t bytes, std::uint64_t packets, Clock::time_point now);

  // Ends the spell when nothing was sent for the silence span before `now`.
  // A datagram sent just as the span runs out may still be counted in the
  // spell that ends; the next one starts a new spell.
  void check(Clock::time_point now);

  bool sending() const noexcept { return sending_.load(std::memory_order_acquire); }

 private:
  RelayBookkeeping book_;
  std::chrono::milliseconds silence_;
  // Held while a spell starts or ends, so that `sending_` and the traffic
  // record's `connected_since` always change together.
  std::mutex spell_;
  std::atomic<bool> sending_{false};
  std::atomic<Clock::rep> last_sent_{0};
};

}  // namespace vantorelle
