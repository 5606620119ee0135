/*
 * Implements the broadcast channel as one core holding a list of per-subscriber queues, each with
 * its own mutex. send fans one shared message into every queue under the core lock, evicting the
 * oldest items to keep both caps and counting them as skipped. next takes from its queue or parks
 * one type-erased completion handler, which a later send, close or cancellation completes by
 * posting it to its own executor. Hub copies share one Handle whose destructor closes the core,
 * while each subscription holds the core by its own pointer and can outlive every hub.
 */
#include "common/broadcast_hub.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/thread_annotations.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// A suspended next(): its completion handler plus the work it keeps counted
// on its executor, so the runtime does not run dry while it waits.
struct BroadcastWaiter {
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor work;
};

// One subscriber's state. bytes is always the sum of the sizes of items; skipped counts the items
// dropped since the last Lagged event; waiter holds at most one parked next().
struct BroadcastQueue {
  BroadcastQueue(std::size_t cap, std::size_t byte_cap) : capacity(cap), byte_capacity(byte_cap) {}

  const std::size_t capacity;
  const std::size_t byte_capacity;
  Mutex mutex;
  std::deque<BroadcastMessage> items VANTORELLE_GUARDED_BY(mutex);
  std::size_t bytes VANTORELLE_GUARDED_BY(mutex) = 0;
  std::uint64_t skipped VANTORELLE_GUARDED_BY(mutex) = 0;
  bool closed VANTORELLE_GUARDED_BY(mutex) = false;
  std::optional<BroadcastWaiter> waiter VANTORELLE_GUARDED_BY(mutex);

  bool ready_locked() const VANTORELLE_REQUIRES(mutex) { return skipped != 0 || !items.empty() || closed; }
  std::optional<BroadcastWaiter> take_waiter_locked() VANTORELLE_REQUIRES(mutex) {
    // Moving out of an optional leaves it engaged with a moved-from value, so reset is what marks
    // the slot empty.
    std::optional<BroadcastWaiter> w = std::move(waiter);
    waiter.reset();
    return w;
  }
};

// Lock order: core, then a queue. Sends hold the core's lock for the whole
// fan-out so that concurrent producers' messages reach every subscriber in
// the same order.
struct BroadcastCore {
  BroadcastCore(std::size_t cap, std::size_t byte_cap) : capacity(cap), byte_capacity(byte_cap) {}

  const std::size_t capacity;
  const std::size_t byte_capacity;
  Mutex mutex VANTORELLE_ACQUIRED_BEFORE(BroadcastQueue::mutex);
  std::vector<std::shared_ptr<BroadcastQueue>> subscribers VANTORELLE_GUARDED_BY(mutex);
  bool closed VANTORELLE_GUARDED_BY(mutex) = false;
};

}  // namespace detail

