#pragma once
// SRT sockets for the relays: a caller that connects to a listener, a listener
// that accepts callers, and the connected socket either of them gives, with
// asynchronous operations in Asio's style (any completion token, e.g.
// boost::asio::use_awaitable or as_tuple(use_awaitable)). Relay code uses
// these and never the SRT library itself.
//
// Every socket is non-blocking and served by the reactor of srt/reactor.hpp.
// Rules every operation keeps:
// - A completion never runs inside the call that started the operation; it
//   is posted to the handler's associated executor (the socket's executor
//   when the handler names none).
// - Per-operation cancellation: an operation honours the cancellation slot
//   bound to its handler (terminal, partial or total), deregisters at once
//   and completes with operation_aborted, exactly once, also when it races
//   with readiness. A cancelled wait has consumed nothing.
// - Closing a socket (or destroying it) completes its pending operations with
//   operation_aborted. When the execution context of a pending operation shuts
//   down, the operation is destroyed without being called, as Asio's own are.
// - One operation per direction at a time: a second read-side (or write-side)
//   operation while one is pending completes with already_started.
// - A socket belongs to one task: its operations and close() are called from
//   that task (its strand). Statistics sources and senders may be used from
//   anywhere: a sender's send takes the socket's state lock, so that a close
//   by the owning task never meets a send from another thread. Operations
//   need a socket that was opened (it may have been closed since).
// - try_receive() and a sender's send() allocate nothing; an asynchronous
//   operation allocates its state with the handler's associated allocator
//   (Asio's recycling allocator when it names none). No lock is held across
//   a wait.
//
// To wait for a message OR something else (a timer, another socket) without
// losing the message when the other side wins, race async_wait(readable) and
// then call try_receive(): a wait never takes a message, whereas
// async_receive() does and a discarded winner of a race would lose it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "srt/error.hpp"
#include "srt/reactor.hpp"
#include "srt/settings.hpp"
#include "common/stats_records.hpp"

namespace vantorelle {

using SrtEndpoint = boost::asio::ip::udp::endpoint;

namespace srt_detail {
struct SocketAccess;
}

// The longest message a connection sends with the library's default payload
// size (seven MPEG-TS packets); a longer one fails to send (SRT_ELARGEMSG,
// the connection goes on). A peer with other settings, srt-live-transmit at
// its defaults among them, may send up to 1456 bytes, so receive buffers
// hold at least that (the relays use 2048 bytes); the relays cut what they
// receive to this size before they send it on.
inline constexpr std::size_t kSrtMaxMessageSize = 1316;

// Starts the SRT reactor threads of `context` (the runtime's io_context) with
// `threads` threads (0: half the processors, one to four). Called once, by
// the runtime's owner, before any SRT socket is opened on the context; a
// context whose first socket opens without it gets the default.
void install_srt_reactors(boost::asio::execution_context& context, unsigned threads = 0);

enum class SrtWait { readable, writable };

// Which half of a connection a relay uses: the statistics differ by side.
enum class SrtStatsSide { receiving, sending };

// A round-trip time in whole milliseconds, the rest dropped: 1.9995 s gives
// 1999, 999,999 ns gives 0; negative times give 0.
std::uint64_t rtt_whole_ms(std::chrono::nanoseconds rtt) noexcept;

// Samples the statistics of one socket without owning it.
class SrtStatsSource {
 public:
  SrtStatsSource() = default;

  // The socket's statistics now (running totals of the connection), or none
  // once the socket is closed. For the receiving side: round-trip time, data
  // packets found lost on receipt, retransmitted packets received. For the
  // sending side: round-trip time, packets the peer reported lost, packets
  // retransmitted.
  std::optional<SrtSocketStatsEntry> sample(SrtStatsSide side) const;

 private:
  friend class SrtSocket;
  explicit SrtStatsSource(std::shared_ptr<srt_detail::SocketState> state) : state_(std::move(state)) {}
  std::shared_ptr<srt_detail::SocketState> state_;
};

// Sends on a connection from any thread (a datagram pump's), without owning
// it: a close waits for a send in progress, and a send after the close fails.
class SrtSender {
 public:
  SrtSender() = default;

