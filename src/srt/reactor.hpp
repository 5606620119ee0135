#pragma once
// The bridge between the SRT library and Asio: a few reactor threads, each
// waiting on a library event poll of its own for its share of the open SRT
// sockets, complete the readiness waits that tasks started on those sockets,
// by posting each completion to the waiting handler's associated executor.
// A forwarding socket's messages are read on its reactor thread and handed
// to the relay's sink there, so that no task is woken per message.
//
// A readiness wait never reads, writes or accepts anything on the task's
// behalf (a listener's pending connection is only taken into the listener's
// own hold), so a wait that loses a race, or is cancelled, loses nothing.
//
// Each socket has at most one wait per direction (read: data or a connection
// to accept; write: buffer space or the end of a call). A pending wait is
// owned by its socket's state under that state's mutex; whoever takes it out
// under the mutex (the reactor when the socket is ready, the cancellation
// handler, close, or the shutdown of the wait's execution context) completes
// it, so each wait completes exactly once.
//
// Waits are delivered through a gate of their execution context (an Asio
// service). When that context shuts down, the gate closes: it waits for
// deliveries in progress and destroys the waits still pending, without
// calling them, while the context still exists. The reactor thread therefore
// never touches a context that is gone.
//
// The reactor threads belong to an execution context (the runtime's
// io_context) as an Asio service, the way Asio's own reactor does: the
// runtime's owner sizes them (install_srt_reactors) before anything opens an
// SRT socket, they stop when the context shuts down, and a test that makes
// its own io_context gets reactors of its own. Each socket keeps its reactor
// alive, so a socket that outlives its context can still be closed.
//
// Used by the SRT socket types in srt/socket.hpp; relay code uses those.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/lock_order.hpp"
#include "common/thread_annotations.hpp"

struct sockaddr;

namespace vantorelle {

// Takes the messages of a forwarding connection (SrtSocket::async_forward) on
// the SRT layer's own thread, as they become readable: no task is woken per
// message. It must be quick and must not wait: it runs under the socket's
// lock, on a thread that serves other sockets too. That lock is the first
// of the datagram path's (common/lock_order.hpp); an override repeats the
// requirement.
class SrtForwardSink {
 public:
  virtual ~SrtForwardSink() = default;
  // A burst of messages one drain of the socket read, in arrival order;
  // the spans are valid for the call.
  virtual void drained(std::span<const std::span<const std::byte>> messages)
      VANTORELLE_REQUIRES(lock_order::forwarding_socket) = 0;
  // Messages taken and dropped because they were older than the forward's
  // age limit when they could be read: the relay has fallen behind.
  virtual void dropped_late(std::size_t count) VANTORELLE_REQUIRES(lock_order::forwarding_socket) = 0;
};

}  // namespace vantorelle

namespace vantorelle::srt_detail {

enum class Direction { read, write };

// What readiness means for a socket.
enum class Role {
  connecting,  // a call in progress: write-ready once it connected or failed
  connected,   // data readable / buffer space writable, or the connection ended
  listener,    // a caller waits to be accepted
};

class SocketState;
class WaitGate;
class Reactor;

// One pending wait, type-erased. complete() delivers it exactly once: its
// handler is posted, or, once its execution context shut down, destroyed.
class PendingWait {
 public:
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;

  void complete(boost::system::error_code ec);
  std::uint64_t key() const noexcept { return key_; }

 protected:
  // deliver: post the handler with `ec`; otherwise destroy it uncalled. Either
  // way the operation's memory is freed.
  using FinishFn = void (*)(PendingWait*, boost::system::error_code ec, bool deliver);
  PendingWait(FinishFn finish, std::uint64_t key, std::shared_ptr<WaitGate> gate)
      : finish_(finish), key_(key), gate_(std::move(gate)) {}
  ~PendingWait() = default;

 private:
  friend class WaitGate;
  friend class SocketState;

