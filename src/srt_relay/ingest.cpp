#include "srt_relay/ingest.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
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

#include "common/as_tuple.hpp"
#include "common/child_process.hpp"
#include "common/log.hpp"
#include "common/thread_annotations.hpp"
#include "srt/socket.hpp"
#include "srt_relay/datagram_pump.hpp"
#include "srt_relay/fabric_publish.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/relay_waits.hpp"
#include "srt_relay/telemetry/stats_forwarder.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// Standard SRT refusal reason "conflict": the stream is already published.
constexpr int kSrtRejectConflict = 1409;

// "{label} refused a caller from {address}: {why}". The text names the
// caller's address but not its port, which changes with every attempt, so a
// caller that keeps trying for one reason is one line a minute.
std::string refusal_text(const RelayBookkeeping& book, const boost::asio::ip::address& caller, std::string_view why) {
  std::string text = book.label.value_or(book.key);
  text += " refused a caller from ";
  text += caller.to_string();
  text += ": ";
  text += why;
  return text;
}

// Why the SRT library refused a caller's handshake, as the site's operator
// reads it.
std::string handshake_refusal(const boost::system::error_code& reason, bool site_encrypted) {
  if (reason == srt_rejection(kSrtRejectBadSecret)) return "its passphrase is not the site's";
  if (reason == srt_rejection(kSrtRejectUnsecure)) {
    return site_encrypted ? "it sent no passphrase, and the site has one"
                          : "it sent a passphrase, and the site has none";
  }
  return "its handshake failed: " + reason.message();
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The connection an SRT ingest serves, as the library's thread sees it when
// a call comes in. The ingest's task owns the socket; the library's thread
// only reads the atomics and, to take over, asks the task's executor to close
// the quiet connection, which ends its pending receive.
class ServedConnection : public std::enable_shared_from_this<ServedConnection> {
 public:
  // On the task, when a connection starts being served.
  void begin(SrtSocket& connection) {
    {
      LockGuard lock(peer_mutex_);
      peer_ = connection.peer().address();
    }
    current_ = &connection;
    taken_over_ = false;
    last_data_ns_.store(steady_now_ns(), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    active_.store(true, std::memory_order_release);
  }
  // On the task, for each message received.
  void delivered() { last_data_ns_.store(steady_now_ns(), std::memory_order_relaxed); }
  // On the task, once the connection has ended.
  void end() {
    active_.store(false, std::memory_order_release);
    current_ = nullptr;
  }
  // On the task: whether the connection ended because a caller took over.
  bool taken_over() const { return taken_over_; }

  // On the library's thread, for each incoming call.
  SrtCallDecision answer_call(const boost::asio::any_io_executor& task, const SrtIncomingCall& call,
                              const RelayTimings& timings, const RelayBookkeeping& book) {
    if (!active_.load(std::memory_order_acquire)) return SrtCallDecision::accept();
    bool same_peer = false;
    boost::asio::ip::address served;
    {
      LockGuard lock(peer_mutex_);
      served = peer_;
      same_peer = peer_ == call.peer.address();
    }
    const auto quiet = same_peer ? timings.takeover_after_from_same_peer : timings.takeover_after;
    const auto silent_ns = steady_now_ns() - last_data_ns_.load(std::memory_order_relaxed);
    if (silent_ns < std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count()) {
      // Said where an operator looks: an encoder that is turned away often
      // gives up without a word of its own.
      std::string why = "the site is taken by a connection from ";
      why += same_peer ? std::string("that address") : served.to_string();
      why += " that delivered data less than ";
      why += std::to_string(quiet.count());
      why += " ms ago";
      const auto caller = call.peer.address();
      asio::post(task, [book, text = refusal_text(book, caller, why), caller]() mutable {
        book.report_refusal(std::move(text), caller);
      });
      return SrtCallDecision::reject(kSrtRejectConflict);
    }
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    asio::post(task, [self = shared_from_this(), generation] {
      // Only the connection the decision was about, and only while served.
      if (self->current_ == nullptr || self->generation_.load(std::memory_order_acquire) != generation) return;
      self->taken_over_ = true;
      self->current_->close();
    });
    return SrtCallDecision::accept();
  }

 private:
  std::atomic<bool> active_{false};
  std::atomic<std::int64_t> last_data_ns_{0};
  std::atomic<std::uint64_t> generation_{0};
  // The served connection's address; written on the task, read by the
  // library's thread at each call.
  Mutex peer_mutex_;
  boost::asio::ip::address peer_ VANTORELLE_GUARDED_BY(peer_mutex_);
  // Touched on the task's executor only.
  SrtSocket* current_ = nullptr;
  bool taken_over_ = false;
};

// Datagrams a UDP ingest takes in one go before it lets other work on its
// strand run (and an abort land).
constexpr int kUdpBatch = 64;

// How long a bind that found its port taken waits for the children being
// started to reach their exec: a start takes milliseconds, so a port still
// taken after that is held for real.
constexpr std::chrono::milliseconds kChildStartLimit{1000};

// Logs and records one failed bind; true when the bind is to be tried again.
// A port held by another program is tried for a minute: its line is written
// once, then once a minute while it goes on.
bool note_bind_failure(const RelayBookkeeping& book, std::string_view log_prefix, const std::string& where,
                       const error_code& ec, int& attempts, int max_attempts, bool srt) {
  const std::string reason = ec.message();
  std::string line(log_prefix);
  line += where;
  line += ": ";
  line += reason;
  std::string message = "listener failed to bind ";
  message += where;
  message += ": ";
  message += reason;
  book.report_failure(std::move(line), std::move(message));
  ++attempts;
  // libsrt frees a closed listener's port from its own thread, a moment
  // after the close: for SRT, "address in use" is retried as well.
  return attempts < max_attempts &&
         (ec == boost::system::errc::address_not_available || (srt && ec == boost::system::errc::address_in_use));
}

struct Datagram {
  // The datagram's real length, also when it did not fit the buffer.
  std::size_t length = 0;
  bool truncated = false;
  udp::endpoint from;
  // The kernel's running count of datagrams it dropped on the socket, when
  // it has dropped any.
  std::optional<std::uint32_t> kernel_dropped;
};

// Takes the next waiting datagram without blocking. The kernel reports the
// real length of a datagram too long for the buffer, so such a datagram is
// recognised and never passed on cut short.
Expected<Datagram, error_code> receive_datagram(udp::socket& socket, std::span<std::byte> buffer) {
  sockaddr_storage from{};
  iovec part{buffer.data(), buffer.size()};
  std::array<char, kDropCountControlSize> control{};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t n = 0;
  do {
    n = ::recvmsg(socket.native_handle(), &message, MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return unexpected(error_code(errno, boost::system::system_category()));
  Datagram d;
  d.length = static_cast<std::size_t>(n);
  d.truncated = (message.msg_flags & MSG_TRUNC) != 0 || d.length > buffer.size();
  d.kernel_dropped = kernel_drop_count(message);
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
  text += host_port_text(d.from);
  text += ": longer than ";
  text += std::to_string(kFabricDatagramMax);
  text += " bytes";
  return text;
}

// What the kernel dropped on a UDP ingest's socket because the ingest did
// not read it in time: the site's last error at most once a second, with
// how many since it was last said, and a log line once a minute while it
// goes on.
class KernelDropReport {
 public:
  KernelDropReport(const RelayBookkeeping& book, const std::string& where) : book_(book) {
    line_ = "UDP source ingest on ";
    line_ += where;
    line_ += " fell behind: the kernel dropped datagrams its receive buffer could not hold";
  }

  // A fresh socket counts from zero.
  void new_socket() { seen_ = 0; }

  // The count a datagram carried, if any.
  void counted(std::optional<std::uint32_t> total) {
    if (!total || *total == seen_) return;
    unsaid_ += static_cast<std::uint32_t>(*total - seen_);
    seen_ = *total;
    say(false);
  }

  // Says what is left unsaid, however recently it said something.
  void say_rest() { say(true); }

 private:
  void say(bool now) {
    if (unsaid_ == 0) return;
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - said_at_ < std::chrono::seconds(1)) return;
    std::string text = "fell behind: the kernel dropped ";
    text += std::to_string(unsaid_);
    text += unsaid_ == 1 ? " datagram" : " datagrams";
    text += " its receive buffer could not hold";
    unsaid_ = 0;
    said_at_ = at;
    book_.report_failure(line_, std::move(text));
  }

  const RelayBookkeeping& book_;
  std::string line_;
  std::uint32_t seen_ = 0;
  std::uint64_t unsaid_ = 0;
  std::chrono::steady_clock::time_point said_at_{};
};

void identify_peer(const RelayContext& context, const RelayBookkeeping& book, const asio::ip::address& peer) {
  if (context.peer_identified) context.peer_identified(IdentifiedPeer{book.key, *book.label, peer});
}

}  // namespace

std::string ingest_label(std::string_view site_name) {
  std::string label = "Source ";
  label += site_name;
  return label;
}

awaitable<void> srt_source_ingest(Source site, RelayContext context) {
  const RelayBookkeeping book = context.bookkeeping(site.id, ingest_label(site.name));
  const auto ex = co_await asio::this_coro::executor;
  const udp::endpoint local(context.listen_address, ingest_port(site.index));
  const std::string where = host_port_text(local);
  const SrtSettings settings{site.srt_latency_ms, site.srt_passphrase, std::nullopt, SrtDirection::Receive};
  const auto group = MulticastGroup::site(site.index);
  const auto age_limit = forward_age_limit(std::chrono::milliseconds(site.srt_latency_ms.value_or(kSrtDefaultLatencyMs)),
                                           context.timings.read_late_after);

  // What the library's thread needs to answer a call while a connection is
  // served: a live connection keeps the site (a second caller is told at once
  // that it is taken instead of sending into a connection nobody reads); one
  // that has gone quiet gives way to the new caller.
  auto serving = std::make_shared<ServedConnection>();
  SrtListenCallback on_call = [serving, ex, timings = context.timings, book](const SrtIncomingCall& call) {
    return serving->answer_call(ex, call, timings, book);
  };
  // A caller whose passphrase does not fit the site's is refused by the SRT
  // library itself, and is said as any other refusal.
  SrtRefusalCallback on_refused = [ex, book, encrypted = settings.passphrase.has_value()](const SrtRefusedCall& call) {
    std::string text = refusal_text(book, call.peer.address(), handshake_refusal(call.reason, encrypted));
    asio::post(ex, [book, text = std::move(text), caller = call.peer.address()]() mutable {
      book.report_refusal(std::move(text), caller);
    });
  };

  // Failed binds of this task, over every listener it opens.
  int attempts = 0;
  for (;;) {
    std::optional<SrtListener> listener;
    for (;;) {
      auto opened = SrtListener::open(ex, local, settings, on_call, on_refused);
      if (opened) {
        listener.emplace(std::move(*opened));
        break;
      }
      if (!note_bind_failure(book, "source ingest listener failed to bind ", where, opened.error(), attempts,
                             context.timings.bind_attempts, /*srt=*/true)) {
        co_return;
      }
      co_await pause(context.timings.bind_retry_delay);
    }

    udp::socket sender = co_await open_fabric_sender(context, book, "source ingest");
    error_code stopped;
    for (;;) {
      auto [accept_error, connection] = co_await listener->async_accept(kTuple);
      if (accept_error) {
        rethrow_if_aborted(accept_error);
        if (!listener->is_open() || accept_error == asio::error::bad_descriptor ||
            srt_connection_ended(accept_error)) {
          stopped = accept_error;
          break;
        }
        continue;
      }
      serving->begin(connection);
      book.connected();
      identify_peer(context, book, connection.peer().address());
      {
        StatsForwarderTask forwarder(ex, connection, book.key, context.telemetry.srt_stats,
                                     SrtStatsSide::receiving);
        // The messages go onto the group from the SRT layer's thread; this
        // task waits for the connection's end.
        auto sink = std::make_shared<FabricPublishSink>(datagram_pump(ex), sender, group, book,
                                                        [serving] { serving->delivered(); });
        const error_code ended = co_await forward_to_group(connection, sink, age_limit, context.timings.recut_hold);
        if (serving->taken_over()) {
          append_log(book.label.value_or(book.key) + ": a new caller takes over from a connection that had gone quiet");
        } else {
          rethrow_if_aborted(ended);
        }
        sink->finish();
        forwarder.abort();
      }
      // The site is free again before anyone can see it disconnected: a
      // caller that reacts to that at once is not turned away as a conflict.
      serving->end();
      connection.close();
      book.disconnected();
    }

    // The listener stopped delivering calls: said, then bound afresh.
    std::string text = "source ingest listener on ";
    text += where;
    text += " stopped: ";
    text += stopped.message();
    book.report_failure(std::move(text));
    listener.reset();
    co_await pause(context.timings.retry_delay);
  }
}

awaitable<void> udp_source_ingest(Source site, RelayContext context) {
  using namespace asio::experimental::awaitable_operators;
  const RelayBookkeeping book = context.bookkeeping(site.id, ingest_label(site.name));
  const auto ex = co_await asio::this_coro::executor;
  const udp::endpoint local(context.listen_address, ingest_port(site.index));
  const std::string where = host_port_text(local);
  std::array<std::byte, kFabricDatagramMax> buffer{};
  asio::steady_timer silence(ex);
  KernelDropReport drops(book, where);

  // Failed binds of this task, over every socket it opens.
  int attempts = 0;
  for (;;) {
    std::optional<udp::socket> socket;
    for (;;) {
      udp::socket candidate(ex);
      error_code ec;
      candidate.open(udp::v4(), ec);
      if (!ec) candidate.bind(local, ec);
      if (ec == boost::system::errc::address_in_use) {
        // A child being started elsewhere may still hold a copy of the
        // socket that had the port last (a predecessor's, just closed):
        // once it has run its exec, the port is free.
        co_await child_starts_under_way(kChildStartLimit);
        ec.clear();
        candidate.bind(local, ec);
      }
      if (!ec) candidate.non_blocking(true, ec);
      if (!ec) {
        // As the gateway's other receivers: room to ride out a stall, and
        // word of what was lost when that was not enough.
        give_receive_room(candidate.native_handle());
        socket.emplace(std::move(candidate));
        drops.new_socket();
        break;
      }
      if (!note_bind_failure(book, "UDP source ingest listener failed to bind ", where, ec, attempts,
                             context.timings.bind_attempts, /*srt=*/false)) {
        co_return;
      }
      co_await pause(context.timings.bind_retry_delay);
    }

    udp::socket sender = co_await open_fabric_sender(context, book, "UDP source ingest");
    // The relays of this process that watch the site's group take each
    // datagram here, on this task's thread, instead of a pump thread being
    // woken for it by the kernel.
    GroupPublisher publisher(datagram_pump(ex), sender, MulticastGroup::site(site.index));
    CutShortNotice cut_short;
    bool connected = false;
    int batch = 0;
    // Whether datagrams were read since the ingest last waited; the silence
    // that ends the sender, and the wait of packets a re-cut feed leaves
    // over, count from the wait that follows them.
    bool fresh = false;
    auto gone_at = std::chrono::steady_clock::now() + context.timings.udp_silence;
    auto packets_due_at = gone_at;
    error_code failure;
    for (;;) {
      const error_code injected = context.udp_receive_fault ? context.udp_receive_fault() : error_code{};
      auto received = injected ? Expected<Datagram, error_code>(unexpected(injected)) : receive_datagram(*socket, buffer);
      if (!received && received.error() == asio::error::would_block) {
        batch = 0;
        if (fresh) {
          fresh = false;
          const auto now = std::chrono::steady_clock::now();
          gone_at = now + context.timings.udp_silence;
          packets_due_at = now + context.timings.recut_hold;
        }
        const bool packets_due = publisher.packets_waiting() && packets_due_at < gone_at;
        silence.expires_at(packets_due ? packets_due_at : gone_at);
        auto readable = socket->async_wait(udp::socket::wait_read, kTuple);
        auto timeout = silence.async_wait(kTuple);
        auto first = std::move(readable) || std::move(timeout);
        auto outcome = co_await std::move(first);
        if (outcome.index() == 0) {
          const auto [ec] = std::get<0>(outcome);
          rethrow_if_aborted(ec);
          if (ec) {
            failure = ec;
            break;
          }
          continue;
        }
        rethrow_if_aborted(std::get<0>(std::get<1>(outcome)));
        if (packets_due) {
          // The sender paused: the packets it left waiting go on.
          publisher.send_waiting_packets();
          continue;
        }
        gone_at = std::chrono::steady_clock::now() + context.timings.udp_silence;
        drops.say_rest();
        if (connected) {
          connected = false;
          // The sender has gone: the packets it left go out, a packet it cut
          // short is dropped.
          publisher.flush();
          cut_short.note(publisher.packets_cut_short(), book, /*at_end=*/true);
          book.disconnected();
        }
        continue;
      }
      if (!received) {
        failure = received.error();
        break;
      }

      const Datagram& d = *received;
      fresh = true;
      drops.counted(d.kernel_dropped);
      if (d.truncated) {
        book.record_error(oversized_text(d));
      } else {
        if (!connected) {
          connected = true;
          book.connected();
          identify_peer(context, book, d.from.address());
        }
        const std::span<const std::byte> payload = std::span(buffer).first(d.length);
        publisher.publish(std::span(&payload, 1));
        cut_short.note(publisher.packets_cut_short(), book);
        book.count(d.length);
      }
      if (++batch == kUdpBatch) {
        batch = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }

    // The socket failed: said, the sender booked as gone, then bound afresh.
    std::string text = "UDP source ingest on ";
    text += where;
    text += " failed to receive: ";
    text += failure.message();
    book.report_failure(std::move(text));
    if (connected) book.disconnected();
    socket.reset();
    co_await pause(context.timings.retry_delay);
  }
}

namespace {

// Whether nothing holds the UDP port: a socket of ours binds it without
// SO_REUSEADDR (libsrt's sockets set it, so they do not share with ours).
bool udp_port_free(const asio::any_io_executor& ex, std::uint16_t port) {
  udp::socket probe(ex);
  error_code ec;
  probe.open(udp::v4(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

}  // namespace

awaitable<void> ingest_port_released(Source site, std::chrono::milliseconds limit) {
  if (site.protocol == Protocol::Rtmp || site.protocol == Protocol::Ndi) co_return;
  const auto ex = co_await asio::this_coro::executor;
  const std::uint16_t port = ingest_port(site.index);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!udp_port_free(ex, port) && std::chrono::steady_clock::now() < deadline) {
    co_await pause(std::chrono::milliseconds(50));
  }
}

}  // namespace vantorelle
