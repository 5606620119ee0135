#include "srt_relay/return_feed.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/as_tuple.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/repeated_lines.hpp"
#include "common/task.hpp"
#include "common/thread_annotations.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/push_loop.hpp"
#include "srt_relay/relay_waits.hpp"
#include "srt_relay/routing.hpp"
#include "srt_relay/telemetry/stats_forwarder.hpp"
#include "srt_relay/thumbnails.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// How long a matched call may wait to be taken from the listener before its
// handshake counts as failed after the match (an encrypted caller, one that
// vanished). Accepts follow matches within milliseconds, and a caller
// repeats its handshake for at most its 3 s connect time-out, each repeat
// matching afresh.
constexpr std::chrono::seconds kMatchedCallKeep{5};
// How often the multiplexer looks for such calls.
constexpr std::chrono::seconds kMatchedCallSweep{1};

// The site records copied when callers were matched, held from the
// handshake (on the SRT library's thread) until the multiplexer takes the
// accepted connection, so the feed serves the record as it was at the match.
// Keyed by the caller's address and stream id; a caller that repeats its
// handshake replaces its own entry.
class MatchedCalls {
 public:
  void put(const SrtEndpoint& peer, std::string_view stream_id, Source site) {
    const auto now = std::chrono::steady_clock::now();
    LockGuard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.peer == peer && e.stream_id == stream_id; });
    entries_.push_back(Entry{peer, std::string(stream_id), std::move(site), now});
  }

  // The sites of the calls matched longer than kMatchedCallKeep ago and
  // never taken, forgotten with this call.
  std::vector<Source> take_stale() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Source> stale;
    LockGuard lock(mutex_);
    std::erase_if(entries_, [&](Entry& e) {
      if (now - e.at <= kMatchedCallKeep) return false;
      stale.push_back(std::move(e.site));
      return true;
    });
    return stale;
  }

  std::optional<Source> take(const SrtEndpoint& peer, std::string_view stream_id) {
    LockGuard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.peer == peer && e.stream_id == stream_id; });
    if (it == entries_.end()) return std::nullopt;
    std::optional<Source> site(std::move(it->site));
    entries_.erase(it);
    return site;
  }

 private:
  struct Entry {
    SrtEndpoint peer;
    std::string stream_id;
    Source site;
    std::chrono::steady_clock::time_point at;
  };
  Mutex mutex_;
  std::vector<Entry> entries_ VANTORELLE_GUARDED_BY(mutex_);
};

std::optional<Source> find_site(const SharedConfig& config, std::optional<std::string_view> stream_id) {
  if (!stream_id) return std::nullopt;
  return config.read([&](const MatrixState& state) { return match_return_site(state, *stream_id); });
}

// A receiver that is refused redials many times a second: the line names
// the caller's address (not its port, new at each attempt), and each stream
// id of each caller is logged once, then once a minute; a crowd of callers,
// or of stream ids, is summarised.
void log_rejection(RepeatedLines& rejections, std::optional<std::string_view> stream_id,
                   const asio::ip::address& caller) {
  std::string line = "return connection rejected: no source matches stream_id ";
  line += stream_id_debug_text(stream_id);
  line += " (caller ";
  line += caller.to_string();
  line += ')';
  rejections.log(line, caller);
}

constexpr RepeatedLines::Subject kRejectedReturnCalls{"rejected return connection", "rejected return connections"};

// The picture file of a thumbnail id, when the id makes a plain file name
// inside the thumbnails folder (a hand-edited configuration may hold any id).
std::optional<std::filesystem::path> thumbnail_file(const std::filesystem::path& dir, const std::string& id) {
  if (id.find_first_of("/\\:") != std::string::npos || id.find("..") != std::string::npos) return std::nullopt;
  std::string file = id;
  file += ".jpg";
  return dir / file;
}

