#include "srt/reactor.hpp"

#include "srt/error.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantorelle::srt_detail {
namespace {

// Edge-triggered, so a readiness nobody waits for is reported once and then
// dropped instead of waking the reactor again and again. Waits therefore
// look at the socket's current state when they start (under the state's
// lock), and the reactor only ever completes waits that are registered.
constexpr int kBaseInterest = int{SRT_EPOLL_IN} | int{SRT_EPOLL_ERR} | static_cast<int>(SRT_EPOLL_ET);
// Write readiness is watched only while a write wait is pending: an open
// connection is writable almost always and would wake the reactor at every
// acknowledgement.
constexpr int kWriteInterest = kBaseInterest | int{SRT_EPOLL_OUT};

}  // namespace

// One reactor thread with its own event poll. Shared by the sockets it
// serves and by its group, so the poll outlives the thread: a socket closed
// after the group stopped still deregisters cleanly.
class Reactor {
 public:
  Reactor() {
    eid_ = srt_epoll_create();
    // The reactor waits also while no socket is open.
    srt_epoll_set(eid_, SRT_EPOLL_ENABLE_EMPTY);
    thread_ = std::thread([this] { run(); });
  }

  ~Reactor() {
    stop();
    srt_epoll_release(eid_);
  }

  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Ends the thread; the poll stays until the last socket lets go.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  void add(const std::shared_ptr<SocketState>& state) VANTORELLE_EXCLUDES(mutex_) {
    {
      LockGuard lock(mutex_);
      sockets_[state->id()] = state;
    }
    int events = kBaseInterest;
    srt_epoll_add_usock(eid_, state->id(), &events);
  }

  void set_interest(int id, int events) { srt_epoll_update_usock(eid_, id, &events); }

  void remove(int id) VANTORELLE_EXCLUDES(mutex_) {
    srt_epoll_remove_usock(eid_, id);
    LockGuard lock(mutex_);
    sockets_.erase(id);
  }

 private:
  void run() VANTORELLE_EXCLUDES(mutex_) {
    // Named, so that a thread listing (top -H, perf) tells the reactors apart.
    ::pthread_setname_np(::pthread_self(), "srt-reactor");
    std::array<SRT_EPOLL_EVENT, 128> events{};
    std::array<std::shared_ptr<SocketState>, 128> states;
    while (!stop_.load()) {
      // The time-out only bounds how long stopping takes.
      int n = srt_epoll_uwait(eid_, events.data(), static_cast<int>(events.size()), 100);
      if (n < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      n = std::min(n, static_cast<int>(events.size()));
      {
        // One lock for the whole batch.
        LockGuard lock(mutex_);
        for (int i = 0; i < n; ++i) {
          if (auto it = sockets_.find(events[i].fd); it != sockets_.end()) states[i] = it->second.lock();
        }
      }
      for (int i = 0; i < n; ++i) {
        if (states[i]) states[i]->on_events(events[i].events);
        states[i].reset();
      }
    }
  }

  int eid_ = -1;
  std::atomic<bool> stop_{false};
  Mutex mutex_;
  std::unordered_map<int, std::weak_ptr<SocketState>> sockets_ VANTORELLE_GUARDED_BY(mutex_);
  std::thread thread_;
};

namespace {

// The library itself is the process's: started with the first reactors,
// cleaned up at exit. Its own threads come and go with its sockets.
class SrtLibrary {
 public:
  static void start() { static SrtLibrary library; }

 private:
  SrtLibrary() {
    srt_startup();
    // Only the connection area's warnings, where the refusals of handshakes
    // are said (a few lines per refused call; nothing per packet).
    const int areas[] = {SRT_LOGFA_CONN};
    srt_resetlogfa(areas, std::size(areas));
    srt_setloglevel(LOG_WARNING);
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                    SRT_LOGF_DISABLE_EOL);
    srt_setloghandler(nullptr, &on_library_log);
  }
  ~SrtLibrary() { srt_cleanup(); }
};

// The reactor threads of one execution context. A few rather than one: a
// forwarding socket's messages are read and handed on by its reactor thread,
// so the threads share that work between them.
class SrtReactors final : public boost::asio::execution_context::service {
 public:
  using key_type = SrtReactors;
  static boost::asio::execution_context::id id;

  explicit SrtReactors(boost::asio::execution_context& context) : SrtReactors(context, 0) {}

  SrtReactors(boost::asio::execution_context& context, unsigned threads) : service(context) {
    SrtLibrary::start();
    if (threads == 0) threads = std::clamp(std::max(1u, std::thread::hardware_concurrency()) / 2, 1u, 4u);
    for (unsigned i = 0; i < threads; ++i) reactors_.push_back(std::make_shared<Reactor>());
  }

