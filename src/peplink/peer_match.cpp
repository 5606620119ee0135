#include "peplink/peer_match.hpp"

#include <deque>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/thread_annotations.hpp"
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

namespace {

// The peers still to be matched, in arrival order, and whether a pool thread
// is working through them. A queue of our own rather than a strand on the
// pool: a strand's state belongs to the pool's services, and the last copy of
// this callback may go away with the runtime's tasks after the pool has.
struct PendingPeers {
  Mutex mutex;
  std::deque<IdentifiedPeer> peers VANTORELLE_GUARDED_BY(mutex);
  bool draining VANTORELLE_GUARDED_BY(mutex) = false;
};

}  // namespace

PeerIdentified peplink_peer_identifier(std::optional<PeplinkState> state, PeplinkLinks links, EventLog events,
                                       std::shared_ptr<boost::asio::thread_pool> pool) {
  if (!state || !pool) return {};
  auto pending = std::make_shared<PendingPeers>();
  auto drain = [state = std::move(*state), links = std::move(links), events = std::move(events), pending] {
    for (;;) {
      IdentifiedPeer peer;
      {
        LockGuard lock(pending->mutex);
        if (pending->peers.empty()) {
          pending->draining = false;
          return;
        }
        peer = std::move(pending->peers.front());
        pending->peers.pop_front();
      }
      identify_peplink_peer(state, links, &events, peer);
    }
  };
  return [pending, drain = std::move(drain), executor = pool->get_executor()](const IdentifiedPeer& peer) {
    {
      LockGuard lock(pending->mutex);
      pending->peers.push_back(peer);
      if (std::exchange(pending->draining, true)) return;
    }
    boost::asio::post(executor, drain);
  };
}

}  // namespace vantorelle
