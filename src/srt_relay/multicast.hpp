#pragma once
// The loopback multicast fabric: every feed inside the gateway is published
// as MPEG-TS datagrams on a group of its own on 127.0.0.1, and every relay
// that needs a feed joins the group the configuration names for it.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/expected.hpp"

namespace vantorelle {

// Datagrams on the fabric are at most this long.
inline constexpr std::size_t kFabricDatagramMax = 2048;

struct MulticastGroup {
  boost::asio::ip::address_v4 address;
  std::uint16_t port = 0;

  static MulticastGroup site(std::uint32_t index);
  static MulticastGroup program_out(std::uint32_t index);
  static MulticastGroup return_feed(std::uint32_t index);
  static MulticastGroup slate();

  boost::asio::ip::udp::endpoint endpoint() const { return {address, port}; }
  // "udp://239.192.100.1:15001", for FFmpeg children.
  std::string udp_url() const;

  bool operator==(const MulticastGroup&) const = default;
};

// A socket that publishes to any group: bound to 0.0.0.0 with a port of the
// system's choice, outgoing interface 127.0.0.1, multicast loopback on.
Expected<boost::asio::ip::udp::socket, boost::system::error_code> create_multicast_sender(
    const boost::asio::any_io_executor& ex);

// A socket that reads one group: address reuse on, bound to the group's
// address and port, joined on 127.0.0.1.
Expected<boost::asio::ip::udp::socket, boost::system::error_code> bind_multicast_receiver(
    const boost::asio::any_io_executor& ex, const MulticastGroup& group);

// Reading a receiver while racing it against something else (a timer, another
// group) must not lose a datagram to the branch that loses the race. So a
// reader waits with async_datagram_ready, which takes nothing, and then reads
// with receive_datagram_now.

// A deferred wait (for a parallel group or co_await) that completes, with
// void(error_code, std::size_t), once a datagram is queued on `receiver`
// (at once when one is queued already), leaving it queued. A receive error
// of the socket completes it with that error, which the wait then takes.
inline auto async_datagram_ready(boost::asio::ip::udp::socket& receiver) {
  return receiver.async_receive(boost::asio::mutable_buffer(), boost::asio::ip::udp::socket::message_peek,
                                boost::asio::deferred);
}

// Takes one queued datagram into `buffer` without waiting: its length, or
// would_block when none is queued, or the socket's error. Needs a receiver
// in non-blocking mode (as bind_multicast_receiver makes them).
Expected<std::size_t, boost::system::error_code> receive_datagram_now(boost::asio::ip::udp::socket& receiver,
                                                                      std::span<std::byte> buffer);

// Gives a receiver that feeds pour into (a fabric receiver the datagram pump
// watches, the UDP ingest) a receive buffer of 2 MiB, about 1.5 s of a
// 10 Mbit/s feed, so that a reader held up for a moment loses nothing, while
// one that cannot keep up falls behind by a bounded amount and can say so:
// every read then carries how many datagrams the kernel has dropped on the
// socket so far for want of room (SO_RXQ_OVFL). Beyond the system's limit
// where the process may (as root), else as large as the limit allows.
void give_receive_room(int fd);

// The control space a read needs for that count.
inline constexpr std::size_t kDropCountControlSize = CMSG_SPACE(sizeof(std::uint32_t));

// The kernel's count of dropped datagrams that a read's control data carries
// (a running total that wraps at 2^32), or none: none dropped yet.
std::optional<std::uint32_t> kernel_drop_count(const msghdr& message);

// What send_datagrams_now got out.
struct DatagramsSent {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
};

// Sends each datagram to `to` from the socket `fd` with sendmmsg, without
// waiting: a datagram the socket cannot take now, or whose send fails, is
// skipped and the rest go on. Never blocks, allocates nothing: for threads
// that serve many relays.
DatagramsSent send_datagrams_now(int fd, const sockaddr* to, socklen_t to_length,
                                 std::span<const std::span<const std::byte>> datagrams);

}  // namespace vantorelle