  // Sends `message` as one message stamped with the current time, without
  // waiting: success, would_block when the send buffer is full,
  // bad_descriptor once the socket is closed, or the connection's error.
  // Holds the socket's lock, the last of the datagram path's, around the
  // library's send alone.
  boost::system::error_code send(std::span<const std::byte> message) const
      VANTORELLE_EXCLUDES(lock_order::sending_socket);

 private:
  friend class SrtSocket;
  explicit SrtSender(std::shared_ptr<srt_detail::SocketState> state) : state_(std::move(state)) {}
  std::shared_ptr<srt_detail::SocketState> state_;
};

// A connected SRT socket: the result of a call or of an accept. Move-only;
// destroying it closes the connection.
class SrtSocket {
 public:
  SrtSocket() noexcept = default;
  SrtSocket(SrtSocket&&) noexcept = default;
  SrtSocket& operator=(SrtSocket&& other) noexcept;
  ~SrtSocket();

  // False for a default-made or moved-from socket and after close().
  bool is_open() const noexcept;
  void close() noexcept;

  // The executor of the task that made the socket (the caller's, or the
  // listener's for an accepted one): it runs completions of handlers that
  // name no executor of their own.
  const boost::asio::any_io_executor& get_executor() const noexcept { return executor_; }

  // The peer's address and port.
  const SrtEndpoint& peer() const noexcept { return peer_; }
  // The stream id of the connection: the one a caller sent, as the listener
  // received it, or the one this caller sent; none when it was empty.
  const std::optional<std::string>& stream_id() const noexcept { return stream_id_; }

  // Takes the next message into `buffer` without waiting: its length, or
  // would_block when none is ready, or the error of the connection
  // (srt_connection_ended() tells the end of the connection). Called by the
  // owning task, which is also the only one to close the socket, so it
  // takes no lock.
  Expected<std::size_t, boost::system::error_code> try_receive(std::span<std::byte> buffer);

  // Waits until a message (or the end of the connection) can be read, or
  // until a message can be sent. Never reads or sends. Signature:
  // void(error_code). It may rarely complete without readiness; the following
  // try_receive() then reports would_block.
  template <class Token>
  auto async_wait(SrtWait what, Token&& token);

  // Receives one message into `buffer` (kept alive by the caller until
  // completion). Signature: void(error_code, std::size_t).
  template <class Token>
  auto async_receive(std::span<std::byte> buffer, Token&& token);

  // Sends `message` as one message stamped with the current time, waiting for
  // buffer space while the connection has none. Signature: void(error_code).
  template <class Token>
  auto async_send(std::span<const std::byte> message, Token&& token);

  // Hands every message to `sink` on the SRT layer's own thread as soon as it
  // can be read, those queued already first, until the connection ends (its
  // error, as try_receive() gives it), the forward is cancelled or the
  // socket closed (operation_aborted). Messages read more than `max_age`
  // after the time the library was to deliver them (the sender's timestamp
  // and the latency; zero: no limit) are dropped and counted instead. A
  // read-side operation. Signature: void(error_code). The sink runs under
  // this socket's lock, the first of the datagram path's, so no forward
  // starts inside a lock of that path.
  template <class Token>
  auto async_forward(std::shared_ptr<SrtForwardSink> sink, std::chrono::microseconds max_age, Token&& token)
      VANTORELLE_EXCLUDES_DATAGRAM_PATH;

  // A sender for other threads (see SrtSender).
  SrtSender sender() const { return SrtSender(state_); }

  // A source of this socket's statistics, usable after the socket moved on or
  // closed (it then yields none).
  SrtStatsSource stats_source() const { return SrtStatsSource(state_); }

 private:
  friend struct srt_detail::SocketAccess;
  SrtSocket(std::shared_ptr<srt_detail::SocketState> state, boost::asio::any_io_executor executor, SrtEndpoint peer,
            std::optional<std::string> stream_id)
      : state_(std::move(state)),
        executor_(std::move(executor)),
        peer_(std::move(peer)),
        stream_id_(std::move(stream_id)) {}

