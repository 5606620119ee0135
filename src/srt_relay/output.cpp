#include "srt_relay/output.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <utility>

#include "common/task.hpp"
#include "common/log.hpp"
#include "srt_relay/telemetry/stats_forwarder.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/push_loop.hpp"
#include "srt_relay/routing.hpp"
#include "srt_relay/wait_ticker.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

[[noreturn]] void throw_abort() { throw boost::system::system_error(asio::error::operation_aborted); }

void throw_if_aborted(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) throw_abort();
}

asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::steady_clock::duration length) {
  timer.expires_after(length);
  co_await timer.async_wait(asio::use_awaitable);
}

// The statistics forwarder of one connection. It is stopped when the
// connection ends, and also when the relay is aborted, so that an abort
// leaves nothing of the relay running.
class ForwarderTask {
 public:
  ForwarderTask(const asio::any_io_executor& executor, const SrtSocket& connection, const std::string& key,
                const SrtSocketStats& table, SrtStatsSide side) {
    auto body = srt_stats_forwarder(connection.stats_source(), key, table, side);
    std::string name = key;
    name += " statistics";
    handle_ = spawn_task(executor, std::move(name), std::move(body));
  }
  ForwarderTask(const ForwarderTask&) = delete;
  ForwarderTask& operator=(const ForwarderTask&) = delete;
  ~ForwarderTask() { handle_.abort(); }

  void abort() const { handle_.abort(); }

 private:
  TaskHandle handle_;
};

// Logs a failed call and records it as the key's last error.
void record_call_failure(EndpointDiagnostics& diagnostics, const std::string& key, std::string text) {
  append_log(text);
  diagnostics.record_error(key, std::move(text));
}

}  // namespace

std::string slot_push_key(const DestinationId& slot) {
  std::string key = "push_";
  key += destination_id_display(slot);
  return key;
}

std::string program_out_key(std::string_view station_id) {
  std::string key = "program_out_";
  key += station_id;
  return key;
}

std::string output_key(std::string_view station_id) {
  std::string key = "output_";
  key += station_id;
  return key;
}

std::string program_out_label(std::string_view station_name) {
  std::string label = "Program-out for ";
  label += station_name;
  return label;
}

