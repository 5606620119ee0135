#include "srt_relay/output.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <utility>

#include "common/lock_order.hpp"
#include "srt_relay/datagram_pump.hpp"
#include "srt_relay/fabric_publish.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/output_activity.hpp"
#include "srt_relay/push_loop.hpp"
#include "srt_relay/relay_waits.hpp"
#include "srt_relay/routing.hpp"
#include "srt_relay/telemetry/stats_forwarder.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

std::string failure_text(std::string_view what, const std::string& where, const error_code& ec) {
  std::string text(what);
  text += where;
  text += " failed: ";
  text += ec.message();
  return text;
}

// The UDP output's socket to the station: bound to 0.0.0.0 with a port of
// the system's choice, non-blocking (a send must never hold a runtime
// worker; a datagram that does not fit now is dropped).
Expected<udp::socket, error_code> open_output_socket(const asio::any_io_executor& executor) {
  udp::socket out(executor);
  error_code ec;
  out.open(udp::v4(), ec);
  if (!ec) out.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) out.non_blocking(true, ec);
  if (ec) return unexpected(ec);
  return out;
}

// The call loop of a relay that calls the station, until aborted. A call
// that fails is reported as "{what}{remote} failed: {reason}" and made again
// after the retry delay. A connection is booked, its SRT statistics are
// forwarded from `side` while `serve` runs on it, and however `serve` ends,
// the connection is closed, booked as gone, and the next call waits for the
// retry delay. `serve` may end the loop by throwing.
asio::awaitable<void> call_station(SrtEndpoint remote, SrtSettings settings, RelayBookkeeping book,
                                   RelayContext context, std::string_view what, SrtStatsSide side,
                                   std::function<asio::awaitable<void>(SrtSocket&)> serve) {
  const auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  const std::string remote_text = host_port_text(remote);
  for (;;) {
    auto [call_ec, connection] =
        co_await async_srt_connect(executor, remote, settings, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(cancel);
    if (call_ec) {
      book.report_failure(failure_text(what, remote_text, call_ec));
      co_await pause(context.timings.retry_delay);
      continue;
    }

    book.connected();
    {
      StatsForwarderTask forwarder(executor, connection, book.key, context.telemetry.srt_stats, side);
      co_await serve(connection);
      forwarder.abort();
    }
    connection.close();
    book.disconnected();
    connection = SrtSocket();
    co_await pause(context.timings.retry_delay);
  }
}

// The UDP output's sink: sends each datagram the pump reads from the
// station's source group on to the station from the output's socket,
// without waiting (a datagram the socket cannot take now is dropped, as any
// failed send), and counts what went out. It takes the feed as the site
// sent it: a site's RTP reaches the station as RTP, as a receiver set for
// RTP expects. A receive failure is only noted: the output's task acts on it
// at its next turn.
class UdpOutputSink final : public DatagramSink {
 public:
  UdpOutputSink(udp::socket& out, const udp::endpoint& destination, OutputActivity& activity, ReceiveFault fault)
      : DatagramSink(SinkTakes::as_sent),
        fd_(out.native_handle()),
        destination_(destination),
        activity_(activity),
        fault_(std::move(fault)) {}

  void received(std::span<const std::span<const std::byte>> datagrams) override
      VANTORELLE_REQUIRES(lock_order::pump_receiver) {
    if (failed_.load(std::memory_order_relaxed)) return;
    if (fault_) {
      if (const error_code injected = fault_()) {
        failed(injected);
        return;
      }
    }
    const DatagramsSent sent =
        send_datagrams_now(fd_, destination_.data(), static_cast<socklen_t>(destination_.size()), datagrams);
    if (sent.datagrams != 0) activity_.sent(sent.bytes, sent.datagrams, OutputActivity::Clock::now());
  }

  // The station gets what the source group delivered; the output has no
  // report of its own for what the kernel dropped before it.
  void overflowed(std::uint64_t /*count*/) override VANTORELLE_REQUIRES(lock_order::pump_receiver) {}

  void failed(error_code error) override VANTORELLE_REQUIRES(lock_order::pump_receiver) {
    if (failed_.load(std::memory_order_relaxed)) return;
    // Written once, before the flag that publishes it.
    failure_ = error;
    failed_.store(true, std::memory_order_release);
  }

  // The receive failure, once there was one (called from the task).
  std::optional<error_code> failure() const {
    if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
    return failure_;
  }

 private:
  int fd_;
  udp::endpoint destination_;
  OutputActivity& activity_;
  ReceiveFault fault_;
  std::atomic<bool> failed_{false};
  error_code failure_;
};

}  // namespace

