#include "srt_relay/push_loop.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "srt_relay/datagram_pump.hpp"
#include "srt_relay/relay_waits.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::int64_t ns(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Wakes the loop's task from a pump thread: its next wait, or the one in
// progress, ends at once.
class LoopWaker {
 public:
  explicit LoopWaker(const asio::any_io_executor& executor) : executor_(executor), timer_(executor) {}

  static void wake(const std::shared_ptr<LoopWaker>& self) {
    if (self->woken_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(self->executor_, [self] { self->timer_.cancel(); });
  }

  // On the task: whether a wake came since the last call.
  bool take_wake() { return woken_.exchange(false, std::memory_order_acq_rel); }
  asio::steady_timer& timer() { return timer_; }

 private:
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::atomic<bool> woken_{false};
};

// What the pump threads and the loop's task share for one connection.
struct PushFeed {
  SrtSender sender;
  TrafficCounter counter;
  std::shared_ptr<LoopWaker> waker;
  ConfigHandle config;
  std::int64_t stale_after_ns = 0;
  // The mirror's socket and group, when there is one.
  int mirror_fd = -1;
  sockaddr_in mirror_to{};
  std::shared_ptr<const std::atomic<bool>> mirror_active;

  // When the routed feed last delivered (steady clock, ns).
  std::atomic<std::int64_t> last_feed_ns{0};
  // When a slate datagram was last taken to stand in for it.
  std::atomic<std::int64_t> last_slate_ns{0};
  // The configuration's generation the task has read the route at.
  std::atomic<std::uint64_t> route_generation{0};
  // Datagrams dropped: the send buffer was full, the receiver overflowed,
  // or the connection refused them.
  std::atomic<std::uint64_t> dropped_send_full{0};
  std::atomic<std::uint64_t> dropped_overflow{0};
  std::atomic<std::uint64_t> dropped_refused{0};

  std::mutex failure_mutex;
  std::optional<error_code> failure;
  // Why the connection refused the last datagram it refused.
  error_code refusal;

  bool failed() {
    std::lock_guard lock(failure_mutex);
    return failure.has_value();
  }

  void fail(error_code error) {
    {
      std::lock_guard lock(failure_mutex);
      if (failure) return;
      failure = error;
    }
    LoopWaker::wake(waker);
  }

  void refused(error_code error) {
    {
      std::lock_guard lock(failure_mutex);
      refusal = error;
    }
    dropped_refused.fetch_add(1, std::memory_order_relaxed);
  }

  void check_route() {
    if (config && config->generation() != route_generation.load(std::memory_order_acquire)) LoopWaker::wake(waker);
  }

  void send(std::span<const std::span<const std::byte>> datagrams, bool routed) {
    std::size_t forwarded = 0;
    for (const auto& datagram : datagrams) {
      // An empty datagram carries nothing and cannot be an SRT message.
      if (datagram.empty()) continue;
      const error_code sent = sender.send(datagram);
      if (sent == asio::error::would_block) {
        dropped_send_full.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (sent) {
        // Only a connection that has ended ends the push (the peer has
        // gone); any other refusal concerns this datagram alone.
        if (srt_connection_ended(sent) || sent == asio::error::bad_descriptor) {
          fail(sent);
          return;
        }
        refused(sent);
        continue;
      }
      ++forwarded;
      if (routed) counter.add(datagram.size());
      if (mirror_fd >= 0 && (!mirror_active || mirror_active->load(std::memory_order_relaxed))) {
        ::sendto(mirror_fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&mirror_to), sizeof mirror_to);
      }
    }
    if (routed && forwarded > 0) last_feed_ns.store(now_ns(), std::memory_order_release);
  }
};

class FeedSink final : public DatagramSink {
 public:
  FeedSink(std::shared_ptr<PushFeed> feed, bool slate) : feed_(std::move(feed)), slate_(slate) {}

  void received(std::span<const std::span<const std::byte>> datagrams) override {
    PushFeed& feed = *feed_;
    if (feed.failed()) return;
    feed.check_route();
    if (slate_) {
      // The slate only stands in for a stale feed.
      const std::int64_t now = now_ns();
      if (now - feed.last_feed_ns.load(std::memory_order_acquire) < feed.stale_after_ns) return;
      feed.last_slate_ns.store(now, std::memory_order_release);
    }
    feed.send(datagrams, !slate_);
  }