// "return connection accept failed for {name} ({id}): {error}": logged, and
// recorded as the site's return feed's last error. Any caller that gives
// the stream id and then fails its handshake sets one off, so the lines go
// through `failures`: once a minute for each site and reason.
void report_accept_failure(const RelayContext& context, RepeatedLines& failures, const Source& site,
                           std::string_view error) {
  std::string text = "return connection accept failed for ";
  text += site.name;
  text += " (";
  text += site.id;
  text += "): ";
  text += error;
  failures.log(text);
  context.telemetry.diagnostics.record_error(return_feed_key(site.id), std::move(text));
}

// Reports the matched calls whose handshake never completed, once a sweep.
asio::awaitable<void> sweep_failed_handshakes(std::shared_ptr<MatchedCalls> matched, RelayContext context,
                                              std::shared_ptr<RepeatedLines> failures) {
  for (;;) {
    co_await pause(kMatchedCallSweep);
    for (const auto& site : matched->take_stale()) {
      report_accept_failure(context, *failures, site, "the handshake did not complete after the stream id matched");
    }
  }
}

// Wakes a site's feeds task from other tasks: its wait in progress, or its
// next one, ends at once.
class FeedsWaker {
 public:
  explicit FeedsWaker(const asio::any_io_executor& executor)
      : executor_(executor), timer_(executor, asio::steady_timer::time_point::max()) {}

  static void wake(const std::shared_ptr<FeedsWaker>& self) {
    if (self->woken_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(self->executor_, [self] { self->timer_.cancel(); });
  }

  // On the task.
  void take_wake() { woken_.store(false, std::memory_order_release); }
  bool woken() const { return woken_.load(std::memory_order_acquire); }
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await timer_.async_wait(kTuple);
  }

 private:
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::atomic<bool> woken_{false};
};

// One accepted return connection of a site.
struct ReturnConnection {
  ReturnConnection(Source s, SrtSocket c) : site(std::move(s)), socket(std::move(c)) {}

  // The record as it was when the call was matched: its name is the one the
  // connection's events carry.
  Source site;
  SrtSocket socket;
  // Set while this connection's loop is the one that mirrors the site's
  // feed onto the return group (one at a time, or the group would carry
  // every datagram once per connection).
  std::shared_ptr<std::atomic<bool>> mirrors = std::make_shared<std::atomic<bool>>(false);
  // The SRT statistics under the site's key come from the mirroring
  // connection only.
  std::optional<StatsForwarderTask> forwarder;
  TaskHandle task;
};

struct PendingCall {
  Source site;
  SrtSocket socket;
};

// What the multiplexer and a site's feeds task share: the calls handed over
// and not yet served, and the connections whose push has ended.
class ReturnSiteFeeds {
 public:
  ReturnSiteFeeds(std::string key, std::uint32_t index) : key_(std::move(key)), index_(index) {}

  const std::string& key() const { return key_; }
  std::uint32_t index() const { return index_; }

  // Hands a call to the task; false once the task has closed, and then the
  // site and the socket are left as they were.
  bool offer(Source& site, SrtSocket& socket) {
    std::shared_ptr<FeedsWaker> waker;
    {
      LockGuard lock(mutex_);
      if (closed_) return false;
      pending_.push_back(PendingCall{std::move(site), std::move(socket)});
      waker = waker_;
    }
    if (waker) FeedsWaker::wake(waker);
    return true;
  }

  bool closed() const {
    LockGuard lock(mutex_);
    return closed_;
  }

  void attach(std::shared_ptr<FeedsWaker> waker) {
    LockGuard lock(mutex_);
    waker_ = std::move(waker);
  }

  std::optional<PendingCall> take_pending() {
    LockGuard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    std::optional<PendingCall> call(std::move(pending_.front()));
    pending_.pop_front();
    return call;
  }

  bool has_pending() const {
    LockGuard lock(mutex_);
    return !pending_.empty();
  }

  // From a connection's task once its push has ended.
  void ended(std::shared_ptr<ReturnConnection> connection) {
    std::shared_ptr<FeedsWaker> waker;
    {
      LockGuard lock(mutex_);
      if (closed_) return;
      ended_.push_back(std::move(connection));
      waker = waker_;
    }
    if (waker) FeedsWaker::wake(waker);
  }

