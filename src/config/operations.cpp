/*
 * Applies operator changes to a MatrixState passed by reference: adding and removing sites,
 * routing feeds into station slots, return routes, presets, and checking a station's ports. A call
 * that can fail makes its lookups first and returns a ConfigError before any change, then edits
 * the maps and the station list in place. Removing a site goes through unroute_feed, so no slot,
 * return path or station input keeps naming it. The unnamed helpers only read: whether a station
 * id exists, the four ports a station claims, and whether program output already flows from one
 * station to another along slot routes.
 */
#include "config/operations.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <utility>

namespace vantorelle {

namespace {

// Stations are a vector, not a map, so finding one by id is a linear scan.
bool has_station(const MatrixState& state, const std::string& station_id) {
  return std::any_of(state.stations.begin(), state.stations.end(),
                     [&](const Destination& d) { return d.id == station_id; });
}

// The order is slot 1, slot 2, slot 3, then program output; check_port_conflicts reports the first
// match in this order.
std::array<std::uint16_t, 4> ports_of(const Destination& d) {
  return {d.slot_port(1), d.slot_port(2), d.slot_port(3), d.program_out_port()};
}

// True when `source_station` already receives `target`'s program output in
// one of its slots, directly or through a chain of other stations' slots.
// Only slot routes are edges; station inputs and return routes are not. The
// visited set keeps the walk finite even if the stored routes hold a loop.
bool receives_output_of(const MatrixState& state, const std::string& target, const std::string& source_station) {
  // This is a breadth-first walk from target, following routes whose feed is x's program output.
  // Example: B:1 carries A's output and C:2 carries B's; receives_output_of(state, "A", "C")
  // visits A, then B, then C and returns true.
  std::deque<std::string> queue{target};
  std::set<std::string> visited{target};
  while (!queue.empty()) {
    std::string x = std::move(queue.front());
    queue.pop_front();
    if (x == source_station) return true;
    for (const auto& [key, feed] : state.routes) {
      // The insert both tests and marks, so each station is queued at most once.
      if (feed.is_program_out() && feed.id() == x && visited.insert(key.station_id).second) {
        queue.push_back(key.station_id);
      }
    }
  }
  return false;
}

}  // namespace

std::uint32_t next_free_site_index(const MatrixState& state) {
  // Example: indices {1, 2, 4} are in use, so n goes 1, 2, 3 and returns 3.
  std::set<std::uint32_t> used;
  for (const auto& [id, site] : state.remote_sites) used.insert(site.index);
  // 64 bits so the step past the largest 32-bit index cannot wrap to 0; the
  // set can never hold every 32-bit value, so the result always fits.
  std::uint64_t n = 1;
  while (used.count(static_cast<std::uint32_t>(n)) != 0) ++n;
  return static_cast<std::uint32_t>(n);
}

Expected<Source, ConfigError> add_site(MatrixState& state, std::string name, Protocol protocol,
                                       std::optional<std::string> ndi_source_name) {
  // Because the lowest free index is taken, a later site can get the id of one removed earlier,
  // such as "site-2".
  const std::uint32_t n = next_free_site_index(state);
  Source site;
  site.id = "site-" + std::to_string(n);
  site.name = std::move(name);
  site.index = n;
  site.status = LinkStatus::Offline;
  site.protocol = protocol;
  site.ndi_source_name = std::move(ndi_source_name);
  state.remote_sites[site.id] = site;
  // Every new site starts with a return_routes entry set to None.
  state.return_routes[site.id] = FeedSource::none();
  return site;
}

Expected<void, ConfigError> remove_site(MatrixState& state, const std::string& site_id) {
  // The erase also serves as the existence check: when it removes nothing, nothing else is
  // touched.
  if (state.remote_sites.erase(site_id) == 0) return unexpected(ConfigError::site_not_found(site_id));
  state.return_routes.erase(site_id);
  // Route keys stay in place; only their feeds become None.
  unroute_feed(state, FeedSource::source(site_id));
  // Only a preset's actions are searched. A preset that names the site just in return_actions is
  // kept, and apply_preset on it then fails with SiteNotFound.
  std::erase_if(state.presets, [&](const auto& entry) {
    const auto& actions = entry.second.actions;
    return std::any_of(actions.begin(), actions.end(), [&](const auto& a) { return a.first == site_id; });
  });
  return {};
}

// Whole FeedSources are compared, kind and id, so a site and a station with the same id text are
// not mixed up.
void unroute_feed(MatrixState& state, const FeedSource& gone) {
  for (auto& [key, feed] : state.routes) {
    if (feed == gone) feed = FeedSource::none();
  }
  for (auto& [site, feed] : state.return_routes) {
    if (feed == gone) feed = FeedSource::none();
  }
  for (auto& station : state.stations) {
    if (station.source == gone) station.source = FeedSource::none();
  }
}

Expected<void, ConfigError> set_site_srt_config(MatrixState& state, const std::string& site_id,
                                                std::optional<std::uint32_t> latency_ms,
                                                std::optional<std::string> passphrase) {
  auto it = state.remote_sites.find(site_id);
  if (it == state.remote_sites.end()) return unexpected(ConfigError::site_not_found(site_id));
  // The optionals are assigned as they come, so nullopt clears the stored value.
  it->second.srt_latency_ms = latency_ms;
  it->second.srt_passphrase = std::move(passphrase);
  return {};
}

// A None feed matches neither branch and passes.
Expected<void, ConfigError> check_feed_exists(const MatrixState& state, const FeedSource& feed) {
  if (feed.is_program_out() && !has_station(state, feed.id())) {
    return unexpected(ConfigError::station_not_found(feed.id()));
  }
  if (feed.is_source() && state.remote_sites.count(feed.id()) == 0) {
    return unexpected(ConfigError::site_not_found(feed.id()));
  }
  return {};
}

Expected<void, ConfigError> apply_route(MatrixState& state, const DestinationId& slot, const FeedSource& feed) {
  const std::string& target = slot.station_id;
  // The checks are written out here rather than through check_feed_exists, so that the cycle test
  // falls between them in the documented order.
  if (feed.is_source() && state.remote_sites.count(feed.id()) == 0) {
    return unexpected(ConfigError::site_not_found(feed.id()));
  }
  if (feed.is_program_out()) {
    const std::string& source_station = feed.id();
    if (!has_station(state, source_station)) return unexpected(ConfigError::station_not_found(source_station));
    // A station routed its own output counts as a cycle.
    if (source_station == target || receives_output_of(state, target, source_station)) {
      return unexpected(ConfigError::routing_cycle(target, source_station));
    }
  }
  // A None feed skips this, so many slots of one station can be empty at once. The slot being
  // written is excluded, so routing the same feed into it again succeeds.
  if (!feed.is_none()) {
    for (const auto& [key, routed] : state.routes) {
      if (key.station_id == target && key.slot != slot.slot && routed == feed) {
        return unexpected(ConfigError::duplicate_source(target));
      }
    }
  }
  // The slot key must already exist; apply_route never creates one. This check comes last, so a
  // bad feed aimed at a missing slot reports the feed's error.
  auto it = state.routes.find(slot);
  if (it == state.routes.end()) return unexpected(ConfigError::destination_not_found(destination_id_display(slot)));
  it->second = feed;
  return {};
}

Expected<void, ConfigError> set_return_route(MatrixState& state, const std::string& site_id,
                                             const FeedSource& feed) {
  if (state.remote_sites.count(site_id) == 0) return unexpected(ConfigError::site_not_found(site_id));
  if (auto ok = check_feed_exists(state, feed); !ok) return unexpected(std::move(ok).error());
  state.return_routes[site_id] = feed;
  return {};
}

Expected<void, ConfigError> apply_preset(MatrixState& state, const std::string& preset_id) {
  auto found = state.presets.find(preset_id);
  if (found == state.presets.end()) return unexpected(ConfigError::destination_not_found(preset_id));
  const Preset preset = found->second;

  // Every action is validated before the clearing below, so a failure leaves all routes as they
  // were.
  for (const auto& [site_id, slot] : preset.actions) {
    if (state.remote_sites.count(site_id) == 0) return unexpected(ConfigError::site_not_found(site_id));
    if (state.routes.count(slot) == 0) {
      return unexpected(ConfigError::destination_not_found(destination_id_display(slot)));
    }
  }
  for (const auto& [site_id, feed] : preset.return_actions) {
    if (state.remote_sites.count(site_id) == 0) return unexpected(ConfigError::site_not_found(site_id));
  }

  // Clearing everything and then writing the actions in order gives the same
  // result as clearing only the unnamed entries: every named key is written
  // afterwards, and the later of two actions on one key wins.
  for (auto& [key, feed] : state.routes) feed = FeedSource::none();
  // Each slot was checked to exist above, so operator[] adds no key here.
  for (const auto& [site_id, slot] : preset.actions) state.routes[slot] = FeedSource::source(site_id);
  for (auto& [site, feed] : state.return_routes) feed = FeedSource::none();
  for (const auto& [site_id, feed] : preset.return_actions) state.return_routes[site_id] = feed;
  return {};
}

Expected<void, ConfigError> remove_preset(MatrixState& state, const std::string& preset_id) {
  // A missing preset is reported with the DestinationNotFound kind and the preset's id.
  if (state.presets.erase(preset_id) == 0) return unexpected(ConfigError::destination_not_found(preset_id));
  return {};
}

Expected<void, ConfigError> check_port_conflicts(const MatrixState& state, const Destination& candidate) {
  // own keeps the ports_of order for the lookups below; the sorted copy only finds repeats.
  // Example: with slot_base_port 14000 and no override, the ports are 14000, 14001, 14002 and
  // 14000, which reports 14000.
  const auto own = ports_of(candidate);
  auto sorted = own;
  std::sort(sorted.begin(), sorted.end());
  // Sorted ascending, so the first equal pair holds the smallest repeated port.
  if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end()) {
    return unexpected(ConfigError::port_conflict(*dup, candidate.id));
  }
  for (const auto& other : state.stations) {
    // This skips the candidate's own stored entry and every station on a different host.
    if (other.id == candidate.id || other.host != candidate.host) continue;
    for (std::uint16_t port : ports_of(other)) {
      if (std::find(own.begin(), own.end(), port) != own.end()) {
        return unexpected(ConfigError::port_conflict(port, other.id));
      }
    }
  }
  return {};
}

}  // namespace vantorelle