std::string slot_push_key(const DestinationId& slot) {
  std::string key(kSlotPushKeyPrefix);
  key += destination_id_display(slot);
  return key;
}

std::string program_out_key(std::string_view station_id) {
  std::string key(kProgramOutKeyPrefix);
  key += station_id;
  return key;
}

std::string output_key(std::string_view station_id) {
  std::string key(kOutputKeyPrefix);
  key += station_id;
  return key;
}

std::vector<std::string> srt_station_relay_keys(std::string_view station_id) {
  const std::string station(station_id);
  return {slot_push_key({station, 1}), slot_push_key({station, 2}), slot_push_key({station, 3}),
          program_out_key(station_id)};
}

std::vector<std::string> station_relay_keys(std::string_view station_id) {
  std::vector<std::string> keys = srt_station_relay_keys(station_id);
  keys.push_back(output_key(station_id));
  return keys;
}

std::string program_out_label(std::string_view station_name) {
  std::string label = "Program-out for ";
  label += station_name;
  return label;
}

SlotPushInputs slot_push_inputs(const Destination& station, std::uint32_t slot, RelayContext context) {
  SlotPushInputs inputs;
  inputs.slot = DestinationId{station.id, slot};
  inputs.remote = SrtEndpoint(station.host, station.slot_port(slot));
  inputs.srt_latency_ms = station.srt_latency_ms;
  inputs.srt_passphrase = station.srt_passphrase;
  inputs.context = std::move(context);
  return inputs;
}

std::optional<UdpOutputInputs> udp_output_inputs(const Destination& station, RelayContext context) {
  if (!station.dest_port) return std::nullopt;
  UdpOutputInputs inputs;
  inputs.station_id = station.id;
  inputs.destination = udp::endpoint(station.host, *station.dest_port);
  inputs.context = std::move(context);
  return inputs;
}

asio::awaitable<void> slot_push_task(SlotPushInputs inputs) {
  const RelayContext& context = inputs.context;
  const RelayBookkeeping book = context.bookkeeping(slot_push_key(inputs.slot), std::nullopt);
  SrtSettings settings;
  settings.latency_ms = inputs.srt_latency_ms;
  settings.passphrase = inputs.srt_passphrase;
  settings.stream_id = book.key;
  settings.direction = SrtDirection::Send;
  // Said in the log as a push to this station's slot.
  const std::string said_as = "push to " + host_port_text(inputs.remote) + ": ";
  auto serve = [&](SrtSocket& connection) -> asio::awaitable<void> {
    RouteLookup route = [config = context.config, slot = inputs.slot] { return slot_feed_address(*config, slot); };
    PushLoopOptions options;
    options.traffic = context.telemetry.traffic;
    options.traffic_key = book.key;
    options.slate_when_unrouted = false;
    options.route_check = context.timings.route_check;
    options.feed_stale_after = context.timings.feed_stale_after;
    options.config_changes = context.config;
    options.send_trouble = [book, said_as](std::string line, std::string detail) {
      book.report_failure(said_as + line, std::move(detail));
    };
    options.slate_on_air = slate_on_air_of(context.telemetry.on_air, book.key);
    // How the loop ended makes no difference: the station is called again.
    const auto ended = co_await run_push_loop(connection, std::move(route), std::move(options));
    (void)ended;
  };
  co_await call_station(inputs.remote, std::move(settings), book, context, "push call to ", SrtStatsSide::sending,
                        serve);
}