  FinishFn finish_;
  std::uint64_t key_;
  std::shared_ptr<WaitGate> gate_;
  // Set while registered with a socket (for the gate's shutdown).
  std::shared_ptr<SocketState> state_;
  // The gate's list of its waits not yet delivered.
  PendingWait* prev_ = nullptr;
  PendingWait* next_ = nullptr;
};

// The waits of one execution context. See the header comment.
class WaitGate : public std::enable_shared_from_this<WaitGate> {
 public:
  static std::shared_ptr<WaitGate> of(boost::asio::execution_context& context);

  // Lists `wait`; false (and nothing listed) once the context shut down.
  bool enter(PendingWait* wait) VANTORELLE_EXCLUDES(mutex_);
  // Unlists and delivers `wait` (see PendingWait::complete).
  void complete(PendingWait* wait, boost::system::error_code ec) VANTORELLE_EXCLUDES(mutex_);
  // The context shuts down: no more deliveries; pending waits are destroyed.
  void close() VANTORELLE_EXCLUDES(mutex_);

 private:
  void unlink(PendingWait* wait) VANTORELLE_REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable idle_;
  bool open_ VANTORELLE_GUARDED_BY(mutex_) = true;
  int in_flight_ VANTORELLE_GUARDED_BY(mutex_) = 0;
  PendingWait* head_ VANTORELLE_GUARDED_BY(mutex_) = nullptr;
};

// A connection taken from a listener's queue, or the error of the attempt.
struct AcceptedCall {
  int socket = -1;
  boost::asio::ip::udp::endpoint peer;
  boost::system::error_code error;
};

// The endpoint of a socket address (IPv4 or IPv6; empty for others).
boost::asio::ip::udp::endpoint to_endpoint(const struct sockaddr* address);

// One SRT socket as the reactor knows it. Shared by the socket wrapper, the
// cancellation handlers of its waits, its pending waits and its statistics
// sources; the reactor holds a weak reference and, while it handles an event,
// a strong one, so the last owner may be the reactor thread. Hence nothing
// here refers to an execution context.
class SocketState : public std::enable_shared_from_this<SocketState> {
 public:
  // Takes ownership of the library socket `id` and registers it with one of
  // the reactors of `context` (see srt_reactors).
  static std::shared_ptr<SocketState> adopt(int id, Role role, boost::asio::execution_context& context);

  SocketState(int id, Role role, std::shared_ptr<Reactor> reactor);
  SocketState(const SocketState&) = delete;
  SocketState& operator=(const SocketState&) = delete;
  ~SocketState();

  int id() const noexcept { return id_; }
  std::uint64_t next_key() noexcept { return next_key_.fetch_add(1, std::memory_order_relaxed); }

  // Registers `wait`, or completes it at once (by posting): with success when
  // the socket is ready already, with bad_descriptor when it is closed, with
  // already_started when the direction has a wait pending.
  void start_wait(Direction direction, PendingWait* wait) VANTORELLE_EXCLUDES(mutex_);

  // Completes the direction's wait with operation_aborted if it is the one
  // with `key`; does nothing when that wait completed already.
  void cancel_wait(Direction direction, std::uint64_t key) VANTORELLE_EXCLUDES(mutex_);

  // Takes `wait` out if it is still registered here; the caller then owns it.
  bool take_if_registered(PendingWait* wait) VANTORELLE_EXCLUDES(mutex_);

  // Starts forwarding: every message is handed to `sink` as soon as it can
  // be read (at once for those queued already), and `wait` completes when
  // the connection ends (with its error) or the forward is cancelled or the
  // socket closed (operation_aborted). Messages read more than `max_age_us`
  // after their delivery time (0: no limit) are dropped and counted. Uses
  // the read direction. Takes this socket's lock as a forwarding socket's,
  // the first of the datagram path's.
  void start_forward(std::shared_ptr<SrtForwardSink> sink, std::int64_t max_age_us, PendingWait* wait)
      VANTORELLE_EXCLUDES(mutex_) VANTORELLE_EXCLUDES_DATAGRAM_PATH;

