// What a station's outputs call and under which keys, from the station
// record alone.

#include "srt_relay/output.hpp"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

// Checks what a station record alone decides about its outputs: where each slot push goes, which
// SRT settings it carries, and its traffic key. It also covers the program-out and output keys and
// label, the program-out port and its override, and when a UDP station gets an output.
// remote_station builds the shared station at a fixed host.
Destination remote_station(std::uint32_t index) {
  Destination d;
  d.id = "vmix-" + std::to_string(index);
  d.name = "Studio " + std::to_string(index);
  d.index = index;
  d.host = boost::asio::ip::make_address_v4("10.1.2.3");
  return d;
}

TEST(StationOutputInputsTest, SlotPushesCallTheSlotPortsWithTheirKeysAsStreamIds) {
  auto plain = remote_station(2);
  // Only this station sets latency and passphrase, so the others show that defaults pass through
  // unchanged too.
  plain.srt_latency_ms = 300;
  plain.srt_passphrase = "station passphrase";
  auto based = remote_station(5);
  based.slot_base_port = 9000;
  auto wrapping = remote_station(7);
  // At 65535 the 16-bit port wraps, so slots 2 and 3 land on 0 and 1.
  wrapping.slot_base_port = 65535;
  struct Case {
    const Destination* station;
    std::uint16_t ports[3];
  } cases[] = {
      {&plain, {12021, 12022, 12023}},
      {&based, {9000, 9001, 9002}},
      {&wrapping, {65535, 0, 1}},
  };
  for (const auto& c : cases) {
    for (std::uint32_t slot = 1; slot <= 3; ++slot) {
      // Names station and slot in any failure, since the loop runs nine cases.
      SCOPED_TRACE(c.station->id + " slot " + std::to_string(slot));
      const auto in = slot_push_inputs(*c.station, slot, RelayContext{});
      EXPECT_EQ(in.remote, SrtEndpoint(c.station->host, c.ports[slot - 1]));
      EXPECT_EQ(in.slot, (DestinationId{c.station->id, slot}));
      EXPECT_EQ(in.srt_latency_ms, c.station->srt_latency_ms);
      EXPECT_EQ(in.srt_passphrase, c.station->srt_passphrase);
      EXPECT_EQ(slot_push_key(in.slot), "push_" + c.station->id + ":" + std::to_string(slot));
    }
  }
}

TEST(StationOutputInputsTest, KeysLabelsAndAddressTexts) {
  EXPECT_EQ(program_out_key("vmix-2"), "program_out_vmix-2");
  EXPECT_EQ(output_key("vmix-2"), "output_vmix-2");
  EXPECT_EQ(program_out_label("Main vMix"), "Program-out for Main vMix");
  auto d = remote_station(2);
  EXPECT_EQ(d.program_out_port(), 14000);
  // An override replaces the 14000 that index 2 gives.
  d.program_out_port_override = 9100;
  EXPECT_EQ(d.program_out_port(), 9100);
}

TEST(StationOutputInputsTest, AUdpStationWithoutADestinationPortGetsNoOutput) {
  auto d = remote_station(4);
  d.protocol = Protocol::UdpMpegTs;
  EXPECT_FALSE(udp_output_inputs(d, RelayContext{}).has_value());
  // Once a destination port is set, the output goes to the station's host on that port.
  d.dest_port = 6000;
  const auto in = udp_output_inputs(d, RelayContext{});
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->station_id, "vmix-4");
  EXPECT_EQ(in->destination, boost::asio::ip::udp::endpoint(d.host, 6000));
}

}  // namespace
}  // namespace vantorelle
