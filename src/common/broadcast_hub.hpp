#pragma once
// The live-state broadcast channel. Any thread may send; every subscriber
// gets every message sent after it subscribed, in one order shared by all
// subscribers. The sender never waits: each subscriber has its own bounded
// queue, and a subscriber that falls behind loses its oldest messages and is
// told how many once (Lagged) before it gets the oldest it still holds.
//
// Messages are shared immutable texts, so one snapshot is built once per
// broadcast whatever the number of subscribers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vantorelle {

using BroadcastMessage = std::shared_ptr<const std::string>;

struct BroadcastEvent {
  enum class Kind { Message, Lagged, Closed };
  Kind kind = Kind::Closed;
  BroadcastMessage message;   // Kind::Message
  std::uint64_t skipped = 0;  // Kind::Lagged: messages this subscriber lost
};

namespace detail {
struct BroadcastCore;
struct BroadcastQueue;
}  // namespace detail

// One subscriber's end. Destroying it unsubscribes.
class BroadcastSubscription {
 public:
  BroadcastSubscription(BroadcastSubscription&&) noexcept;
  BroadcastSubscription& operator=(BroadcastSubscription&&) noexcept;
  BroadcastSubscription(const BroadcastSubscription&) = delete;
  BroadcastSubscription& operator=(const BroadcastSubscription&) = delete;
  ~BroadcastSubscription();

  // The next event: Lagged (once per gap) if messages were dropped, else the
  // oldest held message, else - once the hub is closed and this queue is
  // drained - Closed, for good. Waits until one of these is ready.
  // Cancellable (any cancellation type): a cancelled wait throws
  // boost::system::system_error(operation_aborted) and takes nothing.
  // One waiter at a time per subscription.
  boost::asio::awaitable<BroadcastEvent> next();

  // The same without waiting; nullopt when nothing is ready yet.
  std::optional<BroadcastEvent> try_next();

 private:
  friend class BroadcastHub;
  BroadcastSubscription(std::shared_ptr<detail::BroadcastCore> core, std::shared_ptr<detail::BroadcastQueue> queue);
  void unsubscribe();

  std::shared_ptr<detail::BroadcastCore> core_;
  std::shared_ptr<detail::BroadcastQueue> queue_;
};

// The sending end and subscription point. Copies are handles to one channel;
// the channel closes when close() is called or the last handle goes away.
class BroadcastHub {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  // Bytes one subscriber may hold queued: a client that stops reading then
  // holds a few states, however large they are, not `capacity` of them.
  static constexpr std::size_t kDefaultByteCapacity = 8 * 1024 * 1024;

  // Each subscriber holds at most `capacity` messages and, beyond its newest
  // message, at most `byte_capacity` bytes.
  explicit BroadcastHub(std::size_t capacity = kDefaultCapacity, std::size_t byte_capacity = kDefaultByteCapacity);

  // Queues the message for every current subscriber without waiting. False
  // (and the message goes nowhere) when there is no subscriber or the hub is
  // closed.
  bool send(BroadcastMessage message) const;
  bool send(std::string text) const;

  // A subscription that sees only messages sent from now on. Subscribing to a
  // closed hub gives a subscription that reports Closed.
  BroadcastSubscription subscribe() const;

  std::size_t subscriber_count() const;

  // Subscribers receive what they still hold, then Closed; sends fail.
  void close() const;
  bool is_closed() const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

}  // namespace vantorelle