  std::shared_ptr<srt_detail::SocketState> state_;
  boost::asio::any_io_executor executor_;
  SrtEndpoint peer_;
  std::optional<std::string> stream_id_;
};

// What a listener learns of a caller before its connection is accepted.
struct SrtIncomingCall {
  std::optional<std::string_view> stream_id;  // none when the caller sent none
  SrtEndpoint peer;
};

// A listener's answer to an incoming call.
struct SrtCallDecision {
  static SrtCallDecision accept() { return {}; }
  // `reason`: see error.hpp (kSrtRejectBadRequest, srt_user_reject_reason(n),
  // ...); the caller's connect fails with srt_rejection(reason). Reasons
  // below 1000 are the library's own and are sent as 1000 (fallback).
  static SrtCallDecision reject(int reason) { return {reason}; }

  std::optional<int> reject_reason;
};

// Decides on each incoming call during its handshake. It runs on the SRT
// library's own thread, so it must be quick and must not wait for tasks;
// short locks are fine. A caller that repeats its handshake (its answer was
// slow or lost) is decided on again. An exception rejects the call as an
// internal error.
using SrtListenCallback = std::function<SrtCallDecision(const SrtIncomingCall&)>;

// A call the listener let through (its callback accepted it, or it has
// none) whose handshake the library then refused by itself: a caller
// without the listener's passphrase or with another one, an encrypting
// caller on a listener without a passphrase. The caller learns why from the
// refusal; without this the listener would never hear of it.
struct SrtRefusedCall {
  std::optional<std::string> stream_id;  // none when the caller sent none
  SrtEndpoint peer;
  // srt_rejection() of the library's reason: SRT_REJ_BADSECRET for another
  // passphrase, SRT_REJ_UNSECURE for a passphrase on one side only, ...
  boost::system::error_code reason;
};

// Told of each such call, on the SRT library's own thread, as the listen
// callback is: it must be quick and must not wait for tasks. A caller that
// repeats its handshake (its answer was slow or lost) is refused, and told
// of, again.
using SrtRefusalCallback = std::function<void(const SrtRefusedCall&)>;

// A listening SRT socket. Move-only; destroying it stops listening.
class SrtListener {
 public:
  // Binds `local` and listens with `settings` (latency, passphrase; its
  // stream id is ignored). Callers the callback accepts, or all callers when
  // there is no callback, wait to be accepted; the library completes up to
  // `backlog` handshakes ahead of async_accept(). Those of them whose
  // handshake the library refuses after all go to `on_refused`. Errors: the
  // settings' own (validate()), the system's bind error
  // (address_not_available for an address this host does not have,
  // address_in_use, ...) or the library's.
  static Expected<SrtListener, boost::system::error_code> open(boost::asio::any_io_executor executor,
                                                               const SrtEndpoint& local, const SrtSettings& settings,
                                                               SrtListenCallback on_call = {},
                                                               SrtRefusalCallback on_refused = {}, int backlog = 5);

  SrtListener() noexcept = default;
  SrtListener(SrtListener&&) noexcept = default;
  SrtListener& operator=(SrtListener&& other) noexcept;
  ~SrtListener();

  bool is_open() const noexcept;
  void close() noexcept;

  const boost::asio::any_io_executor& get_executor() const noexcept { return executor_; }

  // The bound address and port (the chosen port when bound to port 0).
  const SrtEndpoint& local_endpoint() const noexcept { return local_; }

  // The next accepted connection, with the listener's settings. Signature:
  // void(error_code, SrtSocket).
  template <class Token>
  auto async_accept(Token&& token);

 private:
  SrtListener(std::shared_ptr<srt_detail::SocketState> state, boost::asio::any_io_executor executor, SrtEndpoint local)
      : state_(std::move(state)), executor_(std::move(executor)), local_(std::move(local)) {}