  ~SrtReactors() override { shutdown(); }

  std::shared_ptr<Reactor> pick() noexcept {
    return reactors_[next_.fetch_add(1, std::memory_order_relaxed) % reactors_.size()];
  }

 private:
  // The context ends: the threads stop. Sockets still open keep their
  // reactor (and its poll) until they close.
  void shutdown() override {
    for (auto& reactor : reactors_) reactor->stop();
  }

  std::atomic<unsigned> next_{0};
  std::vector<std::shared_ptr<Reactor>> reactors_;
};

boost::asio::execution_context::id SrtReactors::id;

// Room for one burst of forwarded messages, per thread that drains.
struct ForwardBurst {
  static constexpr std::size_t kMessages = 32;
  static constexpr std::size_t kMessageBytes = 1500;
  std::array<std::array<std::byte, kMessageBytes>, kMessages> storage;
  std::array<std::span<const std::byte>, kMessages> messages;
};

ForwardBurst& forward_burst() {
  thread_local const std::unique_ptr<ForwardBurst> burst = std::make_unique<ForwardBurst>();
  return *burst;
}

// One gate per execution context, closed when the context shuts down.
class WaitGateService final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitGateService;
  static boost::asio::execution_context::id id;

  explicit WaitGateService(boost::asio::execution_context& context)
      : service(context), gate_(std::make_shared<WaitGate>()) {}

  const std::shared_ptr<WaitGate>& gate() const noexcept { return gate_; }

 private:
  void shutdown() override { gate_->close(); }

  std::shared_ptr<WaitGate> gate_;
};

boost::asio::execution_context::id WaitGateService::id;

}  // namespace

void ensure_started(boost::asio::execution_context& context) { boost::asio::use_service<SrtReactors>(context); }

void PendingWait::complete(boost::system::error_code ec) { gate_->complete(this, ec); }

std::shared_ptr<WaitGate> WaitGate::of(boost::asio::execution_context& context) {
  return boost::asio::use_service<WaitGateService>(context).gate();
}

bool WaitGate::enter(PendingWait* wait) {
  LockGuard lock(mutex_);
  if (!open_) return false;
  wait->next_ = head_;
  if (head_ != nullptr) head_->prev_ = wait;
  head_ = wait;
  return true;
}

void WaitGate::unlink(PendingWait* wait) {
  if (wait->prev_ != nullptr) {
    wait->prev_->next_ = wait->next_;
  } else {
    head_ = wait->next_;
  }
  if (wait->next_ != nullptr) wait->next_->prev_ = wait->prev_;
  wait->prev_ = wait->next_ = nullptr;
}

void WaitGate::complete(PendingWait* wait, boost::system::error_code ec) {
  // The wait's own reference may be the last one.
  const auto self = shared_from_this();
  UniqueLock lock(mutex_);
  unlink(wait);
  const bool open = open_;
  // Counted until the post is over and the copies of the executor are gone,
  // so that the context cannot finish shutting down meanwhile.
  ++in_flight_;
  lock.unlock();
  wait->finish_(wait, ec, open);
  lock.lock();
  --in_flight_;
  idle_.notify_all();
}

void WaitGate::close() {
  UniqueLock lock(mutex_);
  open_ = false;
  while (head_ != nullptr || in_flight_ > 0) {
    PendingWait* wait = head_;
    if (wait != nullptr && wait->state_ && wait->state_->take_if_registered(wait)) {
      unlink(wait);
      ++in_flight_;
      lock.unlock();
      // Destroying the handler may close sockets and so deliver other waits.
      wait->finish_(wait, boost::asio::error::operation_aborted, false);
      lock.lock();
      --in_flight_;
      continue;
    }
    // Being delivered by another thread, or about to be registered.
    idle_.wait(lock.native());
  }
}

boost::asio::ip::udp::endpoint to_endpoint(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof(in));
    return {boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof(in6));
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    return {boost::asio::ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port)};
  }
  return {};
}

std::shared_ptr<SocketState> SocketState::adopt(int id, Role role, boost::asio::execution_context& context) {
  auto state = std::make_shared<SocketState>(id, role, boost::asio::use_service<SrtReactors>(context).pick());
  state->reactor_->add(state);
  return state;
}

SocketState::SocketState(int id, Role role, std::shared_ptr<Reactor> reactor)
    : id_(id), reactor_(std::move(reactor)), role_(role), interest_(kBaseInterest) {}

SocketState::~SocketState() { close(); }