  void overflowed(std::uint64_t count) override {
    feed_->dropped_overflow.fetch_add(count, std::memory_order_relaxed);
  }

  void failed(error_code error) override {
    // A slate receiver's failure ends nothing: the slate is joined afresh.
    if (!slate_) feed_->fail(error);
  }

 private:
  std::shared_ptr<PushFeed> feed_;
  bool slate_;
};

// Tells the loop's owner when the slate goes on and off air; off as well
// when the loop ends, however it ends.
class SlateOnAir {
 public:
  explicit SlateOnAir(std::function<void(bool)> tell) : tell_(std::move(tell)) {}
  SlateOnAir(const SlateOnAir&) = delete;
  SlateOnAir& operator=(const SlateOnAir&) = delete;
  ~SlateOnAir() { set(false); }

  void set(bool on) {
    if (on == on_) return;
    on_ = on;
    if (tell_) tell_(on);
  }

 private:
  std::function<void(bool)> tell_;
  bool on_ = false;
};

// No slate datagram for this long: the slate is not on air, whatever the
// loop stands ready to send (no slate publisher runs, or it restarts).
constexpr std::chrono::seconds kSlateGoneAfter{1};

// A readiness wait that ended with something other than readiness or its
// own cancellation: the error of that connection.
bool wait_failed(const error_code& ec) { return ec && ec != asio::error::operation_aborted; }

// Says, at most once a second for each kind, what was dropped since it last
// said so.
class DropReport {
 public:
  using Tell = std::function<void(std::string, std::string)>;

  void check(PushFeed& feed, const Tell& tell) {
    if (!tell) return;
    const auto now = Clock::now();
    say(overflow_, feed.dropped_overflow.load(std::memory_order_relaxed), now, tell,
        "fell behind: dropped datagrams the fabric receiver could not hold", [](std::uint64_t n) {
          return "fell behind: dropped " + datagrams(n) + " the fabric receiver could not hold";
        });
    say(full_, feed.dropped_send_full.load(std::memory_order_relaxed), now, tell,
        "fell behind: dropped datagrams the SRT send buffer could not take", [](std::uint64_t n) {
          return "fell behind: dropped " + datagrams(n) + " the SRT send buffer could not take";
        });
    const std::uint64_t refused = feed.dropped_refused.load(std::memory_order_relaxed);
    if (refused != refused_.told && now - refused_.at >= std::chrono::seconds(1)) {
      std::string reason;
      {
        std::lock_guard lock(feed.failure_mutex);
        reason = feed.refusal.message();
      }
      say(refused_, refused, now, tell, "dropped datagrams the SRT connection refused: " + reason,
          [&reason](std::uint64_t n) { return "dropped " + datagrams(n) + " the SRT connection refused: " + reason; });
    }
  }

 private:
  struct Said {
    std::uint64_t told = 0;
    Clock::time_point at{};
  };

  static std::string datagrams(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " datagram" : " datagrams");
  }

  template <class Detail>
  static void say(Said& said, std::uint64_t count, Clock::time_point now, const Tell& tell, std::string line,
                  Detail detail) {
    if (count == said.told || now - said.at < std::chrono::seconds(1)) return;
    tell(std::move(line), detail(count - said.told));
    said.told = count;
    said.at = now;
  }

  Said overflow_;
  Said full_;
  Said refused_;
};

}  // namespace

std::function<void(bool)> slate_on_air_of(OnAirTable table, std::string key) {
  return [table = std::move(table), key = std::move(key)](bool on) {
    if (on) {
      table.slate_started(key);
    } else {
      table.slate_ended(key);
    }
  };
}

