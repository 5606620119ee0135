#pragma once
// Publishing what a peer sends onto its loopback group, for the SRT ingest,
// the program-out pull and the UDP ingest alike: cut into datagrams of whole
// MPEG-TS packets, at most 1316 bytes each (ts_recutter.hpp), so that every
// reader of the group, and every station and receiver it feeds, gets what
// common listeners take whatever message sizes the peer chose. The
// datagrams go out on the group for readers in other processes (FFmpeg's)
// and are handed to the relays of this process that watch the group, as its
// local publisher.
//
// A forwarding SRT connection publishes from the SRT layer's own thread, a
// burst of messages at a time, counted there (FabricPublishSink, see
// SrtSocket::async_forward).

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
#include "srt_relay/ts_recutter.hpp"

namespace vantorelle {

// Opens the relay's fabric sender, trying again after the retry delay while
// it cannot be made; each failure is logged and recorded as
// "{who} failed to open its sender socket: {reason}".
boost::asio::awaitable<boost::asio::ip::udp::socket> open_fabric_sender(const RelayContext& context,
                                                                      const RelayBookkeeping& book,
                                                                      std::string_view who);

// Publishes one peer's messages on a group, in the order they came. Sends
// without waiting: a datagram the fabric cannot take now is dropped, the
// feed goes on. One thread at a time.
class GroupPublisher {
 public:
  // `sender`: a fabric sender socket (create_multicast_sender) that outlives
  // the publisher. `pump`: the one whose watches of the group take the
  // datagrams in-process. The only publisher of the group while it lives.
  GroupPublisher(DatagramPump& pump, boost::asio::ip::udp::socket& sender, const MulticastGroup& group);

  void publish(std::span<const std::span<const std::byte>> messages);
  // The peer has gone: what is held of a packet it cut short goes out as it
  // is. Not from a sink of the pump.
  void flush();

 private:
  void send(std::span<const std::span<const std::byte>> datagrams) const;

  int fd_;
  sockaddr_in group_{};
  LocalPublisher local_;
  TsRecutter cutter_;
};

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
  // Called by the task once the forward has ended: see GroupPublisher::flush.
  void finish() { publisher_.flush(); }

 private:
  GroupPublisher publisher_;
  RelayBookkeeping book_;
  std::function<void()> on_burst_;
  std::uint64_t late_ = 0;
  std::chrono::steady_clock::time_point late_said_at_{};
};

// How far behind a forwarding connection may fall before its messages are
// dropped instead of published: its SRT latency and a second more.
std::chrono::microseconds forward_age_limit(std::chrono::milliseconds latency);

}  // namespace vantorelle
