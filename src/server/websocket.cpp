/*
 * Serves the live-state websocket. Refusals of the upgrade are checked first, then
 * accept_websocket answers the handshake and sets limits. A session then sends one first frame and
 * races a reader that discards client frames against a forwarder of broadcasts. Every send is
 * bounded by a timer, and the awaitable || operator cancels whichever side is still running when
 * the other ends.
 */
#include "server/websocket.hpp"

#include "common/as_tuple.hpp"
#include "common/ascii.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace vantorelle {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Only spaces and tabs are trimmed, the whitespace allowed around header list items.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool connection_has_upgrade(const HttpRequest& req) {
  // Repeated Connection headers sit next to each other, so iteration continues while the name
  // matches.
  for (auto it = req.find(http::field::connection); it != req.end() && it->name() == http::field::connection; ++it) {
    std::string_view value = it->value();
    for (;;) {
      const auto comma = value.find(',');
      // Each comma-separated token is compared without case, so "keep-alive, Upgrade" matches on
      // its second token.
      if (ascii_iequals(trim(value.substr(0, comma)), "upgrade")) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

asio::awaitable<void> read_until_closed(WebsocketStream& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    // Any error ends the loop, including the client's Close, end of stream or an over-long
    // message.
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    // Client data is ignored; clearing the buffer keeps each read from growing it.
    buffer.clear();
  }
}

// Sends one frame, or gives up when the client has not taken it in time;
// the stream is unusable after a give-up and the session ends.
asio::awaitable<bool> send_within(WebsocketStream& ws, const std::string& text, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The write races the timer, and whichever finishes first cancels the other.
  auto outcome = co_await (ws.async_write(asio::buffer(text), kTuple) || timer.async_wait(kTuple));
  // Index 0 means the write finished first. It counts as sent only if its error code is empty.
  co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

asio::awaitable<void> forward_broadcasts(WebsocketStream& ws, BroadcastSubscription& subscription,
                                         std::chrono::milliseconds send_limit) {
  for (;;) {
    BroadcastEvent event = co_await subscription.next();
    switch (event.kind) {
      // Lost messages are not resent, and the next call continues with what the hub still holds.
      case BroadcastEvent::Kind::Lagged:
        continue;
      case BroadcastEvent::Kind::Closed:
        co_return;
      case BroadcastEvent::Kind::Message: {
        // The event keeps the shared text alive until the frame is written.
        if (!co_await send_within(ws, *event.message, send_limit)) co_return;
        break;
      }
    }
  }
}

}  // namespace

std::optional<HttpResponse> websocket_upgrade_refusal(const HttpRequest& req, bool can_take_over) {
  if (!connection_has_upgrade(req)) {
    return plain_text_response(http::status::bad_request, "Connection header did not include 'upgrade'");
  }
  // A missing Upgrade header reads as empty and is refused here.
  if (!ascii_iequals(req[http::field::upgrade], "websocket")) {
    return plain_text_response(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  // Only the exact text "13" passes.
  if (req[http::field::sec_websocket_version] != "13") {
    return plain_text_response(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (req.find(http::field::sec_websocket_key) == req.end()) {
    return plain_text_response(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  // An HTTP/1.0 request has version 10 and is refused with 426.
  if (!can_take_over || req.version() < 11) {
    return plain_text_response(http::status::upgrade_required,
                               "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

asio::awaitable<bool> accept_websocket(WebsocketStream& ws, const HttpRequest& request) {
  ws.read_message_max(kWebsocketClientMessageMax);
  // Auto-fragmentation is off, so each message goes out as one frame.
  ws.auto_fragment(false);
  // The handshake and idle limits the websocket layer suggests for servers,
  // with pings, so a client that vanished without closing is noticed.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  // A failed handshake answers false and leaves the stream unusable.
  auto [ec] = co_await ws.async_accept(request, kTuple);
  co_return !ec;
}

asio::awaitable<void> websocket_session(WebsocketStream ws, LiveStateFeed feed) {
  using namespace asio::experimental::awaitable_operators;
  ws.text(true);
  {
    // Without first_text the first frame is empty, but it is still sent within the limit.
    const std::string first = feed.first_text ? feed.first_text() : std::string();
    if (!co_await send_within(ws, first, feed.send_limit)) co_return;
  }
  // Without subscribe the session ends right after the first frame.
  if (!feed.subscribe) co_return;
  BroadcastSubscription subscription = feed.subscribe();
  // Whichever side ends first cancels the other.
  co_await (read_until_closed(ws) || forward_broadcasts(ws, subscription, feed.send_limit));
}

WebsocketHandler live_state_websocket(LiveStateFeed feed) {
  // The feed is moved into the handler once and copied into each session, so every connection gets
  // its own copy.
  return [feed = std::move(feed)](WebsocketStream ws) -> asio::awaitable<void> {
    return websocket_session(std::move(ws), feed);
  };
}

}  // namespace vantorelle
