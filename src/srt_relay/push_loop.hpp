#pragma once
// The routed push loop: sends whatever loopback group the configuration
// routes to a slot or a return path down one connected SRT socket, one SRT
// message per datagram, and stands the slate in when the routed feed has
// been silent for 5 s.
//
// What it promises:
// - The datagrams themselves are forwarded by the datagram pump
//   (datagram_pump.hpp) on its own threads, as they arrive; the loop's task
//   takes the decisions. It looks at the route at least every 250 ms, and at
//   once when the configuration it watches changes while a feed flows, so a
//   routing change is followed within 250 ms even while the routed group is
//   silent. A new route gives its feed 5 s before the slate. The old group
//   is no longer read once the new one is.
// - A route whose receiver cannot be opened is tried again every turn and
//   leaves the current route (and its feed time) as it was, without a
//   receiver; when the route returns to the current one, that is opened
//   again.
// - The slate group is joined only while the slate stands in, and a slate
//   datagram is forwarded only while the routed feed is stale, so the first
//   routed datagram ends the slate.
// - Each datagram is sent as one SRT message stamped with the current time.
//   When the connection's send buffer is full, or the receiver's buffer
//   overflows because the relay cannot keep up, datagrams are dropped rather
//   than queued. A datagram the connection refuses (one longer than it can
//   send, which no publisher of this gateway sends, see fabric_publish.hpp)
//   is dropped too, and the connection goes on: only a send that finds the
//   connection ended (the peer has gone) ends the loop. The loop says what
//   it dropped through `send_trouble`. Routed datagrams are counted under the
//   key; slate datagrams are neither counted nor do they keep the routed
//   feed fresh. With a mirror, every datagram sent is also offered to the
//   mirror group, without waiting and ignoring failures.
// - It writes no log line, event or diagnostics entry itself; the connection
//   and its bookkeeping stay with the caller. It says when the slate is on
//   air: from the first slate datagram it forwards until the routed feed
//   delivers again, or until no slate datagram has come for a second (no
//   slate publisher runs), within one turn.
//
// It ends with success when the peer closes the connection while nothing is
// being forwarded (the loop watches the connection and discards anything the
// peer sends), or with the error of the send or receive that failed, or with
// the connection's end while a feed was being forwarded. Aborting the task
// that runs it throws operation_aborted out of it, with every receiver
// closed.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "config/shared_config.hpp"
#include "srt/socket.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/relay_context.hpp"
#include "srt_relay/telemetry/on_air.hpp"
#include "srt_relay/telemetry/traffic_stats.hpp"

namespace vantorelle {

// Where the routed feed comes from now: slot_feed_address or
// return_feed_address bound to the configuration handle and its key. Called
// once per turn on the loop's task; must not be empty.
using RouteLookup = std::function<std::optional<MulticastGroup>()>;

// A group that receives a copy of every datagram the loop sends.
struct PushMirror {
  // A socket from create_multicast_sender, owned by the caller and kept open
  // for the length of the loop.
  boost::asio::ip::udp::socket* sender = nullptr;
  MulticastGroup group;
  // Copies are offered only while this is set; none: always. Lets several
  // loops sending the same feed share one mirror, one of them at a time.
  std::shared_ptr<const std::atomic<bool>> active;
};

struct PushLoopOptions {
  // Counted here under traffic_key: once per routed datagram.
  TrafficStats traffic;
  std::string traffic_key;
  // The configuration the route comes from: a change of it is followed at
  // once while a feed flows. None: only every route_check.
  ConfigHandle config_changes;
  // Told on the loop's task, at most once a second for each kind, what was
  // dropped: datagrams the send buffer could not take, the fabric receiver
  // could not hold, or the connection refused. `line` says it in the same
  // words each time it happens again (for a log that repeats a line once a
  // minute at most); `detail` adds how many datagrams since the last time
  // (for the diagnostics).
  std::function<void(std::string line, std::string detail)> send_trouble;
  // Told on the loop's task when the slate goes on air (true: slate
  // datagrams are being sent in place of the routed feed) and when it goes
  // off again (false), also when the loop ends or is aborted while it is on.
  std::function<void(bool)> slate_on_air;
  std::optional<PushMirror> mirror;
  // true: with nothing routed, the slate is sent (at once when a route is
  // removed, 5 s after the start when none was routed). false: with nothing
  // routed, nothing is sent.
  bool slate_when_unrouted = false;
  // The longest the loop waits before it looks at the route again, and how
  // long a routed feed may stay silent before the slate stands in (the
  // relay context's timings; 250 ms and 5 s by default).
  std::chrono::milliseconds route_check = RelayTimings{}.route_check;
  std::chrono::milliseconds feed_stale_after = RelayTimings{}.feed_stale_after;
};

// A slate_on_air option that books the slate under `key` in `table`.
std::function<void(bool)> slate_on_air_of(OnAirTable table, std::string key);

// Runs until the connection ends (see above). `connection` must stay alive
// and belong to the calling task for the whole run.
boost::asio::awaitable<Expected<void, boost::system::error_code>> run_push_loop(SrtSocket& connection,
                                                                               RouteLookup route,
                                                                               PushLoopOptions options);

}  // namespace vantorelle
