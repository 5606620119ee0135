#include "srt_relay/push_loop.hpp"

#include "srt_relay/relay_waits.hpp"
#include "srt_relay/wait_ticker.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <random>
#include <span>
#include <utility>

namespace vantorelle {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// One datagram if one is queued: sets `length` and returns success, else
// would_block or the receiver's error.
error_code take(udp::socket& socket, std::span<std::byte> buffer, std::size_t& length) {
  auto r = receive_datagram_now(socket, buffer);
  if (!r) return r.error();
  length = *r;
  return {};
}

bool ready_or_failed(const error_code& ec) { return ec != asio::error::would_block; }

// A readiness wait that ended with something other than readiness or its
// own cancellation: the error of that receiver.
bool wait_failed(const error_code& ec) { return ec && ec != asio::error::operation_aborted; }

enum class Taken { none, routed, slate };

}  // namespace

asio::awaitable<Expected<void, error_code>> run_push_loop(SrtSocket& connection, RouteLookup route,
                                                          PushLoopOptions options) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;

  const auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;

  asio::steady_timer timer(executor);
  WaitTicker ticker(executor, options.route_check);
  std::optional<MulticastGroup> current_route;
  std::optional<udp::socket> routed;
  std::optional<udp::socket> slate;
  auto last_feed = Clock::now();
  std::array<std::byte, kFabricDatagramMax> routed_buffer{};
  std::array<std::byte, kFabricDatagramMax> slate_buffer{};
  std::minstd_rand random(std::random_device{}());
  const std::optional<udp::endpoint> mirror_to =
      options.mirror ? std::optional<udp::endpoint>(options.mirror->group.endpoint()) : std::nullopt;

  for (;;) {
    const std::optional<MulticastGroup> now_routed = route();

    // A route whose receiver could not be opened left no receiver behind it:
    // should the route go back to the current one before a receiver opened,
    // the current route must still be opened again, or its feed would never
    // be read.
    if (now_routed != current_route || (now_routed && !routed)) {
      std::optional<udp::socket> opened;
      if (now_routed) {
        if (auto s = bind_multicast_receiver(executor, *now_routed)) opened.emplace(std::move(*s));
      }
      routed.reset();
      routed = std::move(opened);
      if (routed || !now_routed) {
        current_route = now_routed;
        last_feed = Clock::now();
        if (!now_routed && options.slate_when_unrouted) last_feed -= options.feed_stale_after;
      }
    }

    const bool stale = Clock::now() - last_feed >= options.feed_stale_after;
    const bool slate_in_use = stale && (now_routed.has_value() || options.slate_when_unrouted);
    if (slate_in_use && !slate) {
      if (auto s = bind_multicast_receiver(executor, MulticastGroup::slate())) slate.emplace(std::move(*s));
    }

    const bool read_routed = routed.has_value();
    const bool read_slate = slate_in_use && slate.has_value();

    if (!read_routed && !read_slate) {
      // Idle: watch the peer, so that a station closing an unrouted push
      // ends the connection, and drop whatever it sends.
      auto received = connection.try_receive(routed_buffer);
      if (!received && received.error() == asio::error::would_block) {
        timer.expires_after(options.route_check);
        auto group = make_parallel_group(connection.async_wait(SrtWait::readable, asio::deferred),
                                         timer.async_wait(asio::deferred));
        auto [order, wait_ec, timer_ec] = co_await std::move(group).async_wait(wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timer_ec;
        throw_if_aborted(cancel);
        if (wait_failed(wait_ec)) co_return unexpected(wait_ec);
        received = connection.try_receive(routed_buffer);
      }
      if (!received && received.error() != asio::error::would_block) {
        if (srt_connection_ended(received.error())) co_return Expected<void, error_code>{};
        co_return unexpected(received.error());
      }
      continue;
    }

    // Take a queued datagram without waiting when there is one; in the
    // routed-and-slate form the order of the two tries is drawn, so that of
    // two ready groups either may be taken.
    Taken got = Taken::none;
    std::size_t length = 0;
    error_code routed_ec = asio::error::would_block;
    error_code slate_ec = asio::error::would_block;
    auto try_take = [&] {
      const bool slate_first = read_routed && read_slate && (random() & 1u) != 0;
      for (int attempt = 0; attempt < 2 && got == Taken::none; ++attempt) {
        const bool use_slate = (attempt == 0) == slate_first;
        if (use_slate && read_slate) {
          slate_ec = take(*slate, slate_buffer, length);
          if (!slate_ec) got = Taken::slate;
        } else if (!use_slate && read_routed) {
          routed_ec = take(*routed, routed_buffer, length);
          if (!routed_ec) got = Taken::routed;
        }
      }
    };
    try_take();

    if (got == Taken::none && !ready_or_failed(routed_ec) && !ready_or_failed(slate_ec)) {
      // The ticker ends this wait within one turn interval when nothing comes.
      error_code routed_wait;
      error_code slate_wait;
      if (read_routed && read_slate) {
        const auto waiting = ticker.waiting_on(*routed, &*slate);
        auto group = make_parallel_group(async_datagram_ready(*routed), async_datagram_ready(*slate));
        auto [order, r_ec, r_n, s_ec, s_n] = co_await std::move(group).async_wait(wait_for_one(), asio::use_awaitable);
        (void)order, (void)r_n, (void)s_n;
        routed_wait = r_ec;
        slate_wait = s_ec;
      } else {
        udp::socket& receiver = read_routed ? *routed : *slate;
        const auto waiting = ticker.waiting_on(receiver);
        auto [ready_ec, ready_n] = co_await receiver.async_receive(
            asio::mutable_buffer(), udp::socket::message_peek, asio::as_tuple(asio::use_awaitable));
        (void)ready_n;
        (read_routed ? routed_wait : slate_wait) = ready_ec;
      }
      throw_if_aborted(cancel);
      // A failed peek has taken the socket's error with it; it is this
      // receiver's receive error.
      if (wait_failed(routed_wait)) co_return unexpected(routed_wait);
      if (wait_failed(slate_wait) && !read_routed) co_return unexpected(slate_wait);
      routed_ec = slate_ec = asio::error::would_block;
      try_take();
    }

    if (got == Taken::none) {
      if (ready_or_failed(routed_ec)) co_return unexpected(routed_ec);
      // A slate receive error ends the loop only while the slate is the one
      // group being read.
      if (ready_or_failed(slate_ec) && !read_routed) co_return unexpected(slate_ec);
      continue;
    }

    // An empty datagram carries nothing and cannot be an SRT message.
    if (length == 0) continue;

    const std::span<const std::byte> message(got == Taken::routed ? routed_buffer.data() : slate_buffer.data(),
                                             length);
    for (;;) {
      const error_code sent = connection.try_send(message);
      if (!sent) break;
      if (sent != asio::error::would_block) co_return unexpected(sent);
      auto [wait_ec] = co_await connection.async_wait(SrtWait::writable, asio::as_tuple(asio::use_awaitable));
      throw_if_aborted(cancel);
      if (wait_ec) co_return unexpected(wait_ec);
    }

    if (got == Taken::routed) options.traffic.add(options.traffic_key, length);
    if (mirror_to) {
      error_code ignored;
      options.mirror->sender->send_to(asio::buffer(message.data(), message.size()), *mirror_to, 0, ignored);
    }
    if (got == Taken::routed) last_feed = Clock::now();
  }
}

}  // namespace vantorelle