asio::awaitable<void> program_out_pull(ProgramOutInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  const RelayContext& context = inputs.context;
  const Destination& station = inputs.station;
  const RelayBookkeeping book = context.bookkeeping(program_out_key(station.id), program_out_label(station.name));
  udp::socket sender = co_await open_fabric_sender(context, book, "program-out pull");
  const MulticastGroup group = MulticastGroup::program_out(station.index);
  SrtSettings settings;
  settings.latency_ms = station.srt_latency_ms;
  settings.passphrase = station.srt_passphrase;
  const auto age_limit = forward_age_limit(
      std::chrono::milliseconds(station.srt_latency_ms.value_or(kSrtDefaultLatencyMs)), context.timings.read_late_after);
  auto serve = [&](SrtSocket& connection) -> asio::awaitable<void> {
    // Published from the SRT layer's thread until the connection ends.
    auto sink = std::make_shared<FabricPublishSink>(datagram_pump(executor), sender, group, book);
    const error_code ended = co_await forward_to_group(connection, sink, age_limit, context.timings.recut_hold);
    (void)ended;
    // A pull stopped while it forwards ends here, not booked as gone.
    throw_if_aborted(cancel);
    sink->finish();
  };
  co_await call_station(SrtEndpoint(station.host, station.program_out_port()), std::move(settings), book, context,
                        "program-out call to ", SrtStatsSide::receiving, serve);
}

asio::awaitable<void> udp_output_task(UdpOutputInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  const RelayContext& context = inputs.context;
  // Failures, and what goes out, are recorded under the output's key.
  const RelayBookkeeping book = context.bookkeeping(output_key(inputs.station_id), std::nullopt, false);
  OutputActivity activity(book, context.timings.udp_silence);
  CarriedFeed carried(context.telemetry.on_air, book.key);

  std::optional<udp::socket> out;
  for (;;) {
    auto opened = open_output_socket(executor);
    if (opened) {
      out.emplace(std::move(*opened));
      break;
    }
    std::string text = "UDP output for ";
    text += inputs.station_id;
    text += " failed to open its socket: ";
    text += opened.error().message();
    book.report_failure(std::move(text));
    co_await pause(context.timings.retry_delay);
  }

  DatagramPump& pump = datagram_pump(executor);
  const unsigned lane = next_pump_lane();
  std::optional<MulticastGroup> current_route;
  // Declared after the socket and the activity it uses: gone before them.
  std::shared_ptr<UdpOutputSink> sink;
  DatagramWatch watch;

  for (;;) {
    activity.check(OutputActivity::Clock::now());
    if (const auto failure = sink ? sink->failure() : std::nullopt) {
      // The group's receiver failed: said, dropped, and opened afresh after
      // the retry delay.
      std::string text = "UDP output for ";
      text += inputs.station_id;
      text += " failed to receive from its source: ";
      text += failure->message();
      book.report_failure(std::move(text));
      watch.reset();
      sink.reset();
      current_route.reset();
      carried.set(FeedSource::none());
      co_await pause(context.timings.retry_delay);
      continue;
    }

    const auto routed = station_source_feed(*context.config, inputs.station_id);
    const auto route = routed ? std::optional<MulticastGroup>(routed->group) : std::nullopt;
    // As in the push loop: no watch on a route means it is opened again,
    // also when a failed change left the route as it was.
    if (route != current_route || (route && !watch)) {
      // The old group stops before the new one starts, so the station never
      // gets the two interleaved.
      watch.reset();
      sink.reset();
      if (route) {
        auto next = std::make_shared<UdpOutputSink>(*out, inputs.destination, activity, context.udp_receive_fault);
        if (auto opened = watch_group(pump, *route, next, lane)) {
          watch = std::move(*opened);
          sink = std::move(next);
        }
      }
      if (watch || !route) current_route = route;
      carried.set(watch && routed ? routed->feed : FeedSource::none());
    }
    co_await pause(context.timings.route_check);
  }
}

}  // namespace vantorelle