asio::awaitable<Expected<void, error_code>> run_push_loop(SrtSocket& connection, RouteLookup route,
                                                          PushLoopOptions options) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;

  const auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;

  auto feed = std::make_shared<PushFeed>();
  feed->sender = connection.sender();
  feed->counter = options.traffic.counter(options.traffic_key);
  feed->waker = std::make_shared<LoopWaker>(executor);
  feed->config = options.config_changes;
  feed->stale_after_ns = ns(options.feed_stale_after);
  if (options.mirror) {
    feed->mirror_fd = options.mirror->sender->native_handle();
    feed->mirror_to.sin_family = AF_INET;
    feed->mirror_to.sin_port = htons(options.mirror->group.port);
    feed->mirror_to.sin_addr.s_addr = htonl(options.mirror->group.address.to_uint());
    feed->mirror_active = options.mirror->active;
  }
  const auto routed_sink = std::make_shared<FeedSink>(feed, false);
  const auto slate_sink = std::make_shared<FeedSink>(feed, true);
  DatagramPump& pump = datagram_pump(executor);
  const unsigned lane = next_pump_lane();
  LoopWaker& waker = *feed->waker;
  DropReport drops;
  SlateOnAir slate_on_air(std::move(options.slate_on_air));

  std::optional<MulticastGroup> current_route;
  DatagramWatch routed;
  DatagramWatch slate;
  std::array<std::byte, kFabricDatagramMax> discard{};
  feed->last_feed_ns.store(now_ns());

  for (;;) {
    {
      std::lock_guard lock(feed->failure_mutex);
      if (feed->failure) co_return unexpected(*feed->failure);
    }
    if (feed->config) feed->route_generation.store(feed->config->generation(), std::memory_order_release);
    const std::optional<MulticastGroup> now_routed = route();

    // A route whose receiver could not be opened left no receiver behind it:
    // should the route go back to the current one before a receiver opened,
    // the current route must still be opened again, or its feed would never
    // be read.
    if (now_routed != current_route || (now_routed && !routed)) {
      // The old group is left before the new one is read.
      routed.reset();
      if (now_routed) {
        if (auto w = watch_group(pump, *now_routed, routed_sink, lane)) routed = std::move(*w);
      }
      if (routed || !now_routed) {
        current_route = now_routed;
        auto fresh = now_ns();
        if (!now_routed && options.slate_when_unrouted) fresh -= feed->stale_after_ns;
        feed->last_feed_ns.store(fresh, std::memory_order_release);
      }
    }

    const bool stale = now_ns() - feed->last_feed_ns.load(std::memory_order_acquire) >= feed->stale_after_ns;
    const bool slate_in_use = stale && (now_routed.has_value() || options.slate_when_unrouted);
    if (slate_in_use && !slate) {
      if (auto w = watch_group(pump, MulticastGroup::slate(), slate_sink, lane)) slate = std::move(*w);
    } else if (!slate_in_use && slate) {
      slate.reset();
    }
    const bool forwarding = routed || slate;
    slate_on_air.set(slate && now_ns() - feed->last_slate_ns.load(std::memory_order_acquire) < ns(kSlateGoneAfter));

    drops.check(*feed, options.send_trouble);

    // Wait for the next turn, a wake from the pump (a failure, a change of
    // the configuration) or the peer. The peer sends nothing but may close.
    if (!waker.take_wake()) {
      waker.timer().expires_after(options.route_check);
      auto group = make_parallel_group(connection.async_wait(SrtWait::readable, asio::deferred),
                                       waker.timer().async_wait(asio::deferred));
      auto [order, wait_ec, timer_ec] = co_await std::move(group).async_wait(wait_for_one(), asio::use_awaitable);
      (void)timer_ec;
      throw_if_aborted(cancel);
      if (order[0] != 0) continue;
      if (wait_failed(wait_ec)) co_return unexpected(wait_ec);
      for (;;) {
        auto received = connection.try_receive(discard);
        if (received) continue;
        if (received.error() == asio::error::would_block) break;
        // What the pump saw first tells more than the connection's end.
        std::lock_guard lock(feed->failure_mutex);
        if (feed->failure) co_return unexpected(*feed->failure);
        if (srt_connection_ended(received.error()) && !forwarding) co_return Expected<void, error_code>{};
        co_return unexpected(received.error());
      }
    }
  }
}

}  // namespace vantorelle