  // Reactor thread: the library reported events on this socket.
  void on_events(int events) VANTORELLE_EXCLUDES(mutex_);

  // Deregisters and closes the library socket (and any connection held for a
  // listener), and completes pending waits with operation_aborted. Idempotent.
  void close() VANTORELLE_EXCLUDES(mutex_);
  bool is_closed() const VANTORELLE_EXCLUDES(mutex_);

  void set_role(Role role) VANTORELLE_EXCLUDES(mutex_);

  // Keeps `companion` (a listener's call hook) alive as long as this state,
  // which outlives the library socket.
  void hold(std::shared_ptr<void> companion) { companion_ = std::move(companion); }

  // Listener: the connection taken at readiness, else one accepted now, else
  // none (nothing waiting).
  std::optional<AcceptedCall> take_accepted() VANTORELLE_EXCLUDES(mutex_);

  // Runs f(id) under the state's lock if the socket is still open, so that a
  // concurrent close waits for it; returns whether it ran.
  template <class F>
  bool with_open_socket(F&& f) const VANTORELLE_EXCLUDES(mutex_) {
    LockGuard lock(mutex_);
    if (closed_) return false;
    std::forward<F>(f)(id_);
    return true;
  }

 private:
  bool ready_locked(Direction direction) VANTORELLE_REQUIRES(mutex_);
  // Reads every queued message into the sink; the error that ended the
  // connection, or none while it goes on.
  boost::system::error_code drain_locked() VANTORELLE_REQUIRES(mutex_);
  void update_interest_locked() VANTORELLE_REQUIRES(mutex_);
  PendingWait*& slot(Direction direction) VANTORELLE_REQUIRES(mutex_) {
    return direction == Direction::read ? reader_ : writer_;
  }

  const int id_;
  // The reactor thread that serves this socket.
  const std::shared_ptr<Reactor> reactor_;
  std::atomic<std::uint64_t> next_key_{1};

  mutable Mutex mutex_;
  Role role_ VANTORELLE_GUARDED_BY(mutex_);
  bool closed_ VANTORELLE_GUARDED_BY(mutex_) = false;
  PendingWait* reader_ VANTORELLE_GUARDED_BY(mutex_) = nullptr;
  PendingWait* writer_ VANTORELLE_GUARDED_BY(mutex_) = nullptr;
  int interest_ VANTORELLE_GUARDED_BY(mutex_) = 0;
  std::optional<AcceptedCall> held_ VANTORELLE_GUARDED_BY(mutex_);
  std::shared_ptr<void> companion_;
  // While forwarding: where messages go (the reader is the forward's end).
  std::shared_ptr<SrtForwardSink> sink_ VANTORELLE_GUARDED_BY(mutex_);
  std::int64_t max_age_us_ VANTORELLE_GUARDED_BY(mutex_) = 0;
};

// Starts the SRT library for `context` and, unless installed already, its
// reactor threads (as many as install_srt_reactors gives by default). Every
// entry point of the SRT layer that opens a socket calls it first.
void ensure_started(boost::asio::execution_context& context);

// The SRT library's log handler. The library tells a listener nothing of a
// handshake it refuses after the listen callback let it through (a wrong or
// missing passphrase): its log line of that refusal is read here and handed
// to the listener's owner. Every other line is dropped.
void on_library_log(void* opaque, int level, const char* file, int line, const char* area, const char* message);

// The pending wait of one handler, allocated with the handler's associated
// allocator. It holds work on the handler's executor while pending.
template <class Handler>
class WaitOp final : public PendingWait {
  using Executor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<const Executor&>(), boost::asio::execution::outstanding_work.tracked))>;
  using Alloc = typename std::allocator_traits<
      boost::asio::associated_allocator_t<Handler, boost::asio::recycling_allocator<void>>>::template rebind_alloc<WaitOp>;
  using Traits = std::allocator_traits<Alloc>;

 public:
  // None when the executor's context has shut down (the handler is dropped).
  static WaitOp* create(Handler handler, const boost::asio::any_io_executor& fallback, std::uint64_t key) {
    const auto executor = boost::asio::get_associated_executor(handler, fallback);
    auto gate = WaitGate::of(boost::asio::query(executor, boost::asio::execution::context));
    Alloc alloc(boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
    WaitOp* op = Traits::allocate(alloc, 1);
    try {
      Traits::construct(alloc, op, std::move(handler), executor, key, gate);
    } catch (...) {
      Traits::deallocate(alloc, op, 1);
      throw;
    }
    if (!gate->enter(op)) {
      finish(op, {}, false);
      return nullptr;
    }
    return op;
  }

  WaitOp(Handler handler, const Executor& executor, std::uint64_t key, std::shared_ptr<WaitGate> gate)
      : PendingWait(&finish, key, std::move(gate)),
        handler_(std::move(handler)),
        work_(boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)) {}

 private:
  static void finish(PendingWait* base, boost::system::error_code ec, bool deliver) {
    auto* self = static_cast<WaitOp*>(base);
    Alloc alloc(boost::asio::get_associated_allocator(self->handler_, boost::asio::recycling_allocator<void>()));
    Handler handler(std::move(self->handler_));
    WorkExecutor work(std::move(self->work_));
    // The operation's memory goes back before the handler can run.
    Traits::destroy(alloc, self);
    Traits::deallocate(alloc, self, 1);
    if (deliver) boost::asio::post(work, boost::asio::append(std::move(handler), ec));
  }

  Handler handler_;
  WorkExecutor work_;
};

