// Counts the heap allocations of a thread that publishes a peer's messages
// on a group, as an SRT ingest's reactor thread and a UDP ingest's task do:
// messages that need cutting into whole packets, and RTP datagrams, sent on
// the group and handed to the relays watching it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "srt_relay/datagram_pump.hpp"
#include "srt_relay/fabric_publish.hpp"
#include "srt_relay/multicast.hpp"
#include "support/allocation_counter.hpp"

namespace vantorelle {
namespace {

// Counts what a watch of the group takes, and whether all of it was whole
// packets of at most 1316 bytes (or, taking the feed as sent, RTP datagrams
// of 1328 bytes where the peer sent RTP); it allocates nothing itself.
class PacketCounter final : public DatagramSink {
 public:
  explicit PacketCounter(SinkTakes takes = SinkTakes::packets) : DatagramSink(takes) {}

  void received(std::span<const std::span<const std::byte>> datagrams) override {
    for (const auto& d : datagrams) {
      bytes += d.size();
      if (d.size() == 1328 && takes() == SinkTakes::as_sent) {
        rtp.fetch_add(1);
      } else if (!TsRecutter::whole_packets(d)) {
        others.fetch_add(1);
      }
    }
  }
  void overflowed(std::uint64_t) override {}
  void failed(boost::system::error_code) override {}

  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> rtp{0};
  std::atomic<int> others{0};
};

TEST(FabricPublishAllocationTest, PublishingChunksThatNeedCuttingAllocatesNothing) {
  boost::asio::io_context io;
  DatagramPump& pump = datagram_pump(io.get_executor());
  const auto group = MulticastGroup::site(249);
  auto sender = create_multicast_sender(io.get_executor());
  ASSERT_TRUE(sender);
  auto counter = std::make_shared<PacketCounter>();
  auto watch = watch_group(pump, group, counter, 0);
  ASSERT_TRUE(watch);
  auto as_sent = std::make_shared<PacketCounter>(SinkTakes::as_sent);
  auto as_sent_watch = watch_group(pump, group, as_sent, 0);
  ASSERT_TRUE(as_sent_watch);

  // A stream of packets in 1456-byte chunks, as srt-live-transmit sends it;
  // 728 packets are 94 chunks exactly, so that it can be sent over and over
  // as one stream.
  std::string stream;
  for (int p = 0; p < 728; ++p) {
    std::string packet(188, static_cast<char>(p % 64));
    packet[0] = '\x47';
    stream += packet;
  }
  std::vector<std::span<const std::byte>> chunks;
  for (std::size_t at = 0; at + 1456 <= stream.size(); at += 1456) {
    chunks.push_back(std::as_bytes(std::span(stream.data() + at, 1456)));
  }

  ASSERT_EQ(chunks.size() * 1456, stream.size());
  // The same packets in RTP datagrams, 104 of seven.
  std::vector<std::string> rtp;
  for (std::size_t at = 0; at < stream.size(); at += 1316) {
    std::string d("\x80\x21\x00\x00\x00\x00\x00\x00\x12\x34\x56\x78", 12);
    rtp.push_back(d + stream.substr(at, 1316));
  }
  std::vector<std::span<const std::byte>> rtp_datagrams;
  for (const auto& d : rtp) rtp_datagrams.push_back(std::as_bytes(std::span(d.data(), d.size())));
  {
    GroupPublisher publisher(pump, *sender, group);
    // In bursts, as a drain of an SRT socket hands them over; RTP one by
    // one, as a UDP ingest does.
    const auto send_stream = [&] {
      for (std::size_t at = 0; at < chunks.size(); at += 8) {
        publisher.publish(std::span(chunks).subspan(at, std::min<std::size_t>(8, chunks.size() - at)));
      }
      for (const auto& d : rtp_datagrams) publisher.publish(std::span(&d, 1));
    };
    send_stream();
    testing::reset_counted_allocations();
    testing::count_allocations_on_this_thread(true);
    for (int round = 0; round < 50; ++round) send_stream();
    testing::count_allocations_on_this_thread(false);
  }
  EXPECT_EQ(testing::counted_allocations(), 0);
  if (testing::counted_allocations() != 0) testing::print_first_counted_allocation();
  EXPECT_EQ(counter->bytes.load(), 51u * 2 * stream.size());
  EXPECT_EQ(counter->others.load(), 0);
  EXPECT_EQ(as_sent->rtp.load(), 51 * static_cast<int>(rtp.size()));
  EXPECT_EQ(as_sent->bytes.load(), 51u * (2 * stream.size() + 12 * rtp.size()));
}

}  // namespace
}  // namespace vantorelle