  std::shared_ptr<ReturnConnection> take_ended() {
    LockGuard lock(mutex_);
    if (ended_.empty()) return nullptr;
    auto connection = std::move(ended_.front());
    ended_.pop_front();
    return connection;
  }

  // Closes when no call waits: true, and later offers are refused.
  bool close_if_idle() {
    LockGuard lock(mutex_);
    if (!pending_.empty()) return false;
    closed_ = true;
    waker_.reset();
    return true;
  }

  // Closes whatever waits: the calls not yet served are hung up.
  void close() {
    std::deque<PendingCall> dropped;
    std::deque<std::shared_ptr<ReturnConnection>> ended;
    {
      LockGuard lock(mutex_);
      closed_ = true;
      dropped.swap(pending_);
      ended.swap(ended_);
      waker_.reset();
    }
  }

 private:
  const std::string key_;
  const std::uint32_t index_;
  mutable Mutex mutex_;
  bool closed_ VANTORELLE_GUARDED_BY(mutex_) = false;
  std::deque<PendingCall> pending_ VANTORELLE_GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<ReturnConnection>> ended_ VANTORELLE_GUARDED_BY(mutex_);
  std::shared_ptr<FeedsWaker> waker_ VANTORELLE_GUARDED_BY(mutex_);
};

// One connection's push, on a task of its own; its feeds task is told when
// the push has ended, however it ended (but not when it was aborted).
asio::awaitable<void> serve_return_connection(std::shared_ptr<ReturnConnection> connection,
                                              std::shared_ptr<ReturnSiteFeeds> site,
                                              std::shared_ptr<asio::ip::udp::socket> mirror, ConfigHandle config,
                                              PushLoopOptions options) {
  // The loop's pump sends its copies through this socket until it has ended.
  (void)mirror;
  RouteLookup route = [config, site_id = connection->site.id] { return return_feed_address(*config, site_id); };
  try {
    // However the push ended, the site has to call again.
    (void)co_await run_push_loop(connection->socket, std::move(route), std::move(options));
  } catch (...) {
    if (!is_abort(std::current_exception())) site->ended(connection);
    throw;
  }
  site->ended(connection);
}

// Serves every connection of one site, under the site's key "return_{id}".
asio::awaitable<void> return_site_feeds(std::shared_ptr<ReturnSiteFeeds> site, RelayContext context,
                                        ThumbnailService thumbnails);

}  // namespace

std::string return_stream_id(std::uint32_t index) {
  std::string id = "return_site_";
  id += std::to_string(index);
  return id;
}

std::string return_feed_key(std::string_view site_id) {
  std::string key(kReturnFeedKeyPrefix);
  key += site_id;
  return key;
}

std::string return_feed_label(std::string_view site_name) {
  std::string label = "Return feed for ";
  label += site_name;
  return label;
}

std::optional<Source> match_return_site(const MatrixState& config, std::string_view stream_id) {
  for (const auto& [id, site] : config.remote_sites) {
    if (return_stream_id(site.index) == stream_id) return site;
  }
  return std::nullopt;
}

std::string stream_id_debug_text(std::optional<std::string_view> stream_id) {
  if (!stream_id) return "(none)";
  return json::quote_for_message(*stream_id);
}

