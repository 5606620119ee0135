#pragma once
// The live-state websocket: the opening handshake's checks and answer, and
// the session that sends the stored configuration first and then every
// broadcast state, while reading (and ignoring) whatever the client sends
// until it closes.

#include <cstddef>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/broadcast_hub.hpp"
#include "server/http_message.hpp"
#include "server/router.hpp"

namespace vantorelle {

// The largest message a client may send; a bigger one ends its connection.
// Clients have nothing to say, so this only bounds what garbage can cost.
inline constexpr std::size_t kWebsocketClientMessageMax = 64 * 1024;

// The upgrade checks, in this order, each a plain-text refusal:
//  400 "Connection header did not include 'upgrade'"
//  400 "`Upgrade` header did not include 'websocket'"
//  400 "`Sec-WebSocket-Version` header did not include '13'"
//  400 "`Sec-WebSocket-Key` header missing"
//  426 "WebSocket request couldn't be upgraded since no upgrade state was
//      present" when the connection cannot be taken over: no live connection
//      behind the request, or an HTTP/1.0 request.
// nullopt when the upgrade may go ahead.
std::optional<HttpResponse> websocket_upgrade_refusal(const HttpRequest& request, bool can_take_over = true);

// Answers the opening handshake for `request` (101, no subprotocol, no Origin
// check) and sets the stream's limits. False when the handshake failed; the
// connection is then unusable.
boost::asio::awaitable<bool> accept_websocket(WebsocketStream& ws, const HttpRequest& request);

// What one live-state connection sends.
struct LiveStateFeed {
  // The first frame's text (the configuration as stored); may be empty.
  std::function<std::string()> first_text;
  // Called once the first frame is sent: the connection forwards every
  // message of this subscription.
  std::function<BroadcastSubscription()> subscribe;
  // A client that has not taken a frame within this time is disconnected
  // (the dashboard reconnects by itself), so a stalled reader holds neither
  // memory nor a connection for long.
  std::chrono::milliseconds send_limit{10'000};
};

// Serves one connection until it ends: sends first_text() as a Text frame,
// subscribes, then forwards each broadcast as a Text frame. A lag skips the
// lost messages and goes on with the oldest still held; a closed channel, a
// failed send, the client's Close, the end of its stream or a read error end
// the connection. Client Text, Binary, Ping and Pong frames are ignored (the
// websocket layer answers pings). Reading and sending run side by side, so a
// client's Close is seen even while a send to it is stuck, and a client that
// stops reading holds up nobody: the hub drops its oldest messages instead,
// and the connection ends once a frame has waited longer than send_limit.
// The websocket layer pings an idle client and closes it when it stops
// answering.
// Sends no Close frame and no pings of its own; no idle time-out.
boost::asio::awaitable<void> websocket_session(WebsocketStream ws, LiveStateFeed feed);

// A router websocket handler that runs websocket_session with `feed`.
WebsocketHandler live_state_websocket(LiveStateFeed feed);

}  // namespace vantorelle
