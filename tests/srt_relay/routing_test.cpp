/*
 * Checks that the routing lookups turn the shared configuration into multicast groups: a slot, a
 * site's return feed and a station each resolve to the group of what they are routed to, or to
 * none.
 */
#include "srt_relay/routing.hpp"

#include <gtest/gtest.h>

#include "config/destinations.hpp"
#include "config/operations.hpp"

namespace vantorelle {
namespace {

TEST(RoutingLookupTest, LookupsFollowTheConfiguration) {
  SharedConfig config;
  // The setup's results are cast away, so a failed add or route shows up only in the lookups
  // below.
  config.write([](MatrixState& s) {
    (void)add_site(s, "North", Protocol::Srt, std::nullopt);
    (void)add_site(s, "South", Protocol::Srt, std::nullopt);
    (void)add_station(s, "Studio A", boost::asio::ip::make_address_v4("10.0.0.5"), Protocol::Srt, {}, {}, {}, {}, {});
    (void)add_station(s, "Encoder", boost::asio::ip::make_address_v4("10.0.0.6"), Protocol::UdpMpegTs, 9000, {}, {},
                      {}, {});
    (void)apply_route(s, {"vmix-1", 1}, FeedSource::source("site-2"));
    (void)set_return_route(s, "site-1", FeedSource::program_out("vmix-1"));
    (void)set_station_source(s, "vmix-2", FeedSource::source("site-1"));
  });

  // Slot 1 of vmix-1 was routed to site-2, so it gets that site's group.
  EXPECT_EQ(slot_feed_address(config, {"vmix-1", 1}), MulticastGroup::site(2));
  EXPECT_EQ(slot_feed_address(config, {"vmix-1", 2}), std::nullopt);  // None
  EXPECT_EQ(slot_feed_address(config, {"vmix-1", 9}), std::nullopt);  // no such slot
  // site-1's return route is vmix-1's program out.
  EXPECT_EQ(return_feed_address(config, "site-1"), MulticastGroup::program_out(1));
  EXPECT_EQ(return_feed_address(config, "site-2"), std::nullopt);
  EXPECT_EQ(return_feed_address(config, "site-9"), std::nullopt);
  EXPECT_EQ(station_source_address(config, "vmix-2"), MulticastGroup::site(1));
  EXPECT_EQ(station_source_address(config, "vmix-9"), std::nullopt);

  // A slot routed to a site that is later deleted counts as unrouted.
  config.write([](MatrixState& s) { s.remote_sites.erase("site-2"); });
  // The route still names site-2, but the lookup no longer finds that site.
  EXPECT_EQ(slot_feed_address(config, {"vmix-1", 1}), std::nullopt);
}

}  // namespace
}  // namespace vantorelle
