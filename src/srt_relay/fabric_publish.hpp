#pragma once
// Publishing what a peer sends onto its loopback group, for the SRT ingest,
// the program-out pull and the UDP ingest alike: cut into datagrams of whole
// MPEG-TS packets, at most 1316 bytes each (ts_recutter.hpp), so that every
// reader of the group, and every station and receiver it feeds, gets what
// common listeners take whatever message sizes the peer chose. The
// datagrams go out on the group for readers in other processes (FFmpeg's)
// and are handed to the relays of this process that watch the group, as its
// local publisher. A peer's RTP datagrams are handed on beside their packets
// as they came, to the watches that take them (a UDP station's output,
// SinkTakes::as_sent); they never go on the group.
//
// A forwarding SRT connection publishes from the SRT layer's own thread, a
// burst of messages at a time, counted there (FabricPublishSink, see
// SrtSocket::async_forward).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <netinet/in.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/lock_order.hpp"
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
  GroupPublisher(DatagramPump& pump, boost::asio::ip::udp::socket& sender, const MulticastGroup& group)
      VANTORELLE_EXCLUDES_DATAGRAM_PATH;

  // Whole packets a re-cut feed leaves over wait here for the peer's next
  // message, the end of a packet it cut short with them (ts_recutter.hpp).
  void publish(std::span<const std::span<const std::byte>> messages)
      VANTORELLE_EXCLUDES(lock_order::pump_receiver, lock_order::sending_socket);
  // The peer has gone: the whole packets that wait go out, the start of a
  // packet is dropped (nothing is to complete it). Not from a sink of the
  // pump.
  void flush() VANTORELLE_EXCLUDES(lock_order::pump_receiver, lock_order::sending_socket);
  // The peer has paused: whole packets that wait go out as they are (the
  // start of a packet waits on for the rest). Not from a sink of the pump.
  void send_waiting_packets() VANTORELLE_EXCLUDES(lock_order::pump_receiver, lock_order::sending_socket);
  bool packets_waiting() const noexcept { return cutter_.packets_waiting(); }
  // Pieces of packets dropped so far: a station takes only whole ones.
  std::uint64_t packets_cut_short() const noexcept { return cutter_.packets_cut_short(); }

 private:
  void send(const TsRecutter::Cut& cut) const
      VANTORELLE_EXCLUDES(lock_order::pump_receiver, lock_order::sending_socket);

  int fd_;
  sockaddr_in group_{};
  LocalPublisher local_;
  TsRecutter cutter_;
};

// Says in a feed's diagnostics, at most once a second, how many packets came
// cut short, by what was lost on the way or by the peer's end (GroupPublisher
// drops them), as "dropped {n} packets cut short: the rest never came".
class CutShortNotice {
 public:
  // `total`: the publisher's count so far. `at_end`: said whatever the time,
  // the feed has ended.
  void note(std::uint64_t total, const RelayBookkeeping& book, bool at_end = false);

 private:
  std::uint64_t said_ = 0;
  std::chrono::steady_clock::time_point said_at_{};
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

  void drained(std::span<const std::span<const std::byte>> messages) override
      VANTORELLE_REQUIRES(lock_order::forwarding_socket);
  void dropped_late(std::size_t count) override VANTORELLE_REQUIRES(lock_order::forwarding_socket);
  // Called by the task once the forward has ended: see GroupPublisher::flush.
  void finish() VANTORELLE_EXCLUDES(lock_order::pump_receiver, lock_order::sending_socket);
  // Called by the task while the forward is stopped: see
  // GroupPublisher::send_waiting_packets.
  void send_waiting_packets() VANTORELLE_EXCLUDES(lock_order::pump_receiver, lock_order::sending_socket);
  // Since when whole packets wait for the peer's next message, as of the
  // last burst; none when none do. From any thread.
  std::optional<std::chrono::steady_clock::time_point> packets_waiting_since() const noexcept;
  // `wake` is called, on the thread that publishes, when packets begin to
  // wait (not at every burst that leaves them waiting). Set while no
  // forward runs.
  void wake_when_packets_wait(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  void note_waiting();

  GroupPublisher publisher_;
  RelayBookkeeping book_;
  std::function<void()> on_burst_;
  std::uint64_t late_ = 0;
  std::chrono::steady_clock::time_point late_said_at_{};
  // The time of the last burst that left packets waiting, on the steady
  // clock, in nanoseconds; 0 when none wait. Written by the thread that
  // publishes (only while packets wait or just after), read by the task.
  std::atomic<std::int64_t> waiting_since_ns_{0};
  bool said_waiting_ = false;
  std::function<void()> wake_;
  CutShortNotice cut_short_;
};

// Runs `connection`'s forward into `sink` (SrtSocket::async_forward, with
// `age_limit`) until the connection ends, and completes with the forward's
// result. Whole packets that a re-cut feed leaves waiting go out once they
// have waited `hold` (the peer paused): the forward is stopped for that,
// on this task, and taken up again at once; what arrived meanwhile waits in
// the connection, in order. An abort ends it as it ends the forward.
boost::asio::awaitable<boost::system::error_code> forward_to_group(SrtSocket& connection,
                                                                  std::shared_ptr<FabricPublishSink> sink,
                                                                  std::chrono::microseconds age_limit,
                                                                  std::chrono::milliseconds hold)
    VANTORELLE_EXCLUDES_DATAGRAM_PATH;

// How far behind its delivery times a forwarding connection may fall before
// its messages are dropped instead of published: its SRT latency and
// `read_late_after` more (RelayTimings).
std::chrono::microseconds forward_age_limit(std::chrono::milliseconds latency, std::chrono::milliseconds read_late_after);

}  // namespace vantorelle