// Installed in the cancellation slot of a waiting handler. It names its wait
// by key and keeps the socket state alive, so a stale handler left in a slot
// after its wait completed is harmless.
class CancelWait {
 public:
  CancelWait(std::shared_ptr<SocketState> state, Direction direction, std::uint64_t key)
      : state_(std::move(state)), direction_(direction), key_(key) {}

  void operator()(boost::asio::cancellation_type_t type) {
    if (type != boost::asio::cancellation_type::none) state_->cancel_wait(direction_, key_);
  }

 private:
  std::shared_ptr<SocketState> state_;
  Direction direction_;
  std::uint64_t key_;
};

// Waits until the socket is ready in `direction`; completes with
// void(error_code) on the handler's associated executor, else on `fallback`.
// Honours the handler's cancellation slot (any type).
template <class Handler>
void start_wait(std::shared_ptr<SocketState> state, Direction direction, Handler&& handler,
                const boost::asio::any_io_executor& fallback) {
  using H = std::decay_t<Handler>;
  const auto key = state->next_key();
  // Installed first: nothing can fail between listing the wait with its gate
  // and registering it. Should the wait never be registered, the handler
  // finds no wait with its key.
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<CancelWait>(state, direction, key);
  auto* op = WaitOp<H>::create(std::forward<Handler>(handler), fallback, key);
  if (op == nullptr) return;
  state->start_wait(direction, op);
}

// Forwards the socket's messages to `sink` until the connection ends (see
// SocketState::start_forward); completes like start_wait.
template <class Handler>
void start_forward(std::shared_ptr<SocketState> state, std::shared_ptr<SrtForwardSink> sink, std::int64_t max_age_us,
                   Handler&& handler, const boost::asio::any_io_executor& fallback) {
  using H = std::decay_t<Handler>;
  const auto key = state->next_key();
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<CancelWait>(state, Direction::read, key);
  auto* op = WaitOp<H>::create(std::forward<Handler>(handler), fallback, key);
  if (op == nullptr) return;
  state->start_forward(std::move(sink), max_age_us, op);
}

}  // namespace vantorelle::srt_detail
