#pragma once
// Which Peplink device a site's ingest peer sends through: the match behind
// the relays' peer-identified callback.

#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "config/event_log.hpp"
#include "peplink/links.hpp"
#include "peplink/state.hpp"
#include "srt_relay/relay_context.hpp"

namespace vantorelle {

// Links the site to the Peplink device whose configured subnet, and only
// that one, holds the peer, or forgets the site's link when none or several
// do. Without a Peplink state nothing changes. When a device is found and
// `events` is given, the event "{label}: connected via Peplink device
// {name}" is written, with the device's name from the latest poll (its sn
// when the poll does not list it). Reads peplink_config.json afresh (writing
// the default file when it is missing), so it blocks: call it on the
// blocking pool. A file that cannot be read counts as no subnets.
void identify_peplink_peer(const std::optional<PeplinkState>& state, const PeplinkLinks& links,
                           const EventLog* events, const IdentifiedPeer& peer);

// The callback the application gives its ingests: each new peer is matched
// on the blocking pool, one at a time in the order the peers came, so the
// ingest never waits for the file and a later peer's link is never
// overwritten by an earlier one's. Empty without a Peplink state: the links
// stay as they are and no event is written.
PeerIdentified peplink_peer_identifier(std::optional<PeplinkState> state, PeplinkLinks links, EventLog events,
                                       std::shared_ptr<boost::asio::thread_pool> pool);

}  // namespace vantorelle
