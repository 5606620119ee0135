#include "peplink/peer_match.hpp"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "peplink/config.hpp"

namespace vantorelle {

void identify_peplink_peer(const std::optional<PeplinkState>& state, const PeplinkLinks& links,
                           const EventLog* events, const IdentifiedPeer& peer) {
  if (!state) return;
  const auto config = PeplinkConfig::load_or_default(state->config_path());
  auto sn = device_for_ip(peer.address, config);
  links.set(peer.site_id, sn);
  if (!sn || events == nullptr) return;
  std::string name = *sn;
  for (const auto& device : state->snapshot().devices) {
    if (device.sn == *sn) {
      name = device.name;
      break;
    }
  }
  std::string event = peer.label;
  event += ": connected via Peplink device ";
  event += name;
  events->push(std::move(event));
}

PeerIdentified peplink_peer_identifier(std::optional<PeplinkState> state, PeplinkLinks links, EventLog events,
                                       std::shared_ptr<boost::asio::thread_pool> pool) {
  if (!state || !pool) return {};
  // The strand keeps the matches in the order of the peers; the pool
  // pointer keeps the pool alive for as long as the strand can use it.
  auto strand = boost::asio::make_strand(pool->get_executor());
  return [state = std::move(*state), links = std::move(links), events = std::move(events), pool = std::move(pool),
          strand](const IdentifiedPeer& peer) {
    boost::asio::post(strand, [state, links, events, peer, pool] {
      identify_peplink_peer(state, links, &events, peer);
    });
  };
}

}  // namespace vantorelle