void SocketState::start_wait(Direction direction, PendingWait* wait) {
  boost::system::error_code immediate;
  {
    LockGuard lock(mutex_);
    if (closed_) {
      immediate = boost::asio::error::bad_descriptor;
    } else if (slot(direction) != nullptr) {
      immediate = boost::asio::error::already_started;
    } else if (!ready_locked(direction)) {
      wait->state_ = shared_from_this();
      slot(direction) = wait;
      update_interest_locked();
      return;
    }
  }
  wait->complete(immediate);
}

void SocketState::cancel_wait(Direction direction, std::uint64_t key) {
  PendingWait* wait = nullptr;
  std::shared_ptr<SrtForwardSink> sink;
  {
    LockGuard lock(mutex_);
    auto& pending = slot(direction);
    if (pending == nullptr || pending->key() != key) return;
    wait = std::exchange(pending, nullptr);
    if (direction == Direction::read) sink = std::exchange(sink_, nullptr);
    if (!closed_) update_interest_locked();
  }
  wait->complete(boost::asio::error::operation_aborted);
}

bool SocketState::take_if_registered(PendingWait* wait) {
  std::shared_ptr<SrtForwardSink> sink;
  LockGuard lock(mutex_);
  for (auto* pending : {&reader_, &writer_}) {
    if (*pending == wait) {
      *pending = nullptr;
      if (pending == &reader_) sink = std::exchange(sink_, nullptr);
      if (!closed_) update_interest_locked();
      return true;
    }
  }
  return false;
}

void SocketState::start_forward(std::shared_ptr<SrtForwardSink> sink, std::int64_t max_age_us, PendingWait* wait) {
  boost::system::error_code immediate;
  {
    LockGuard lock(mutex_);
    if (closed_) {
      immediate = boost::asio::error::bad_descriptor;
    } else if (reader_ != nullptr) {
      immediate = boost::asio::error::already_started;
    } else {
      sink_ = std::move(sink);
      max_age_us_ = max_age_us;
      // What is queued already raised no event: it is taken now.
      immediate = drain_locked();
      if (!immediate) {
        wait->state_ = shared_from_this();
        reader_ = wait;
        return;
      }
      // Let go of outside the lock: the sink's end may take the pump's locks.
      sink = std::exchange(sink_, nullptr);
    }
  }
  wait->complete(immediate);
}

boost::system::error_code SocketState::drain_locked() {
  // Only a forwarding socket is drained: its sink runs under the first lock
  // of the datagram path.
  lock_order::forwarding_socket.held();
  ForwardBurst& burst = forward_burst();
  std::size_t held = 0;
  std::size_t late = 0;
  boost::system::error_code ended;
  const auto flush = [&]() VANTORELLE_REQUIRES(mutex_, lock_order::forwarding_socket) {
    if (held > 0) sink_->drained(std::span(burst.messages.data(), held));
    held = 0;
  };
  for (;;) {
    SRT_MSGCTRL control = srt_msgctrl_default;
    auto& room = burst.storage[held];
    const int n = srt_recvmsg2(id_, reinterpret_cast<char*>(room.data()), static_cast<int>(room.size()), &control);
    if (n < 0) {
      const int error = srt_getlasterror(nullptr);
      if (error != SRT_EASYNCRCV) ended = {error, vantorelle::srt_library_category()};
      break;
    }
    // The library has no empty messages: nothing read means the connection
    // is gone.
    if (n == 0) {
      ended = {SRT_ECONNLOST, vantorelle::srt_library_category()};
      break;
    }
    // A message read gives as its time the one it was due for delivery (the
    // sender's stamp, the latency and the drift the library measured).
    if (max_age_us_ > 0 && control.srctime > 0 && srt_time_now() - control.srctime > max_age_us_) {
      ++late;
    } else {
      burst.messages[held] = std::span<const std::byte>(room.data(), static_cast<std::size_t>(n));
      if (++held == ForwardBurst::kMessages) flush();
    }
    // The read that would find nothing is not made. The library reports it
    // by an exception it throws and catches inside itself, which costs
    // several times what a read does, and it wakes the connection's
    // delivery thread once more (the read that took the last ready message
    // has done so already); a drain mostly takes one message, so that read
    // was most of what a drain cost. The socket's state says whether another
    // message is ready, or the connection has failed (the read then says
    // how).
    if (!ready_locked(Direction::read)) break;
  }
  flush();
  if (late > 0) sink_->dropped_late(late);
  return ended;
}

