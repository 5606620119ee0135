// Input for the lock-rule check (see CMakeLists.txt here), never compiled
// into anything. As it is, it follows the rules and must pass the analysis
// without a word; each -DMISUSE_<name> makes one place break one rule, and
// the analysis must refuse it with the diagnostic the test names. No misuse
// hides another, so one run with all of them defined shows every refusal.
// So the check cannot go quiet unnoticed: the macros expanding to nothing, a
// lost flag or a dropped annotation on the datagram path each fail a test.

#include <cstddef>
#include <memory>
#include <span>

#include "common/lock_order.hpp"
#include "common/thread_annotations.hpp"
#include "config/shared_config.hpp"
#include "srt/reactor.hpp"
#include "srt/socket.hpp"
#include "srt_relay/datagram_pump.hpp"

namespace vantorelle {
namespace {

using Datagrams = std::span<const std::span<const std::byte>>;

class Counter {
 public:
  void bump() VANTORELLE_EXCLUDES(mutex_) {
    LockGuard lock(mutex_);
    bump_locked();
  }

  int read() const VANTORELLE_EXCLUDES(mutex_) {
    SharedLockGuard lock(mutex_);
    return count_;
  }

  int peek() const {
#if defined(MISUSE_guarded_member)
    return count_;
#else
    return read();
#endif
  }

  void bump_unlocked() {
#if defined(MISUSE_locked_function)
    bump_locked();
#else
    bump();
#endif
  }

  void reset() VANTORELLE_EXCLUDES(mutex_) {
#if defined(MISUSE_write_under_read_lock)
    SharedLockGuard lock(mutex_);
#else
    LockGuard lock(mutex_);
#endif
    count_ = 0;
  }

  void bump_again() VANTORELLE_EXCLUDES(mutex_) {
    LockGuard lock(mutex_);
#if defined(MISUSE_lock_held_twice)
    bump();
#else
    bump_locked();
#endif
  }

 private:
  void bump_locked() VANTORELLE_REQUIRES(mutex_) { ++count_; }

  mutable SharedMutex mutex_;
  int count_ VANTORELLE_GUARDED_BY(mutex_) = 0;
};

// Locks of two ranks of the datagram path, taken in one function.
void nested_ranks(Mutex& receiver, Mutex& sending_socket) {
#if defined(MISUSE_datagram_order)
  LockGuard inner(sending_socket, lock_order::sending_socket);
  LockGuard outer(receiver, lock_order::pump_receiver);
#else
  LockGuard outer(receiver, lock_order::pump_receiver);
  LockGuard inner(sending_socket, lock_order::sending_socket);
#endif
}

// A relay's sink on the pump: it sends on, and must neither change the
// pump's watches nor hand the datagrams on to a group, nor read the
// configuration under its caller's lock.
class Sink final : public DatagramSink {
 public:
  void received(Datagrams datagrams) override VANTORELLE_REQUIRES(lock_order::pump_receiver) {
    for (const auto& datagram : datagrams) (void)sender_.send(datagram);
    (void)config_->generation();
#if defined(MISUSE_sink_ends_watch)
    watch_.reset();
#endif
#if defined(MISUSE_sink_hands_to_watches)
    publisher_.hand_to_watches(datagrams);
#endif
#if defined(MISUSE_sink_reads_configuration)
    config_->read([](const MatrixState&) {});
#endif
  }
  void overflowed(std::uint64_t) override VANTORELLE_REQUIRES(lock_order::pump_receiver) {}
  void failed(boost::system::error_code) override VANTORELLE_REQUIRES(lock_order::pump_receiver) {}

  DatagramWatch watch_;
  LocalPublisher publisher_;
  SrtSender sender_;
  ConfigHandle config_;
};

// A forwarding connection's sink: it publishes to the group's watches, the
// next rank, and must not end its publisher or start a forward under the
// socket's lock.
class ForwardSink final : public SrtForwardSink {
 public:
  void drained(Datagrams messages) override VANTORELLE_REQUIRES(lock_order::forwarding_socket) {
    publisher_.hand_to_watches(messages);
#if defined(MISUSE_forward_sink_ends_publisher)
    publisher_.reset();
#endif
#if defined(MISUSE_forward_sink_starts_forward)
    socket_->async_forward(nullptr, std::chrono::microseconds(0), [](boost::system::error_code) {});
#endif
  }
  void dropped_late(std::size_t) override VANTORELLE_REQUIRES(lock_order::forwarding_socket) {}

  LocalPublisher publisher_;
  SrtSocket* socket_ = nullptr;
};

// A new caller of the sinks must hold their rank with the lock it takes.
void call_sink(Mutex& receiver, DatagramSink& sink, Datagrams datagrams) {
#if defined(MISUSE_sink_called_without_rank)
  LockGuard lock(receiver);
#else
  LockGuard lock(receiver, lock_order::pump_receiver);
#endif
  sink.received(datagrams);
}

// A condition variable's predicate runs under the lock its waiter holds.
struct Flag {
  Mutex mutex;
  std::condition_variable changed;
  int count VANTORELLE_GUARDED_BY(mutex) = 0;

  bool wait() VANTORELLE_EXCLUDES(mutex) {
    UniqueLock lock(mutex);
    changed.wait(lock.native(), [&]() VANTORELLE_REQUIRES(mutex) { return count > 0; });
    lock.unlock();
    lock.lock();
    return count > 1;
  }
};

}  // namespace

// Uses everything above, so that each function is analysed.
void lock_rules_misuse_cases(Mutex& a, Mutex& b, DatagramSink& sink, Datagrams datagrams, Flag& flag) {
  Counter counter;
  counter.bump();
  counter.bump_unlocked();
  counter.reset();
  counter.bump_again();
  (void)counter.peek();
  nested_ranks(a, b);
  call_sink(a, sink, datagrams);
  (void)flag.wait();
  Sink datagram_sink;
  ForwardSink forward_sink;
}

}  // namespace vantorelle
