#pragma once
// Publishing a forwarding SRT connection onto its loopback group: the
// messages go out from the SRT layer's own thread as they arrive, a burst at
// a time, and are counted there (see SrtSocket::async_forward). The relays
// of this process that show the group take them there too, as its local
// publisher.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <netinet/in.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "srt/socket.hpp"
#include "srt_relay/datagram_pump.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/relay_context.hpp"
#include "srt_relay/telemetry/relay_telemetry.hpp"

namespace vantorelle {

// Opens the relay's fabric sender, trying again after the retry delay while
// it cannot be made; each failure is logged and recorded as
// "{who} failed to open its sender socket: {reason}".
boost::asio::awaitable<boost::asio::ip::udp::socket> open_fabric_sender(const RelayContext& context,
                                                                      const RelayBookkeeping& book,
                                                                      std::string_view who);

class FabricPublishSink final : public SrtForwardSink {
 public:
  // `sender`: a fabric sender socket (create_multicast_sender) that outlives
  // the forward. `on_burst` (may be empty) runs once per burst, on the SRT
  // layer's thread. Counts under the bookkeeping's key and records in its
  // diagnostics, at most once a second, what was dropped as too late.
  // `pump`: the one whose watches of the group take the messages in-process.
  FabricPublishSink(DatagramPump& pump, boost::asio::ip::udp::socket& sender, const MulticastGroup& group,
                    RelayBookkeeping book, std::function<void()> on_burst = {});

  void drained(std::span<const std::span<const std::byte>> messages) override;
  void dropped_late(std::size_t count) override;

 private:
  int fd_;
  sockaddr_in group_{};
  LocalPublisher local_;
  RelayBookkeeping book_;
  std::function<void()> on_burst_;
  std::uint64_t late_ = 0;
  std::chrono::steady_clock::time_point late_said_at_{};
};

// How far behind a forwarding connection may fall before its messages are
// dropped instead of published: its SRT latency and a second more.
std::chrono::microseconds forward_age_limit(std::chrono::milliseconds latency);

}  // namespace vantorelle