asio::awaitable<void> return_multiplexer(RelayContext context, ThumbnailService thumbnails,
                                         NamedTaskRegistry feeds) {
  const auto executor = co_await asio::this_coro::executor;
  auto matched = std::make_shared<MatchedCalls>();
  const ConfigHandle config = context.config;
  const EndpointDiagnostics& diagnostics = context.telemetry.diagnostics;
  const auto every = context.timings.repeated_lines_every;
  auto rejections = std::make_shared<RepeatedLines>(RepeatedLines::callers(kRejectedReturnCalls, every));
  // The multiplexer's own failures, which callers set off as well.
  auto failures = std::make_shared<RepeatedLines>(RepeatedLines::Settings{.every = every});

  // Runs on the SRT library's thread during each handshake: one short read
  // of the configuration, then the answer. Calls on this port are decided
  // one at a time in arrival order.
  SrtListenCallback on_call = [config, matched, rejections](const SrtIncomingCall& call) {
    auto site = find_site(*config, call.stream_id);
    if (!site) {
      log_rejection(*rejections, call.stream_id, call.peer.address());
      return SrtCallDecision::reject(srt_user_reject_reason(kReturnRejectReason));
    }
    matched->put(call.peer, *call.stream_id, std::move(*site));
    return SrtCallDecision::accept();
  };

  // Return connections take no settings from any record: 120 ms, unencrypted.
  SrtSettings settings{};
  settings.direction = SrtDirection::Send;
  const SrtEndpoint local(asio::ip::address_v4::any(), kReturnListenPort);
  auto opened = SrtListener::open(executor, local, settings, std::move(on_call));
  if (!opened) {
    const std::string port = std::to_string(kReturnListenPort);
    const std::string error = opened.error().message();
    std::string line = "return multiplexer listener failed to bind port ";
    line += port;
    line += ": ";
    line += error;
    append_log(line);
    std::string text = "listener failed to bind port ";
    text += port;
    text += ": ";
    text += error;
    diagnostics.record_error(kReturnMultiplexerKey, text);
    config->read([&](const MatrixState& state) {
      for (const auto& [id, site] : state.remote_sites) diagnostics.record_error(return_feed_key(id), text);
    });
    co_return;
  }
  SrtListener listener = std::move(*opened);
  // The task serving each site's connections, by key.
  std::map<std::string, std::shared_ptr<ReturnSiteFeeds>> sites;
  // Lives as long as the listener: aborted with the multiplexer.
  struct Sweeper {
    TaskHandle task;
    ~Sweeper() { task.abort(); }
  } sweeper{spawn_task(executor, "return handshake sweep", sweep_failed_handshakes(matched, context, failures))};

  for (;;) {
    auto [accept_error, connection] = co_await listener.async_accept(kTuple);
    if (accept_error) {
      rethrow_if_aborted(accept_error);
      if (!listener.is_open() || accept_error == asio::error::bad_descriptor ||
          srt_connection_ended(accept_error)) {
        std::string line = "return multiplexer listener stopped: ";
        line += accept_error.message();
        append_log(line);
        diagnostics.record_error(kReturnMultiplexerKey, std::move(line));
        co_return;
      }
      // The call was matched but its connection could not be taken over;
      // which site it was is not known here (the sweep reports it by site).
      std::string line = "return connection accept failed: ";
      line += accept_error.message();
      failures->log(line);
      continue;
    }

    const std::optional<std::string_view> stream_id =
        connection.stream_id() ? std::optional<std::string_view>(*connection.stream_id()) : std::nullopt;
    std::optional<Source> site;
    if (stream_id) site = matched->take(connection.peer(), *stream_id);
    // Every accepted call went through the match, so this only serves a
    // caller whose record was dropped meanwhile: it is matched afresh.
    if (!site) site = find_site(*config, stream_id);
    if (!site) {
      log_rejection(*rejections, stream_id, connection.peer().address());
      connection.close();
      continue;
    }

    // Every call of a site joins the task that serves the site's
    // connections; the first one, or the first after they all ended,
    // starts it.
    const std::string key = return_feed_key(site->id);
    std::erase_if(sites, [](const auto& entry) { return entry.second->closed(); });
    if (const auto it = sites.find(key); it != sites.end() && it->second->offer(*site, connection)) continue;
    auto feeds_of_site = std::make_shared<ReturnSiteFeeds>(key, site->index);
    (void)feeds_of_site->offer(*site, connection);
    sites.insert_or_assign(key, feeds_of_site);
    auto body = [feeds_of_site, context, thumbnails] { return return_site_feeds(feeds_of_site, context, thumbnails); };
    // A key still held is the previous task of the site, which has served
    // its last connection and is on its way out.
    if (!feeds.start(key, body)) feeds.restart(key, body);
  }
}