namespace {

using detail::BroadcastCore;
using detail::BroadcastQueue;
using detail::BroadcastWaiter;

// Completion always goes through the waiter's own executor, never inline on
// the sender's thread: a sender must not run subscriber code.
void complete(BroadcastWaiter w, error_code ec) {
  // The executor is copied out first because the lambda moves w.work in its capture, and post
  // needs the executor as an argument of the same call.
  asio::any_io_executor ex = w.work;
  asio::post(ex, [handler = std::move(w.handler), work = std::move(w.work), ec]() mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
}

struct WaitInitiation {
  std::shared_ptr<BroadcastQueue> queue;

  template <class Handler>
  void operator()(Handler&& handler) const {
    asio::any_io_executor work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // Type-erasing the handler puts a cancellation state of its own between
    // the caller's slot and us, so the slot to listen on is the erased one's.
    asio::any_completion_handler<void(error_code)> erased(std::forward<Handler>(handler));
    auto slot = asio::get_associated_cancellation_slot(erased);

    UniqueLock lock(queue->mutex);
    // A second concurrent wait is not parked over the first: it completes at once with
    // already_started, so its next() throws. A ready queue completes at once with success, and
    // next() loops to take the event.
    if (queue->ready_locked() || queue->waiter) {
      const error_code ec = queue->waiter ? error_code(asio::error::already_started) : error_code();
      lock.unlock();
      complete(BroadcastWaiter{std::move(erased), std::move(work)}, ec);
      return;
    }
    if (slot.is_connected()) {
      // The handler holds only a weak pointer, so a parked slot does not keep a dropped queue
      // alive. Cancellation and delivery both take the waiter under the queue lock, so whichever
      // comes first completes it and the other finds none.
      slot.assign([weak = std::weak_ptr<BroadcastQueue>(queue)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto q = weak.lock();
        if (!q) return;
        UniqueLock qlock(q->mutex);
        auto w = q->take_waiter_locked();
        qlock.unlock();
        if (w) complete(std::move(*w), asio::error::operation_aborted);
      });
    }
    queue->waiter.emplace(BroadcastWaiter{std::move(erased), std::move(work)});
  }
};

std::optional<BroadcastEvent> take_event(BroadcastQueue& q) {
  LockGuard lock(q.mutex);
  // Lagged comes before any message. Example: with capacity 2 and three sends while idle, the
  // third send drops the first message; next() gives Lagged with 1, then messages two and three.
  if (q.skipped != 0) {
    BroadcastEvent e{BroadcastEvent::Kind::Lagged, nullptr, q.skipped};
    q.skipped = 0;
    return e;
  }
  if (!q.items.empty()) {
    BroadcastEvent e{BroadcastEvent::Kind::Message, std::move(q.items.front()), 0};
    q.items.pop_front();
    q.bytes -= e.message->size();
    return e;
  }
  // Closed only once the queue is drained; a default BroadcastEvent has Kind::Closed.
  if (q.closed) return BroadcastEvent{};
  return std::nullopt;
}

void close_core(BroadcastCore& core) {
  std::vector<BroadcastWaiter> wake;
  {
    LockGuard lock(core.mutex);
    // A second close does nothing; the Handle destructor calls this even after an explicit
    // close().
    if (core.closed) return;
    core.closed = true;
    for (auto& q : core.subscribers) {
      LockGuard qlock(q->mutex);
      q->closed = true;
      if (auto w = q->take_waiter_locked()) wake.push_back(std::move(*w));
    }
  }
  for (auto& w : wake) complete(std::move(w), {});
}

}  // namespace

// ---- BroadcastSubscription

BroadcastSubscription::BroadcastSubscription(std::shared_ptr<BroadcastCore> core, std::shared_ptr<BroadcastQueue> queue)
    : core_(std::move(core)), queue_(std::move(queue)) {}

BroadcastSubscription::BroadcastSubscription(BroadcastSubscription&& other) noexcept
    : core_(std::move(other.core_)), queue_(std::move(other.queue_)) {}

BroadcastSubscription& BroadcastSubscription::operator=(BroadcastSubscription&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    core_ = std::move(other.core_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

BroadcastSubscription::~BroadcastSubscription() { unsubscribe(); }

void BroadcastSubscription::unsubscribe() {
  if (!core_ || !queue_) return;
  // This may be the core's last handle (the hub is gone): the core, and the
  // mutex in it, must outlive the lock, so the locals are declared first.
  auto core = std::move(core_);
  auto queue = std::move(queue_);
  LockGuard lock(core->mutex);
  auto& subs = core->subscribers;
  // A subscription made on a closed hub was never listed, so nothing is erased for it.
  subs.erase(std::remove(subs.begin(), subs.end(), queue), subs.end());
}

std::optional<BroadcastEvent> BroadcastSubscription::try_next() {
  if (!queue_) return BroadcastEvent{};
  return take_event(*queue_);
}

asio::awaitable<BroadcastEvent> BroadcastSubscription::next() {
  // After this line the coroutine uses only this local copy, so the queue stays alive through each
  // suspension even if the subscription is moved meanwhile.
  auto queue = queue_;
  if (!queue) co_return BroadcastEvent{};
  for (;;) {
    // After each wake-up the event is taken afresh; a successful completion only means something
    // may be ready.
    if (auto e = take_event(*queue)) co_return std::move(*e);
    // Named, not a temporary inside the co_await expression: g++ 12 can
    // destroy such temporaries twice.
    const WaitInitiation initiation{queue};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiation, asio::use_awaitable);
  }
}

// ---- BroadcastHub

struct BroadcastHub::Handle {
  Handle(std::size_t capacity, std::size_t byte_capacity)
      : core(std::make_shared<BroadcastCore>(capacity, byte_capacity)) {}
  ~Handle() { close_core(*core); }
  std::shared_ptr<BroadcastCore> core;
};

BroadcastHub::BroadcastHub(std::size_t capacity, std::size_t byte_capacity)
    : handle_(std::make_shared<Handle>(std::max<std::size_t>(capacity, 1), byte_capacity)) {}

bool BroadcastHub::send(BroadcastMessage message) const {
  // A null message is replaced by an empty text so that the size reads below never dereference
  // null.
  if (!message) message = std::make_shared<const std::string>();
  auto& core = *handle_->core;
  std::vector<BroadcastWaiter> wake;
  {
    LockGuard lock(core.mutex);
    if (core.closed || core.subscribers.empty()) return false;
    for (auto& q : core.subscribers) {
      LockGuard qlock(q->mutex);
      // The oldest items are evicted until the new message fits both limits. The loop stops on an
      // empty queue, so a message larger than byte_capacity is still queued on its own. Example:
      // byte_capacity 10, held items of 6 and 3 bytes, new message of 4: 9 + 4 > 10 drops the
      // 6-byte item, 3 + 4 fits, and skipped becomes 1.
      while (!q->items.empty() &&
             (q->items.size() >= q->capacity || q->bytes + message->size() > q->byte_capacity)) {
        q->bytes -= q->items.front()->size();
        q->items.pop_front();
        ++q->skipped;
      }
      q->items.push_back(message);
      q->bytes += message->size();
      if (auto w = q->take_waiter_locked()) wake.push_back(std::move(*w));
    }
  }
  for (auto& w : wake) complete(std::move(w), {});
  return true;
}

bool BroadcastHub::send(std::string text) const {
  return send(std::make_shared<const std::string>(std::move(text)));
}

BroadcastSubscription BroadcastHub::subscribe() const {
  auto& core = handle_->core;
  // The queue is made before the core lock is taken. On a closed hub it is marked closed and never
  // listed, so its first event is Closed.
  auto queue = std::make_shared<BroadcastQueue>(core->capacity, core->byte_capacity);
  LockGuard lock(core->mutex);
  if (core->closed) {
    LockGuard qlock(queue->mutex);
    queue->closed = true;
  } else {
    core->subscribers.push_back(queue);
  }
  return BroadcastSubscription(core, std::move(queue));
}

std::size_t BroadcastHub::subscriber_count() const {
  LockGuard lock(handle_->core->mutex);
  return handle_->core->subscribers.size();
}

void BroadcastHub::close() const { close_core(*handle_->core); }

bool BroadcastHub::is_closed() const {
  LockGuard lock(handle_->core->mutex);
  return handle_->core->closed;
}

}  // namespace vantorelle
