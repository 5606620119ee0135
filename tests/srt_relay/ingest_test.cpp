/*
 * Checks three parts of the SRT ingest: how a site's index becomes its listening port, how one
 * site's connect, count and disconnect bookkeeping lands in the relay context's tracker, traffic,
 * diagnostics and event log, and how an address and port are printed together.
 */
#include "srt_relay/ingest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorelle {
namespace {

// The port is 5000 plus the index, kept to 16 bits: 60535 gives 65535, 60536 gives 65536 which
// wraps to 0, and 65537 gives 70537 which wraps to 5001.
TEST(IngestTest, PortIsFiveThousandPlusIndexIn16Bits) {
  EXPECT_EQ(ingest_port(1), 5001);
  EXPECT_EQ(ingest_port(3), 5003);
  EXPECT_EQ(ingest_port(60535), 65535);
  EXPECT_EQ(ingest_port(60536), 0);
  EXPECT_EQ(ingest_port(65537), 5001);
}

TEST(IngestTest, BookkeepingIsKeyedBySiteIdAndLabelledByName) {
  Source site;
  site.id = "site-4";
  site.name = "Harbour cam";
  site.index = 4;
  RelayContext context;
  const auto book = context.bookkeeping(site.id, ingest_label(site.name));
  EXPECT_EQ(book.key, "site-4");
  EXPECT_EQ(book.label, "Source Harbour cam");

  // The bookkeeping is used through a const copy, so connected, count and disconnected must write
  // into the context's shared telemetry rather than into the copy.
  book.connected();
  book.count(1316);
  book.count(188);
  EXPECT_TRUE(context.telemetry.tracker.is_connected("site-4"));
  auto traffic = context.telemetry.traffic.get("site-4");
  // 1316 plus 188 makes 1504 bytes over two packets.
  EXPECT_EQ(traffic.bytes_total, 1504u);
  EXPECT_EQ(traffic.packets_total, 2u);
  EXPECT_TRUE(traffic.connected_since.has_value());

  book.disconnected();
  EXPECT_FALSE(context.telemetry.tracker.is_connected("site-4"));
  traffic = context.telemetry.traffic.get("site-4");
  // Disconnecting keeps the byte total and clears only connected_since.
  EXPECT_EQ(traffic.bytes_total, 1504u);
  EXPECT_FALSE(traffic.connected_since.has_value());
  const auto diag = context.telemetry.diagnostics.get("site-4");
  // A single connect already counts 1, so reconnect_count counts connects, not only those after
  // the first.
  EXPECT_EQ(diag.reconnect_count, 1u);
  EXPECT_TRUE(diag.last_connected.has_value());
  EXPECT_TRUE(diag.last_disconnected.has_value());

  std::vector<std::string> messages;
  for (const auto& e : context.events.snapshot()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Source Harbour cam connected", "Source Harbour cam disconnected"}));
}

TEST(IngestTest, HostAndPortAreJoinedByAColon) {
  EXPECT_EQ(host_port_text(boost::asio::ip::make_address("0.0.0.0"), 5001), "0.0.0.0:5001");
  EXPECT_EQ(host_port_text(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.168.1.20"), 12011)),
            "192.168.1.20:12011");
}

}  // namespace
}  // namespace vantorelle
