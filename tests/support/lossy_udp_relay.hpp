#pragma once
// A lossy link on loopback for SRT tests: a thread with two UDP sockets on
// 127.0.0.1 that forwards a caller's datagrams to a fixed target and the
// target's answers back to the caller, dropping some of them (at random and
// in bursts, from a seed, so a failure can be replayed) and holding every
// one that passes for a fixed delay.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vantorelle::testing {

struct LossProfile {
  // Chance that a datagram starts a loss, in each direction.
  double drop_chance = 0.03;
  // Chance that such a loss is a burst rather than a single datagram, and
  // how many datagrams in a row a burst takes.
  double burst_chance = 0.2;
  int burst_length = 8;
  // Added to every datagram that passes, each way.
  std::chrono::milliseconds delay{10};
  std::uint32_t seed = 1;
};

class LossyUdpRelay {
 public:
  // Forwards to 127.0.0.1:target_port; callers send to port().
  LossyUdpRelay(std::uint16_t target_port, LossProfile profile);
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;
  ~LossyUdpRelay();

  std::uint16_t port() const { return port_; }
  // Datagrams forwarded and dropped so far, both directions together.
  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  void run(std::uint16_t target_port, LossProfile profile);

  int front_ = -1;  // where the caller sends
  int back_ = -1;   // what the target sees as its peer
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace vantorelle::testing
