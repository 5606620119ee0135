#include "srt_relay/multicast.hpp"

#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/ip/multicast.hpp>

namespace vantorelle {

namespace ip = boost::asio::ip;
using boost::system::error_code;

namespace {

const ip::address_v4 kLoopback = ip::address_v4::loopback();

// n is the index's lowest eight bits; the port is taken modulo 65536.
MulticastGroup group_of(unsigned char third_octet, std::uint32_t index, std::uint16_t base) {
  return MulticastGroup{ip::address_v4({239, 192, third_octet, static_cast<unsigned char>(index & 0xFF)}),
                        static_cast<std::uint16_t>(base + index)};
}

// Linux delivers to a socket every group that any socket of the host has
// joined unless told otherwise; a receiver wants its own group only.
struct MulticastAll {
  // Zero turns IP_MULTICAST_ALL off; the four members are what Asio's set_option needs from a
  // settable option.
  int value = 0;
  template <class P>
  int level(const P&) const { return IPPROTO_IP; }
  template <class P>
  int name(const P&) const { return IP_MULTICAST_ALL; }
  template <class P>
  const int* data(const P&) const { return &value; }
  template <class P>
  std::size_t size(const P&) const { return sizeof value; }
};

}  // namespace

MulticastGroup MulticastGroup::site(std::uint32_t index) { return group_of(100, index, 15000); }
MulticastGroup MulticastGroup::program_out(std::uint32_t index) { return group_of(101, index, 16000); }
MulticastGroup MulticastGroup::return_feed(std::uint32_t index) { return group_of(102, index, 17000); }
MulticastGroup MulticastGroup::slate() { return MulticastGroup{ip::address_v4({239, 192, 254, 1}), 19999}; }

std::string MulticastGroup::udp_url() const { return "udp://" + address.to_string() + ":" + std::to_string(port); }

Expected<ip::udp::socket, error_code> create_multicast_sender(const boost::asio::any_io_executor& ex) {
  ip::udp::socket s(ex);
  error_code ec;
  s.open(ip::udp::v4(), ec);
  if (!ec) s.non_blocking(true, ec);
  if (!ec) s.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (!ec) s.set_option(ip::multicast::outbound_interface(kLoopback), ec);
  if (!ec) s.set_option(ip::multicast::enable_loopback(true), ec);
  if (ec) return unexpected(ec);
  return s;
}

Expected<ip::udp::socket, error_code> bind_multicast_receiver(const boost::asio::any_io_executor& ex,
                                                              const MulticastGroup& group) {
  ip::udp::socket s(ex);
  error_code ec;
  s.open(ip::udp::v4(), ec);
  // Address reuse lets several receivers bind the same group port. Binding to the group address
  // rather than any keeps other datagrams sent to that port out.
  if (!ec) s.set_option(ip::udp::socket::reuse_address(true), ec);
  if (!ec) s.non_blocking(true, ec);
  if (!ec) s.bind(group.endpoint(), ec);
  if (!ec) s.set_option(MulticastAll{}, ec);
  if (!ec) s.set_option(ip::multicast::join_group(group.address, kLoopback), ec);
  if (ec) return unexpected(ec);
  return s;
}

Expected<std::size_t, error_code> receive_datagram_now(ip::udp::socket& receiver, std::span<std::byte> buffer) {
  error_code ec;
  // No wait: on a non-blocking socket an empty queue comes back as would_block in ec.
  const std::size_t n = receiver.receive(boost::asio::buffer(buffer.data(), buffer.size()), 0, ec);
  if (ec) return unexpected(ec);
  return n;
}

void give_receive_room(int fd) {
  constexpr int kReceiveBuffer = 2 * 1024 * 1024;
  const int on = 1;
  // SO_RCVBUFFORCE needs privilege; when it is refused, SO_RCVBUF sets as much as the system limit
  // allows.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

std::optional<std::uint32_t> kernel_drop_count(const msghdr& message) {
  // A copy because the CMSG macros take a non-const header; memcpy below because CMSG_DATA need
  // not be aligned for a uint32.
  msghdr m = message;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t count = 0;
      std::memcpy(&count, CMSG_DATA(c), sizeof count);
      return count;
    }
  }
  return std::nullopt;
}

DatagramsSent send_datagrams_now(int fd, const sockaddr* to, socklen_t to_length,
                                 std::span<const std::span<const std::byte>> datagrams) {
  // Up to 32 datagrams per sendmmsg, held in stack arrays, so 40 datagrams go out as 32 then 8.
  constexpr std::size_t kBatch = 32;
  std::array<iovec, kBatch> parts{};
  std::array<mmsghdr, kBatch> headers{};
  DatagramsSent sent;
  while (!datagrams.empty()) {
    const std::size_t n = std::min(datagrams.size(), kBatch);
    for (std::size_t i = 0; i < n; ++i) {
      parts[i] = iovec{const_cast<std::byte*>(datagrams[i].data()), datagrams[i].size()};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      headers[i].msg_hdr.msg_namelen = to_length;
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < n) {
      // A partial count r leaves done on the first unsent header, which the next call retries; r
      // <= 0 skips only that one datagram.
      const int r = ::sendmmsg(fd, headers.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
      if (r <= 0) {
        // Skip the datagram that failed and go on with the rest.
        ++done;
        continue;
      }
      for (std::size_t i = done; i < done + static_cast<std::size_t>(r); ++i) sent.bytes += headers[i].msg_len;
      sent.datagrams += static_cast<std::uint64_t>(r);
      done += static_cast<std::size_t>(r);
    }
    datagrams = datagrams.subspan(n);
  }
  return sent;
}

}  // namespace vantorelle
