/*
 * Pins the user-facing ConfigError texts and the 16-bit port arithmetic of Destination. The
 * expected values fit these rules: with no slot_base_port, slot n of index i gets 12000 + 10*i +
 * n, and with a base it gets base + n - 1, with both results taken mod 65536.
 */
#include "config/model.hpp"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

TEST(ConfigErrorTest, DisplayTexts) {
  struct Case {
    ConfigError error;
    const char* text;
  } cases[] = {
      {ConfigError::site_not_found(""), "site '' not found"},
      {ConfigError::destination_not_found("vmix-1:4"), "destination 'vmix-1:4' not found"},
      {ConfigError::station_not_found("vmix-9"), "station 'vmix-9' not found"},
      {ConfigError::duplicate_source("vmix-1"), "that source is already routed to another slot on station 'vmix-1'"},
      {ConfigError::routing_cycle("vmix-1", "vmix-3"),
       "routing station 'vmix-3''s output into station 'vmix-1' would create a routing loop"},
      {ConfigError::port_conflict(14000, "vmix-1"), "port 14000 conflicts with station 'vmix-1'"},
      {ConfigError::io("No such file or directory"), "io error: No such file or directory"},
  };
  // routing_cycle takes the receiving station first and the station whose output is routed second.
  // An empty id still prints as ''.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(DestinationTest, PortsWrapAtSixteenBits) {
  Destination d;
  d.index = 1;
  // 12000 + 10*1 + 1 = 12011.
  EXPECT_EQ(d.slot_port(1), 12011);
  EXPECT_EQ(d.slot_port(3), 12013);
  EXPECT_EQ(d.program_out_port(), 14000);
  // A set base replaces the index formula: 65535 + 1 - 1 = 65535, and the next two slots wrap to 0
  // and 1.
  d.slot_base_port = 65535;
  EXPECT_EQ(d.slot_port(1), 65535);
  EXPECT_EQ(d.slot_port(2), 0);
  EXPECT_EQ(d.slot_port(3), 1);
  // Clearing the base brings back the index-based formula.
  d.slot_base_port.reset();
  d.index = 6000;  // 12000 + 60000 + 1 = 72001, cut to 16 bits
  EXPECT_EQ(d.slot_port(1), 72001 % 65536);
}

}  // namespace
}  // namespace vantorelle
