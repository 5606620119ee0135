/*
 * Forwards UDP datagrams between a caller and a fixed loopback target on a thread started in the
 * constructor. The front socket receives from the caller and answers it; the back socket sends to
 * the target and receives its replies. Each direction has its own seeded Dropper that decides
 * losses, and every datagram that survives waits in a queue until its delay has passed. The
 * counters are atomics read from other threads, and the destructor sets stop_, joins, then closes
 * both sockets.
 */
#include "support/lossy_udp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace vantorelle::testing {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int bound_udp_socket() {
  // Non-blocking, so the drain loop below ends when recvfrom has nothing more instead of waiting.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  const sockaddr_in any_port = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::system_category(), "bind");
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// One direction's losses: a datagram starts a loss with the profile's
// chance; a burst then takes the next ones too.
class Dropper {
 public:
  Dropper(const LossProfile& profile, std::uint32_t seed) : profile_(profile), random_(seed) {}

  // A fresh decision draws two numbers: the first decides a loss, the second whether it opens a
  // burst. With burst_length 8 a burst drops this datagram and the next 7.
  bool drop() {
    if (burst_left_ > 0) {
      --burst_left_;
      return true;
    }
    if (chance_(random_) >= profile_.drop_chance) return false;
    if (chance_(random_) < profile_.burst_chance) burst_left_ = profile_.burst_length - 1;
    return true;
  }

 private:
  LossProfile profile_;
  std::mt19937 random_;
  std::uniform_real_distribution<double> chance_{0.0, 1.0};
  int burst_left_ = 0;
};

struct Held {
  Clock::time_point due;
  int out_fd;
  sockaddr_in to;
  std::string bytes;
};

}  // namespace

LossyUdpRelay::LossyUdpRelay(std::uint16_t target_port, LossProfile profile) {
  front_ = bound_udp_socket();
  try {
    back_ = bound_udp_socket();
  } catch (...) {
    ::close(front_);
    throw;
  }
  port_ = local_port(front_);
  thread_ = std::thread([this, target_port, profile] { run(target_port, profile); });
}

LossyUdpRelay::~LossyUdpRelay() {
  stop_ = true;
  thread_.join();
  ::close(front_);
  ::close(back_);
}

void LossyUdpRelay::run(std::uint16_t target_port, LossProfile profile) {
  const sockaddr_in target = loopback(target_port);
  std::optional<sockaddr_in> caller;  // the latest address the front heard from
  Dropper to_target(profile, profile.seed);
  // A second seed computed from the first, so both directions stay replayable from profile.seed
  // alone.
  Dropper to_caller(profile, profile.seed * 2654435761u + 1);
  // The delay is the same for every datagram, so arrival order is due order.
  std::deque<Held> held;
  char buffer[65536];

  while (!stop_) {
    const auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      const Held& h = held.front();
      ::sendto(h.out_fd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
      held.pop_front();
    }
    // Polling at most 20 ms lets the loop see stop_ soon; with held datagrams it wakes by the
    // first one's due time, rounded up, e.g. 7.2 ms left gives 8.
    int wait_ms = 20;
    if (!held.empty()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(held.front().due - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(until, 0, 20));
    }
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) <= 0) continue;

    for (int side = 0; side < 2; ++side) {
      if ((fds[side].revents & POLLIN) == 0) continue;
      // Drain what is there now; each datagram is held or dropped.
      for (int n = 0; n < 256; ++n) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t size = ::recvfrom(fds[side].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                        &length);
        if (size < 0) break;
        const bool from_caller = side == 0;
        if (from_caller) caller = from;
        // Answers from the target before any caller has sent are discarded without counting.
        if (!from_caller && !caller) continue;  // nobody to answer yet
        if ((from_caller ? to_target : to_caller).drop()) {
          ++dropped_;
          continue;
        }
        ++forwarded_;
        held.push_back(Held{Clock::now() + profile.delay, from_caller ? back_ : front_,
                            from_caller ? target : *caller, std::string(buffer, static_cast<std::size_t>(size))});
      }
    }
  }
}

}  // namespace vantorelle::testing