namespace {

asio::awaitable<void> return_site_feeds(std::shared_ptr<ReturnSiteFeeds> site, RelayContext context,
                                        ThumbnailService thumbnails) {
  const auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  const std::string& key = site->key();
  const MulticastGroup return_group = MulticastGroup::return_feed(site->index());
  // The site's receivers share its key: each is booked as one of them, and
  // what their pushes drop is logged and recorded under it.
  const RelayBookkeeping book = context.bookkeeping(key, std::nullopt, /*tracked=*/false);
  auto waker = std::make_shared<FeedsWaker>(executor);
  site->attach(waker);

  // However the task ends: no call is handed to it any more, and the calls
  // it was handed but never served are closed. An abort also ends every
  // connection it serves, without their closing steps.
  std::vector<std::shared_ptr<ReturnConnection>> live;
  struct Ending {
    ReturnSiteFeeds& site;
    std::vector<std::shared_ptr<ReturnConnection>>& live;
    ~Ending() {
      site.close();
      for (const auto& connection : live) connection->task.abort();
    }
  } ending{*site, live};

  // Set from the site's first connection until its last has ended (the
  // site-wide steps): the mirror socket the connections' loops share, null
  // when it could not be made.
  std::optional<std::shared_ptr<asio::ip::udp::socket>> mirror;

  auto make_primary = [&](ReturnConnection& connection) {
    connection.mirrors->store(true, std::memory_order_relaxed);
    connection.forwarder.emplace(executor, connection.socket, key, context.telemetry.srt_stats,
                                 SrtStatsSide::sending);
  };

  for (;;) {
    waker->take_wake();
    for (auto pending = site->take_pending(); pending; pending = site->take_pending()) {
      const bool first = live.empty() && !mirror;
      book.receiver_connected(return_feed_label(pending->site.name), first);
      if (first) {
        (void)start_thumbnail_process(thumbnails, key, return_group);
        auto sender = context.sender(executor);
        mirror.emplace(sender ? std::make_shared<asio::ip::udp::socket>(std::move(*sender)) : nullptr);
      }
      auto connection = std::make_shared<ReturnConnection>(std::move(pending->site), std::move(pending->socket));
      PushLoopOptions options;
      options.traffic = context.telemetry.traffic;
      options.traffic_key = key;
      options.slate_when_unrouted = true;
      options.route_check = context.timings.route_check;
      options.feed_stale_after = context.timings.feed_stale_after;
      options.config_changes = context.config;
      options.send_trouble = [book, said_as = return_feed_label(connection->site.name) + " (" +
                                              connection->site.id + "): "](std::string line, std::string detail) {
        book.report_failure(said_as + line, std::move(detail));
      };
      options.slate_on_air = slate_on_air_of(context.telemetry.on_air, key);
      if (*mirror) options.mirror = PushMirror{mirror->get(), return_group, connection->mirrors};
      if (live.empty()) make_primary(*connection);
      connection->task = spawn_task(executor, "return feed " + key,
                                    serve_return_connection(connection, site, *mirror, context.config,
                                                            std::move(options)));
      live.push_back(std::move(connection));
    }

    for (auto ended = site->take_ended(); ended; ended = site->take_ended()) {
      const auto it = std::find(live.begin(), live.end(), ended);
      if (it == live.end()) continue;
      live.erase(it);
      ended->forwarder.reset();
      ended->socket.close();
      if (ended->mirrors->exchange(false) && !live.empty()) make_primary(*live.front());
      const bool last = live.empty() && !site->has_pending();
      if (last) {
        // The thumbnail's FFmpeg is gone before its picture is removed;
        // stopped without waiting, it could write it once more.
        if (auto thumbnail = stop_thumbnail_process(thumbnails, key)) co_await thumbnail->finished();
        if (auto file = thumbnail_file(thumbnails.dir, key)) {
          std::error_code ignored;
          std::filesystem::remove(*file, ignored);
        }
        mirror.reset();
      }
      book.receiver_disconnected(return_feed_label(ended->site.name), last);
    }

    if (live.empty() && !mirror && site->close_if_idle()) co_return;
    if (waker->woken()) continue;
    co_await waker->wait();
    throw_if_aborted(cancel);
  }
}

}  // namespace

}  // namespace vantorelle