void SocketState::on_events(int events) {
  PendingWait* reader = nullptr;
  PendingWait* writer = nullptr;
  boost::system::error_code forward_end;
  // A forward that ended lets go of its sink here, after the lock: the
  // sink's end may take the pump's locks (see datagram_pump.hpp).
  std::shared_ptr<SrtForwardSink> ended_sink;
  {
    LockGuard lock(mutex_);
    if (closed_) return;
    if (sink_) {
      // Forwarding: the reader is the forward's end, not a readiness wait.
      if (reader_ && (events & (SRT_EPOLL_IN | SRT_EPOLL_ERR))) {
        forward_end = drain_locked();
        if (!forward_end && (events & SRT_EPOLL_ERR)) forward_end = boost::asio::error::connection_reset;
        if (forward_end) {
          reader = std::exchange(reader_, nullptr);
          ended_sink = std::exchange(sink_, nullptr);
        }
      }
      if (writer_ && ((events & (SRT_EPOLL_OUT | SRT_EPOLL_ERR)) || ready_locked(Direction::write))) {
        writer = std::exchange(writer_, nullptr);
        update_interest_locked();
      }
    } else {
      // The reported events are trusted as well as the probe: the library
      // may report a readiness a moment before its own state shows it. A
      // wait may thus complete spuriously; the operation after it then finds
      // nothing.
      if (reader_ && ((events & (SRT_EPOLL_IN | SRT_EPOLL_ERR)) || ready_locked(Direction::read))) {
        reader = std::exchange(reader_, nullptr);
      }
      if (writer_ && ((events & (SRT_EPOLL_OUT | SRT_EPOLL_ERR)) || ready_locked(Direction::write))) {
        writer = std::exchange(writer_, nullptr);
      }
      if (writer) update_interest_locked();
    }
  }
  if (reader) reader->complete(forward_end);
  if (writer) writer->complete({});
}

void SocketState::close() {
  PendingWait* reader = nullptr;
  PendingWait* writer = nullptr;
  std::optional<AcceptedCall> held;
  std::shared_ptr<SrtForwardSink> sink;
  {
    LockGuard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    sink = std::exchange(sink_, nullptr);
    reader = std::exchange(reader_, nullptr);
    writer = std::exchange(writer_, nullptr);
    held = std::exchange(held_, std::nullopt);
  }
  reactor_->remove(id_);
  srt_close(id_);
  if (held && held->socket != SRT_INVALID_SOCK) srt_close(held->socket);
  if (reader) reader->complete(boost::asio::error::operation_aborted);
  if (writer) writer->complete(boost::asio::error::operation_aborted);
}

bool SocketState::is_closed() const {
  LockGuard lock(mutex_);
  return closed_;
}

void SocketState::set_role(Role role) {
  LockGuard lock(mutex_);
  role_ = role;
}

std::optional<AcceptedCall> SocketState::take_accepted() {
  LockGuard lock(mutex_);
  if (closed_) return AcceptedCall{SRT_INVALID_SOCK, {}, boost::asio::error::bad_descriptor};
  if (!held_) ready_locked(Direction::read);
  return std::exchange(held_, std::nullopt);
}

bool SocketState::ready_locked(Direction direction) {
  switch (role_) {
    case Role::connecting:
      return srt_getsockstate(id_) != SRTS_CONNECTING;
    case Role::listener: {
      if (direction == Direction::write) return false;
      if (held_) return true;
      // The only way to learn whether a caller waits is to accept it; it is
      // held here until the listener's owner takes it.
      sockaddr_storage peer{};
      int len = sizeof(peer);
      const SRTSOCKET s = srt_accept(id_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (s != SRT_INVALID_SOCK) {
        held_ = AcceptedCall{s, to_endpoint(reinterpret_cast<const sockaddr*>(&peer)), {}};
        return true;
      }
      const int err = srt_getlasterror(nullptr);
      if (err == SRT_EASYNCRCV) return false;
      held_ = AcceptedCall{SRT_INVALID_SOCK, {}, {err, vantorelle::srt_library_category()}};
      return true;
    }
    case Role::connected: {
      std::int32_t events = 0;
      int len = sizeof(events);
      if (srt_getsockflag(id_, SRTO_EVENT, &events, &len) != 0) return true;
      const int wanted = direction == Direction::read ? SRT_EPOLL_IN : SRT_EPOLL_OUT;
      return (events & (wanted | SRT_EPOLL_ERR)) != 0;
    }
  }
  return true;
}

void SocketState::update_interest_locked() {
  const int wanted = writer_ ? kWriteInterest : kBaseInterest;
  if (wanted == interest_) return;
  interest_ = wanted;
  reactor_->set_interest(id_, wanted);
}

}  // namespace vantorelle::srt_detail

namespace vantorelle {

void install_srt_reactors(boost::asio::execution_context& context, unsigned threads) {
  boost::asio::make_service<srt_detail::SrtReactors>(context, threads);
}

}  // namespace vantorelle
