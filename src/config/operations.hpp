#pragma once
// The changes an operator makes to the configuration: sites, routes, return
// routes, presets, and the port rule that every station must obey. The
// station operations live in config/destinations.hpp.
//
// Every operation is all-or-nothing: it makes all of its checks, in a fixed
// order, before its first change, so a failed call leaves the state exactly as
// it was and the caller can report the error and carry on. The operations do
// no I/O and take no lock; callers hold the configuration's write lock.

#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "config/model.hpp"

namespace vantorelle {

// The lowest positive index that no site uses. Never fails: the search has
// no upper bound, and all 2^32 - 1 indices can never be in use at once.
std::uint32_t next_free_site_index(const MatrixState& state);

// Adds site "site-{n}" with the lowest free index n, status Offline and an
// unrouted return path, and returns a copy of it. The name is taken as given,
// empty or already used by another site. Never fails.
Expected<Source, ConfigError> add_site(MatrixState& state, std::string name, Protocol protocol,
                                       std::optional<std::string> ndi_source_name);

// Removes the site and everything that would otherwise point at a feed that
// no longer exists: its return route, every slot, return path and station
// input fed by it, and every preset with an action that routes it (presets
// that name it only in return actions stay). SiteNotFound when unknown.
Expected<void, ConfigError> remove_site(MatrixState& state, const std::string& site_id);

// Every slot route, return route and station input that carries `gone`
// carries nothing afterwards: what a removed site or station leaves behind.
void unroute_feed(MatrixState& state, const FeedSource& gone);

// Replaces the site's SRT latency and passphrase; an absent value clears the
// stored one. SiteNotFound when unknown.
Expected<void, ConfigError> set_site_srt_config(MatrixState& state, const std::string& site_id,
                                                std::optional<std::uint32_t> latency_ms,
                                                std::optional<std::string> passphrase);

// Checks that a feed names something that exists: a station's program output
// needs the station (StationNotFound), a site's feed the site (SiteNotFound);
// None always passes.
Expected<void, ConfigError> check_feed_exists(const MatrixState& state, const FeedSource& feed);

// Routes a feed into a station slot. Checked in this order: a site feed's site
// must exist (SiteNotFound); a program-out feed's station must exist
// (StationNotFound) and must not already receive the target's output,
// directly or through other stations' slots (RoutingCycle); the feed must not
// already sit in another slot of the target (DuplicateSourceOnStation); the
// slot key must exist (DestinationNotFound with "{station}:{slot}"). None
// skips the feed checks.
Expected<void, ConfigError> apply_route(MatrixState& state, const DestinationId& slot, const FeedSource& feed);

// Sets the feed a site gets back as its return feed. The site must exist
// (SiteNotFound), then the feed (see check_feed_exists). No loop or duplicate
// rule: a site may get its own feed back.
Expected<void, ConfigError> set_return_route(MatrixState& state, const std::string& site_id,
                                             const FeedSource& feed);

// Resets the whole routing to what the preset names: slots and return paths
// it does not mention become None; route keys are never added or removed.
// Checked first: the preset must exist (DestinationNotFound with its id);
// each action's site (SiteNotFound) and then its slot key
// (DestinationNotFound), action by action; then each return action's site
// (SiteNotFound).
Expected<void, ConfigError> apply_preset(MatrixState& state, const std::string& preset_id);

// DestinationNotFound (the preset id) when no such preset exists.
Expected<void, ConfigError> remove_preset(MatrixState& state, const std::string& preset_id);

// Checks a candidate station's four ports (slots 1 to 3 and program output)
// against each other and against every other station on the same host,
// whatever that station's protocol. The candidate is recognised by its id, so
// it may already be in the list. A clash within the candidate reports the
// smallest repeated port and the candidate's id; otherwise the first clash
// found walking the stations in list order, each in the order slot 1, slot 2,
// slot 3, program output, reports that port and the other station's id.
Expected<void, ConfigError> check_port_conflicts(const MatrixState& state, const Destination& candidate);

}  // namespace vantorelle
