/*
 * Maps a routed feed to the loopback multicast group it is published on. resolve_feed_address
 * works on one MatrixState snapshot. The slot, return and station lookups each take the shared
 * configuration's read lock once and resolve inside it, so the route and its group come from the
 * same state. station_source_address reuses station_source_feed and keeps only the group.
 */
#include "srt_relay/routing.hpp"

#include <algorithm>
#include <string>

namespace vantorelle {

std::optional<MulticastGroup> resolve_feed_address(const MatrixState& config, const FeedSource& feed) {
  if (feed.is_source()) {
    const auto it = config.remote_sites.find(feed.id());
    if (it == config.remote_sites.end()) return std::nullopt;
    // A site's group comes from its index in remote_sites, looked up by id.
    return MulticastGroup::site(it->second.index);
  }
  if (feed.is_program_out()) {
    // Linear search: when ids repeat, the first station listed wins.
    const auto it = std::find_if(config.stations.begin(), config.stations.end(),
                                 [&](const Destination& d) { return d.id == feed.id(); });
    if (it == config.stations.end()) return std::nullopt;
    return MulticastGroup::program_out(it->index);
  }
  // Any other kind of feed has no group.
  return std::nullopt;
}

std::optional<MulticastGroup> slot_feed_address(const SharedConfig& config, const DestinationId& slot) {
  return config.read([&](const MatrixState& s) -> std::optional<MulticastGroup> {
    const auto it = s.routes.find(slot);
    if (it == s.routes.end()) return std::nullopt;
    // Resolved under the same read lock as the route lookup, so a configuration change cannot come
    // between them.
    return resolve_feed_address(s, it->second);
  });
}

std::optional<MulticastGroup> return_feed_address(const SharedConfig& config, std::string_view site_id) {
  return config.read([&](const MatrixState& s) -> std::optional<MulticastGroup> {
    const auto it = s.return_routes.find(std::string(site_id));
    if (it == s.return_routes.end()) return std::nullopt;
    return resolve_feed_address(s, it->second);
  });
}

std::optional<MulticastGroup> station_source_address(const SharedConfig& config, std::string_view station_id) {
  auto routed = station_source_feed(config, station_id);
  if (!routed) return std::nullopt;
  return routed->group;
}

std::optional<RoutedFeed> station_source_feed(const SharedConfig& config, std::string_view station_id) {
  return config.read([&](const MatrixState& s) -> std::optional<RoutedFeed> {
    const auto it = std::find_if(s.stations.begin(), s.stations.end(),
                                 [&](const Destination& d) { return d.id == station_id; });
    if (it == s.stations.end()) return std::nullopt;
    auto group = resolve_feed_address(s, it->source);
    // A station whose source names nothing gives none, never a feed without a group.
    if (!group) return std::nullopt;
    return RoutedFeed{it->source, *group};
  });
}

}  // namespace vantorelle