std::string address_text(const SrtEndpoint& endpoint) {
  std::string text = endpoint.address().to_string();
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

SlotPushInputs slot_push_inputs(const Destination& station, std::uint32_t slot, ConfigHandle config,
                                OutputTables tables) {
  SlotPushInputs inputs;
  inputs.slot = DestinationId{station.id, slot};
  inputs.remote = SrtEndpoint(station.host, station.slot_port(slot));
  inputs.srt_latency_ms = station.srt_latency_ms;
  inputs.srt_passphrase = station.srt_passphrase;
  inputs.config = std::move(config);
  inputs.tables = std::move(tables);
  return inputs;
}

std::optional<UdpOutputInputs> udp_output_inputs(const Destination& station, ConfigHandle config) {
  if (!station.dest_port) return std::nullopt;
  UdpOutputInputs inputs;
  inputs.station_id = station.id;
  inputs.destination = udp::endpoint(station.host, *station.dest_port);
  inputs.config = std::move(config);
  return inputs;
}

asio::awaitable<void> slot_push_task(SlotPushInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  const std::string key = slot_push_key(inputs.slot);
  const std::string remote_text = address_text(inputs.remote);
  SrtSettings settings;
  settings.latency_ms = inputs.srt_latency_ms;
  settings.passphrase = inputs.srt_passphrase;
  settings.stream_id = key;
  OutputTables& tables = inputs.tables;
  asio::steady_timer timer(executor);

  for (;;) {
    auto [call_ec, connection] =
        co_await async_srt_connect(executor, inputs.remote, settings, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(cancel);
    if (call_ec) {
      std::string text = "push call to ";
      text += remote_text;
      text += " failed: ";
      text += call_ec.message();
      record_call_failure(tables.diagnostics, key, std::move(text));
      co_await pause(timer, kRelayRetryDelay);
      continue;
    }

    tables.tracker.set_connected(key, true);
    tables.traffic.mark_connected(key);
    tables.diagnostics.record_connected(key);
    {
      ForwarderTask forwarder(executor, connection, key, tables.srt_stats, SrtStatsSide::sending);

      RouteLookup route = [config = inputs.config, slot = inputs.slot] { return slot_feed_address(*config, slot); };
      PushLoopOptions options;
      options.traffic = tables.traffic;
      options.traffic_key = key;
      options.slate_when_unrouted = false;
      // How the loop ended makes no difference: the station is called again.
      const auto ended = co_await run_push_loop(connection, std::move(route), std::move(options));
      (void)ended;

      forwarder.abort();
    }
    connection.close();
    tables.tracker.set_connected(key, false);
    tables.traffic.mark_disconnected(key);
    tables.diagnostics.record_disconnected(key);
    connection = SrtSocket();
    co_await pause(timer, kRelayRetryDelay);
  }
}

asio::awaitable<void> program_out_pull(ProgramOutInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  const Destination& station = inputs.station;
  const SrtEndpoint remote(station.host, station.program_out_port());
  auto sender = create_multicast_sender(executor);
  if (!sender) co_return;
  const udp::endpoint group = MulticastGroup::program_out(station.index).endpoint();
  const std::string key = program_out_key(station.id);
  const std::string label = program_out_label(station.name);
  const std::string remote_text = address_text(remote);
  SrtSettings settings;
  settings.latency_ms = station.srt_latency_ms;
  settings.passphrase = station.srt_passphrase;
  OutputTables& tables = inputs.tables;
  asio::steady_timer timer(executor);
  std::array<std::byte, kFabricDatagramMax> buffer{};

  for (;;) {
    auto [call_ec, connection] =
        co_await async_srt_connect(executor, remote, settings, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(cancel);
    if (call_ec) {
      std::string text = "program-out call to ";
      text += remote_text;
      text += " failed: ";
      text += call_ec.message();
      record_call_failure(tables.diagnostics, key, std::move(text));
      co_await pause(timer, kRelayRetryDelay);
      continue;
    }

    tables.tracker.set_connected(key, true);
    inputs.events.push(label + " connected");
    tables.traffic.mark_connected(key);
    tables.diagnostics.record_connected(key);
    {
      ForwarderTask forwarder(executor, connection, key, tables.srt_stats, SrtStatsSide::receiving);
      for (;;) {
        auto received = connection.try_receive(buffer);
        if (received) {
          error_code ignored;
          sender->send_to(asio::buffer(buffer.data(), *received), group, 0, ignored);
          tables.traffic.add(key, *received);
          continue;
        }
        if (received.error() != asio::error::would_block) break;
        auto [wait_ec] = co_await connection.async_wait(SrtWait::readable, asio::as_tuple(asio::use_awaitable));
        throw_if_aborted(cancel);
        if (wait_ec) break;
      }
      forwarder.abort();
    }
    connection.close();
    tables.tracker.set_connected(key, false);
    inputs.events.push(label + " disconnected");
    tables.traffic.mark_disconnected(key);
    tables.diagnostics.record_disconnected(key);
    connection = SrtSocket();
    co_await pause(timer, kRelayRetryDelay);
  }
}

asio::awaitable<void> udp_output_task(UdpOutputInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;

  udp::socket out(executor);
  error_code ec;
  out.open(udp::v4(), ec);
  if (!ec) out.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // A send must never hold a runtime worker; a datagram that does not fit
  // now is dropped.
  if (!ec) out.non_blocking(true, ec);
  if (ec) co_return;

  std::optional<MulticastGroup> current_route;
  std::optional<udp::socket> receiver;
  asio::steady_timer timer(executor);
  // Ends a wait for a datagram within one turn interval when nothing comes.
  WaitTicker ticker(executor, kRouteCheckInterval);
  std::array<std::byte, kFabricDatagramMax> buffer{};

  for (;;) {
    const auto route = station_source_address(*inputs.config, inputs.station_id);
    // As in the push loop: no receiver on a route means it is opened again,
    // also when a failed change left the route as it was.
    if (route != current_route || (route && !receiver)) {
      std::optional<udp::socket> opened;
      if (route) {
        if (auto s = bind_multicast_receiver(executor, *route)) opened.emplace(std::move(*s));
      }
      receiver.reset();
      receiver = std::move(opened);
      if (receiver || !route) current_route = route;
    }

    if (!receiver) {
      co_await pause(timer, kRouteCheckInterval);
      continue;
    }

    auto received = receive_datagram_now(*receiver, buffer);
    if (!received && received.error() == asio::error::would_block) {
      const auto waiting = ticker.waiting_on(*receiver);
      auto [ready_ec, ready_n] = co_await receiver->async_receive(asio::mutable_buffer(), udp::socket::message_peek,
                                                                  asio::as_tuple(asio::use_awaitable));
      (void)ready_n;
      throw_if_aborted(cancel);
      if (ready_ec && ready_ec != asio::error::operation_aborted) co_return;
      received = receive_datagram_now(*receiver, buffer);
    }
    if (!received) {
      if (received.error() == asio::error::would_block) continue;
      co_return;
    }
    error_code ignored;
    out.send_to(asio::buffer(buffer.data(), *received), inputs.destination, 0, ignored);
  }
}

}  // namespace vantorelle
