/*
 * Checks the multicast addressing scheme for site, program-out, return-feed and slate groups. It
 * then sends through a real sender to loopback receivers and shows that each receiver gets only
 * its own group's datagrams and that the sender leaves through the loopback interface. The drain
 * helper reads one receiver until the end marker that is sent last to every group.
 */
#include "srt_relay/multicast.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/eventually.hpp"

namespace vantorelle {
namespace {

namespace ip = boost::asio::ip;

// Site groups use 239.192.100.(index mod 256) on port 15000 plus the index, kept to 16 bits. For
// example, site(60000) gives octet 96 and port 75000 minus 65536, which is 9464. Program-out uses
// octet 101 and base 16000, and return-feed uses octet 102 and base 17000.
TEST(MulticastGroupTest, GroupScheme) {
  struct Case {
    MulticastGroup group;
    const char* address;
    std::uint16_t port;
  } cases[] = {
      {MulticastGroup::site(3), "239.192.100.3", 15003},
      {MulticastGroup::return_feed(3), "239.192.102.3", 17003},
      {MulticastGroup::program_out(3), "239.192.101.3", 16003},
      {MulticastGroup::site(300), "239.192.100.44", 15300},
      {MulticastGroup::site(256), "239.192.100.0", 15256},
      {MulticastGroup::site(257), "239.192.100.1", 15257},
      {MulticastGroup::site(60000), "239.192.100.96", static_cast<std::uint16_t>(75000 % 65536)},
      {MulticastGroup::slate(), "239.192.254.1", 19999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.group.address.to_string(), c.address);
    EXPECT_EQ(c.group.port, c.port);
  }
  EXPECT_EQ(MulticastGroup::site(1).udp_url(), "udp://239.192.100.1:15001");
}

constexpr const char* kEnd = "end";

// What a receiver got before the end marker, which every group is sent last.
std::vector<std::string> drain(ip::udp::socket& s) {
  std::vector<std::string> got;
  std::array<char, kFabricDatagramMax> buf;
  const bool ended = testing::eventually([&] {
    for (;;) {
      boost::system::error_code ec;
      // Any receive error ends this attempt with false, so eventually tries again, and datagrams
      // already kept in got stay there across attempts.
      const std::size_t n = s.receive(boost::asio::buffer(buf), 0, ec);
      if (ec) return false;
      std::string datagram(buf.data(), n);
      if (datagram == kEnd) return true;
      got.push_back(std::move(datagram));
    }
  });
  EXPECT_TRUE(ended) << "the end marker never came";
  return got;
}

TEST(MulticastFabricTest, EveryReceiverOfAGroupGetsItsDatagramsAndNoOtherGroups) {
  boost::asio::io_context io;
  auto sender = create_multicast_sender(io.get_executor());
  ASSERT_TRUE(sender) << sender.error().message();
  // Index 1 and 257 share an address and differ only in port.
  const auto g1 = MulticastGroup::site(201);
  const auto g2 = MulticastGroup::site(457);
  auto a = bind_multicast_receiver(io.get_executor(), g1);
  auto b = bind_multicast_receiver(io.get_executor(), g1);
  auto c = bind_multicast_receiver(io.get_executor(), g2);
  // This group has the same last octet as g1 but octet 101, so it must see only the end marker.
  auto other = bind_multicast_receiver(io.get_executor(), MulticastGroup::program_out(201));
  ASSERT_TRUE(a && b && c && other);

  sender->send_to(boost::asio::buffer(std::string("one")), g1.endpoint());
  sender->send_to(boost::asio::buffer(std::string("two")), g2.endpoint());
  // The marker goes last to every group, so that each drain below stops.
  for (const auto& g : {g1, g2, MulticastGroup::program_out(201)}) {
    sender->send_to(boost::asio::buffer(std::string(kEnd)), g.endpoint());
  }
  // Both receivers bound to g1 get the datagram.
  EXPECT_EQ(drain(*a), std::vector<std::string>{"one"});
  EXPECT_EQ(drain(*b), std::vector<std::string>{"one"});
  EXPECT_EQ(drain(*c), std::vector<std::string>{"two"});
  EXPECT_TRUE(drain(*other).empty());

  // Nothing leaves through another interface: the kernel reports the
  // sender's outgoing multicast interface as the loopback.
  in_addr iface{};
  socklen_t len = sizeof iface;
  // The option returns the address in network byte order, hence ntohl.
  ASSERT_EQ(::getsockopt(sender->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &iface, &len), 0);
  EXPECT_EQ(ntohl(iface.s_addr), INADDR_LOOPBACK);
}

}  // namespace
}  // namespace vantorelle
