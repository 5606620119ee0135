#include "srt_relay/return_feed.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/task.hpp"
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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.peer == peer && e.stream_id == stream_id; });
    entries_.push_back(Entry{peer, std::string(stream_id), std::move(site), now});
  }

  // The sites of the calls matched longer than kMatchedCallKeep ago and
  // never taken, forgotten with this call.
  std::vector<Source> take_stale() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Source> stale;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](Entry& e) {
      if (now - e.at <= kMatchedCallKeep) return false;
      stale.push_back(std::move(e.site));
      return true;
    });
    return stale;
  }

  std::optional<Source> take(const SrtEndpoint& peer, std::string_view stream_id) {
    std::lock_guard lock(mutex_);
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
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

std::optional<Source> find_site(const SharedConfig& config, std::optional<std::string_view> stream_id) {
  if (!stream_id) return std::nullopt;
  return config.read([&](const MatrixState& state) { return match_return_site(state, *stream_id); });
}

void log_rejection(std::optional<std::string_view> stream_id) {
  std::string line = "return connection rejected: no source matches stream_id ";
  line += stream_id_debug_text(stream_id);
  append_log(line);
}

// The picture file of a thumbnail id, when the id makes a plain file name
// inside the thumbnails folder (a hand-edited configuration may hold any id).
std::optional<std::filesystem::path> thumbnail_file(const std::filesystem::path& dir, const std::string& id) {
  if (id.find_first_of("/\\:") != std::string::npos || id.find("..") != std::string::npos) return std::nullopt;
  std::string file = id;
  file += ".jpg";
  return dir / file;
}

// "return connection accept failed for {name} ({id}): {error}": logged, and
// recorded as the site's return feed's last error.
void report_accept_failure(const RelayContext& context, const Source& site, std::string_view error) {
  std::string text = "return connection accept failed for ";
  text += site.name;
  text += " (";
  text += site.id;
  text += "): ";
  text += error;
  append_log(text);
  context.telemetry.diagnostics.record_error(return_feed_key(site.id), std::move(text));
}

// Reports the matched calls whose handshake never completed, once a sweep.
asio::awaitable<void> sweep_failed_handshakes(std::shared_ptr<MatchedCalls> matched, RelayContext context) {
  for (;;) {
    co_await pause(kMatchedCallSweep);
    for (const auto& site : matched->take_stale()) {
      report_accept_failure(context, site, "the handshake did not complete after the stream id matched");
    }
  }
}

}  // namespace

std::string return_stream_id(std::uint32_t index) {
  std::string id = "return_site_";
  id += std::to_string(index);
  return id;
}

std::string return_feed_key(std::string_view site_id) {
  std::string key = "return_";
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

  // Runs on the SRT library's thread during each handshake: one short read
  // of the configuration, then the answer. Calls on this port are decided
  // one at a time in arrival order.
  SrtListenCallback on_call = [config, matched](const SrtIncomingCall& call) {
    auto site = find_site(*config, call.stream_id);
    if (!site) {
      log_rejection(call.stream_id);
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
  // Lives as long as the listener: aborted with the multiplexer.
  struct Sweeper {
    TaskHandle task;
    ~Sweeper() { task.abort(); }
  } sweeper{spawn_task(executor, "return handshake sweep", sweep_failed_handshakes(matched, context))};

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
      append_log(line);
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
      log_rejection(stream_id);
      connection.close();
      continue;
    }

    const std::string key = return_feed_key(site->id);
    if (feeds.is_running(key)) {
      std::string line = "return connection for ";
      line += site->name;
      line += " (";
      line += site->id;
      line += ") replaces the running return feed";
      append_log(line);
    }
    auto feed = return_feed_task(std::move(*site), std::move(connection), context, thumbnails);
    // A newer call of the site replaces its running feed; the new one starts
    // once the old one has ended.
    feeds.restart(key, std::move(feed));
  }
}

asio::awaitable<void> return_feed_task(Source site, SrtSocket connection, RelayContext context,
                                       ThumbnailService thumbnails) {
  const auto executor = co_await asio::this_coro::executor;
  RelayBookkeeping book = context.bookkeeping(return_feed_key(site.id), return_feed_label(site.name), false);
  book.event_after_tables = true;
  const std::string& key = book.key;
  const MulticastGroup return_group = MulticastGroup::return_feed(site.index);

  book.connected();
  // Replacing a feed leaves its thumbnail running for the new one, which
  // then finds it running.
  (void)start_thumbnail_process(thumbnails, key, return_group);
  auto mirror_sender = context.sender(executor);

  {
    StatsForwarderTask forwarder(executor, connection, key, context.telemetry.srt_stats, SrtStatsSide::sending);
    RouteLookup route = [config = context.config, site_id = site.id] { return return_feed_address(*config, site_id); };
    PushLoopOptions options;
    options.traffic = context.telemetry.traffic;
    options.traffic_key = key;
    options.slate_when_unrouted = true;
    options.route_check = context.timings.route_check;
    options.feed_stale_after = context.timings.feed_stale_after;
    options.config_changes = context.config;
    options.fell_behind = [book](std::string text) { book.record_error(std::move(text)); };
    if (mirror_sender) options.mirror = PushMirror{&*mirror_sender, return_group};
    // However the push ended, the site has to call again.
    const auto ended = co_await run_push_loop(connection, std::move(route), std::move(options));
    (void)ended;
    forwarder.abort();
  }
  connection.close();

  // The thumbnail's FFmpeg is gone before its picture is removed; stopped
  // without waiting, it could write the picture once more afterwards.
  if (auto thumbnail = stop_thumbnail_process(thumbnails, key)) co_await thumbnail->finished();
  if (auto file = thumbnail_file(thumbnails.dir, key)) {
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
  }
  book.disconnected();
}

}  // namespace vantorelle
