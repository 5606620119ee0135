#include "srt_relay/ingest.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/task.hpp"
#include "common/log.hpp"
#include "peplink/config.hpp"
#include "srt/socket.hpp"
#include "srt_relay/telemetry/stats_forwarder.hpp"
#include "srt_relay/multicast.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Attempts an ingest makes at binding its listener while the address is not
// available; any other bind error ends it at once.
constexpr int kMaxBindAttempts = 30;

// Standard SRT refusal reason "conflict": the stream is already published.
constexpr int kSrtRejectConflict = 1409;

// Datagrams a UDP ingest takes in one go before it lets other work on its
// strand run (and an abort land).
constexpr int kUdpBatch = 64;

std::string endpoint_text(const udp::endpoint& endpoint) {
  std::string text = endpoint.address().to_string();
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

// The operations of an aborted task complete with operation_aborted; with
// as_tuple that arrives as a value, and the task must still end by it.
void rethrow_if_aborted(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Logs and records one failed bind; true when the bind is to be tried again.
bool note_bind_failure(IngestBookkeeping& book, std::string_view log_prefix, const std::string& where,
                       const error_code& ec, int& attempts, bool srt) {
  const std::string reason = ec.message();
  std::string line(log_prefix);
  line += where;
  line += ": ";
  line += reason;
  append_log(line);
  std::string message = "listener failed to bind ";
  message += where;
  message += ": ";
  message += reason;
  book.record_error(std::move(message));
  ++attempts;
  // libsrt frees a closed listener's port from its own thread, a moment
  // after the close: for SRT, "address in use" is retried as well.
  return attempts < kMaxBindAttempts &&
         (ec == boost::system::errc::address_not_available || (srt && ec == boost::system::errc::address_in_use));
}

awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

void publish(udp::socket& sender, const udp::endpoint& group, std::span<const std::byte> bytes) {
  // A datagram the fabric cannot take now is dropped; the feed goes on.
  error_code ignored;
  sender.send_to(asio::buffer(bytes.data(), bytes.size()), group, 0, ignored);
}

struct Datagram {
  // The datagram's real length, also when it did not fit the buffer.
  std::size_t length = 0;
  bool truncated = false;
  udp::endpoint from;
};

// Takes the next waiting datagram without blocking. The kernel reports the
// real length of a datagram too long for the buffer, so such a datagram is
// recognised and never passed on cut short.
Expected<Datagram, error_code> receive_datagram(udp::socket& socket, std::span<std::byte> buffer) {
  sockaddr_storage from{};
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t n = 0;
  do {
    n = ::recvmsg(socket.native_handle(), &message, MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return unexpected(error_code(errno, boost::system::system_category()));
  Datagram d;
  d.length = static_cast<std::size_t>(n);
  d.truncated = (message.msg_flags & MSG_TRUNC) != 0 || d.length > buffer.size();
  udp::endpoint peer;
  const std::size_t size = std::min<std::size_t>(message.msg_namelen, peer.capacity());
  std::memcpy(peer.data(), &from, size);
  peer.resize(size);
  d.from = peer;
  return d;
}

std::string oversized_text(const Datagram& d) {
  std::string text = "dropped a datagram of ";
  text += std::to_string(d.length);
  text += " bytes from ";
  text += endpoint_text(d.from);
  text += ": longer than ";
  text += std::to_string(kFabricDatagramMax);
  text += " bytes";
  return text;
}

}  // namespace

std::string ingest_label(std::string_view site_name) {
  std::string label = "Source ";
  label += site_name;
  return label;
}

std::uint16_t ingest_port(std::uint32_t index) { return static_cast<std::uint16_t>(5000u + index); }

IngestBookkeeping IngestBookkeeping::for_site(const Source& site, ConnectionTracker tracker, EventLog events,
                                              TrafficStats traffic, EndpointDiagnostics diagnostics) {
  return IngestBookkeeping{site.id,           ingest_label(site.name), std::move(tracker), std::move(events),
                           std::move(traffic), std::move(diagnostics)};
}

void IngestBookkeeping::connected() {
  tracker.set_connected(key, true);
  events.push(label + " connected");
  traffic.mark_connected(key);
  diagnostics.record_connected(key);
}

void IngestBookkeeping::disconnected() {
  tracker.set_connected(key, false);
  events.push(label + " disconnected");
  traffic.mark_disconnected(key);
  diagnostics.record_disconnected(key);
}

void identify_peplink_peer(const std::optional<PeplinkState>& state, PeplinkLinks& links, std::string_view site_id,
                           const asio::ip::address& peer, IngestBookkeeping* bookkeeping) {
  if (!state) return;
  const auto config = PeplinkConfig::load_or_default(state->config_path());
  auto sn = device_for_ip(peer, config);
  links.set(site_id, sn);
  if (!sn || bookkeeping == nullptr) return;
  std::string name = *sn;
  for (const auto& device : state->snapshot().devices) {
    if (device.sn == *sn) {
      name = device.name;
      break;
    }
  }
  std::string event = bookkeeping->label;
  event += ": connected via Peplink device ";
  event += name;
  bookkeeping->events.push(std::move(event));
}

awaitable<void> srt_source_ingest(Source site, ConnectionTracker tracker, EventLog events, TrafficStats traffic,
                                  EndpointDiagnostics diagnostics, SrtSocketStats srt_stats,
                                  std::optional<PeplinkState> peplink, PeplinkLinks links,
                                  IngestListenOptions options) {
  auto book = IngestBookkeeping::for_site(site, std::move(tracker), std::move(events), std::move(traffic),
                                          std::move(diagnostics));
  const auto ex = co_await asio::this_coro::executor;
  const udp::endpoint local(options.address, ingest_port(site.index));
  const std::string where = endpoint_text(local);
  const SrtSettings settings{site.srt_latency_ms, site.srt_passphrase, std::nullopt};

  // Set while a connection is served; read by the library's thread during
  // each handshake, so that a second caller is told at once that the site
  // is taken instead of being left to send into a connection nobody reads.
  auto serving = std::make_shared<std::atomic<bool>>(false);
  SrtListenCallback on_call = [serving](const SrtIncomingCall&) {
    return serving->load() ? SrtCallDecision::reject(kSrtRejectConflict) : SrtCallDecision::accept();
  };

  std::optional<SrtListener> listener;
  for (int attempts = 0;;) {
    auto opened = SrtListener::open(ex, local, settings, on_call);
    if (opened) {
      listener.emplace(std::move(*opened));
      break;
    }
    if (!note_bind_failure(book, "source ingest listener failed to bind ", where, opened.error(), attempts, true)) {
      co_return;
    }
    co_await pause(options.bind_retry_delay);
  }

  auto sender = create_multicast_sender(ex);
  if (!sender) co_return;
  const auto group = MulticastGroup::site(site.index).endpoint();
  std::array<std::byte, kFabricDatagramMax> buffer{};

  for (;;) {
    auto [accept_error, connection] = co_await listener->async_accept(kTuple);
    if (accept_error) {
      rethrow_if_aborted(accept_error);
      if (!listener->is_open() || accept_error == asio::error::bad_descriptor ||
          srt_connection_ended(accept_error)) {
        co_return;
      }
      continue;
    }
    serving->store(true);
    book.connected();
    identify_peplink_peer(peplink, links, site.id, connection.peer().address(), &book);
    std::string forwarder_name = "srt_stats ";
    forwarder_name += book.key;
    auto forwarder = spawn_task(ex, std::move(forwarder_name),
                                srt_stats_forwarder(connection.stats_source(), book.key, srt_stats,
                                                    SrtStatsSide::receiving));

    for (;;) {
      auto [receive_error, length] = co_await connection.async_receive(buffer, kTuple);
      if (receive_error) {
        rethrow_if_aborted(receive_error);
        break;
      }
      publish(*sender, group, std::span(buffer).first(length));
      book.count(length);
    }

    forwarder.abort();
    book.disconnected();
    connection.close();
    serving->store(false);
  }
}

awaitable<void> udp_source_ingest(Source site, ConnectionTracker tracker, EventLog events, TrafficStats traffic,
                                  EndpointDiagnostics diagnostics, std::optional<PeplinkState> peplink,
                                  PeplinkLinks links, IngestListenOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto book = IngestBookkeeping::for_site(site, std::move(tracker), std::move(events), std::move(traffic),
                                          std::move(diagnostics));
  const auto ex = co_await asio::this_coro::executor;
  const udp::endpoint local(options.address, ingest_port(site.index));
  const std::string where = endpoint_text(local);

  std::optional<udp::socket> socket;
  for (int attempts = 0;;) {
    udp::socket candidate(ex);
    error_code ec;
    candidate.open(udp::v4(), ec);
    if (!ec) candidate.bind(local, ec);
    if (!ec) candidate.non_blocking(true, ec);
    if (!ec) {
      socket.emplace(std::move(candidate));
      break;
    }
    if (!note_bind_failure(book, "UDP source ingest listener failed to bind ", where, ec, attempts, false)) co_return;
    co_await pause(options.bind_retry_delay);
  }

  auto sender = create_multicast_sender(ex);
  if (!sender) co_return;
  const auto group = MulticastGroup::site(site.index).endpoint();
  std::array<std::byte, kFabricDatagramMax> buffer{};
  asio::steady_timer silence(ex);
  bool connected = false;
  int batch = 0;

  for (;;) {
    auto received = receive_datagram(*socket, buffer);
    if (!received && received.error() == asio::error::would_block) {
      batch = 0;
      silence.expires_after(options.udp_silence);
      auto readable = socket->async_wait(udp::socket::wait_read, kTuple);
      auto timeout = silence.async_wait(kTuple);
      auto first = std::move(readable) || std::move(timeout);
      auto outcome = co_await std::move(first);
      if (outcome.index() == 0) {
        const auto [ec] = std::get<0>(outcome);
        rethrow_if_aborted(ec);
        if (ec) co_return;
        continue;
      }
      rethrow_if_aborted(std::get<0>(std::get<1>(outcome)));
      if (connected) {
        connected = false;
        book.disconnected();
      }
      continue;
    }
    if (!received) co_return;

    const Datagram& d = *received;
    if (d.truncated) {
      book.record_error(oversized_text(d));
    } else {
      if (!connected) {
        connected = true;
        book.connected();
        identify_peplink_peer(peplink, links, site.id, d.from.address(), &book);
      }
      publish(*sender, group, std::span(buffer).first(d.length));
      book.count(d.length);
    }
    if (++batch == kUdpBatch) {
      batch = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

}  // namespace vantorelle
