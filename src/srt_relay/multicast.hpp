#pragma once
// The loopback multicast fabric: every feed inside the gateway is published
// as MPEG-TS datagrams on a group of its own on 127.0.0.1, and every relay
// that needs a feed joins the group the configuration names for it.

#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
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

}  // namespace vantorelle
