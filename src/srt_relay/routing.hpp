#pragma once
// Which loopback group feeds a slot, a site's return path or a single-input
// station right now. Relays call these before every wait, so a routing
// change is followed within one turn without touching the publisher.

#include <optional>
#include <string_view>

#include "config/shared_config.hpp"
#include "srt_relay/multicast.hpp"

namespace vantorelle {

// The group of the feed: a site's ingest group or a station's program-output
// group; none for None or an id that names nothing.
std::optional<MulticastGroup> resolve_feed_address(const MatrixState& config, const FeedSource& feed);

// A feed and the group it is published on.
struct RoutedFeed {
  FeedSource feed;
  MulticastGroup group;
  bool operator==(const RoutedFeed&) const = default;
};

// Each takes the configuration's read lock for one lookup.
std::optional<MulticastGroup> slot_feed_address(const SharedConfig& config, const DestinationId& slot);
std::optional<MulticastGroup> return_feed_address(const SharedConfig& config, std::string_view site_id);
std::optional<MulticastGroup> station_source_address(const SharedConfig& config, std::string_view station_id);
// The same with the feed it comes from, for outputs that say what they carry.
std::optional<RoutedFeed> station_source_feed(const SharedConfig& config, std::string_view station_id);

}  // namespace vantorelle