  std::shared_ptr<srt_detail::SocketState> state_;
  boost::asio::any_io_executor executor_;
  SrtEndpoint local_;
};

// Calls `remote` with `settings` (latency, passphrase, stream id). Fails with
// the settings' own error before sending anything, with srt_rejection() when
// the listener refused (wrong or missing passphrase, the listener's own
// reason, time-out), or with the library's error. Signature:
// void(error_code, SrtSocket).
template <class Token>
auto async_srt_connect(boost::asio::any_io_executor executor, const SrtEndpoint& remote, const SrtSettings& settings,
                       Token&& token);

// ---------------------------------------------------------------------------
// Implementation.

namespace srt_detail {

struct SocketAccess {
  static SrtSocket make(std::shared_ptr<SocketState> state, boost::asio::any_io_executor executor, SrtEndpoint peer,
                        std::optional<std::string> stream_id) {
    return SrtSocket(std::move(state), std::move(executor), std::move(peer), std::move(stream_id));
  }
  static const std::shared_ptr<SocketState>& state(const SrtSocket& s) { return s.state_; }
};

Expected<std::size_t, boost::system::error_code> receive_now(int id, std::span<std::byte> buffer);
boost::system::error_code send_now(int id, std::span<const std::byte> message);

// Makes the calling socket and starts the call (registered with the reactor).
Expected<std::shared_ptr<SocketState>, boost::system::error_code> begin_call(const boost::asio::any_io_executor& executor,
                                                                            const SrtEndpoint& remote,
                                                                            const SrtSettings& settings);
// After the call's write readiness: the connected socket, or why it failed
// (the socket is then closed), or none while the call is still in progress.
std::optional<Expected<SrtSocket, boost::system::error_code>> finish_call(std::shared_ptr<SocketState> state,
                                                                          boost::asio::any_io_executor executor,
                                                                          const SrtEndpoint& remote,
                                                                          std::optional<std::string> stream_id);

// A connection from the listener: none when no caller waits.
std::optional<Expected<SrtSocket, boost::system::error_code>> take_call(SocketState& listener,
                                                                        boost::asio::any_io_executor executor);

// The composed operations first try at once and wait only when the library
// would block; a result found at once is posted, never completed inline.

class ReceiveOp {
 public:
  ReceiveOp(std::shared_ptr<SocketState> state, boost::asio::any_io_executor executor, std::span<std::byte> buffer)
      : state_(std::move(state)), executor_(std::move(executor)), buffer_(buffer) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (posted_) return self.complete(result_, length_);
    if (ec) return self.complete(ec, 0);
    auto r = receive_now(state_->id(), buffer_);
    if (!r && r.error() == boost::asio::error::would_block) {
      waited_ = true;
      return start_wait(state_, Direction::read, std::move(self), executor_);
    }
    result_ = r ? boost::system::error_code{} : r.error();
    length_ = r ? *r : 0;
    if (waited_) return self.complete(result_, length_);
    posted_ = true;
    boost::asio::post(std::move(self));
  }

 private:
  std::shared_ptr<SocketState> state_;
  boost::asio::any_io_executor executor_;
  std::span<std::byte> buffer_;
  bool waited_ = false;
  bool posted_ = false;
  boost::system::error_code result_;
  std::size_t length_ = 0;
};

class SendOp {
 public:
  SendOp(std::shared_ptr<SocketState> state, boost::asio::any_io_executor executor,
         std::span<const std::byte> message)
      : state_(std::move(state)), executor_(std::move(executor)), message_(message) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (posted_) return self.complete(result_);
    if (ec) return self.complete(ec);
    auto r = send_now(state_->id(), message_);
    if (r == boost::asio::error::would_block) {
      waited_ = true;
      return start_wait(state_, Direction::write, std::move(self), executor_);
    }
    if (waited_) return self.complete(r);
    result_ = r;
    posted_ = true;
    boost::asio::post(std::move(self));
  }

 private:
  std::shared_ptr<SocketState> state_;
  boost::asio::any_io_executor executor_;
  std::span<const std::byte> message_;
  bool waited_ = false;
  bool posted_ = false;
  boost::system::error_code result_;
};

class AcceptOp {
 public:
  AcceptOp(std::shared_ptr<SocketState> listener, boost::asio::any_io_executor executor)
      : listener_(std::move(listener)), executor_(std::move(executor)) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (posted_) return finish(self);
    if (ec) return self.complete(ec, SrtSocket{});
    auto call = take_call(*listener_, executor_);
    if (!call) {
      waited_ = true;
      return start_wait(listener_, Direction::read, std::move(self), executor_);
    }
    result_.emplace(std::move(*call));
    if (waited_) return finish(self);
    posted_ = true;
    boost::asio::post(std::move(self));
  }

 private:
  template <class Self>
  void finish(Self& self) {
    auto r = std::move(*result_);
    result_.reset();
    if (r) return self.complete(boost::system::error_code{}, std::move(*r));
    self.complete(r.error(), SrtSocket{});
  }

  std::shared_ptr<SocketState> listener_;
  boost::asio::any_io_executor executor_;
  bool waited_ = false;
  bool posted_ = false;
  std::optional<Expected<SrtSocket, boost::system::error_code>> result_;
};

class ConnectOp {
 public:
  ConnectOp(boost::asio::any_io_executor executor, SrtEndpoint remote, SrtSettings settings)
      : executor_(std::move(executor)), remote_(std::move(remote)), settings_(std::move(settings)) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    switch (stage_) {
      case Stage::start: {
        auto call = begin_call(executor_, remote_, settings_);
        if (!call) {
          failure_ = call.error();
          stage_ = Stage::failed;
          return boost::asio::post(std::move(self));
        }
        state_ = std::move(*call);
        stage_ = Stage::calling;
        return start_wait(state_, Direction::write, std::move(self), executor_);
      }
      case Stage::calling: {
        if (ec) {
          state_->close();
          return self.complete(ec, SrtSocket{});
        }
        auto r = finish_call(state_, executor_, remote_, settings_.stream_id);
        if (!r) return start_wait(state_, Direction::write, std::move(self), executor_);
        if (*r) return self.complete(boost::system::error_code{}, std::move(**r));
        return self.complete(r->error(), SrtSocket{});
      }
      case Stage::failed:
        return self.complete(failure_, SrtSocket{});
    }
  }

 private:
  enum class Stage { start, calling, failed };
  boost::asio::any_io_executor executor_;
  SrtEndpoint remote_;
  SrtSettings settings_;
  Stage stage_ = Stage::start;
  std::shared_ptr<SocketState> state_;
  boost::system::error_code failure_;
};

}  // namespace srt_detail

template <class Token>
auto SrtSocket::async_wait(SrtWait what, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<srt_detail::SocketState> state, srt_detail::Direction direction,
         const boost::asio::any_io_executor& executor) {
        srt_detail::start_wait(std::move(state), direction, std::move(handler), executor);
      },
      token, state_, what == SrtWait::readable ? srt_detail::Direction::read : srt_detail::Direction::write,
      executor_);
}

template <class Token>
auto SrtSocket::async_forward(std::shared_ptr<SrtForwardSink> sink, std::chrono::microseconds max_age,
                              Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<srt_detail::SocketState> state, std::shared_ptr<SrtForwardSink> sink,
         std::int64_t max_age_us, const boost::asio::any_io_executor& executor) {
        srt_detail::start_forward(std::move(state), std::move(sink), max_age_us, std::move(handler), executor);
      },
      token, state_, std::move(sink), static_cast<std::int64_t>(max_age.count()), executor_);
}

template <class Token>
auto SrtSocket::async_receive(std::span<std::byte> buffer, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
      srt_detail::ReceiveOp(state_, executor_, buffer), token, executor_);
}

template <class Token>
auto SrtSocket::async_send(std::span<const std::byte> message, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code)>(
      srt_detail::SendOp(state_, executor_, message), token, executor_);
}

template <class Token>
auto SrtListener::async_accept(Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code, SrtSocket)>(
      srt_detail::AcceptOp(state_, executor_), token, executor_);
}

template <class Token>
auto async_srt_connect(boost::asio::any_io_executor executor, const SrtEndpoint& remote, const SrtSettings& settings,
                       Token&& token) {
  auto io_executor = executor;
  return boost::asio::async_compose<Token, void(boost::system::error_code, SrtSocket)>(
      srt_detail::ConnectOp(std::move(executor), remote, settings), token, io_executor);
}

}  // namespace vantorelle
