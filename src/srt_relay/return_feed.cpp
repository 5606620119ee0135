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

#include "common/task.hpp"
#include "common/utf8.hpp"
#include "common/log.hpp"
#include "srt_relay/telemetry/stats_forwarder.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/push_loop.hpp"
#include "srt_relay/routing.hpp"
#include "srt_relay/thumbnails.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a matched call may wait to be taken from the listener before its
// record is forgotten (its handshake failed after the match, e.g. an
// encrypted caller). Accepts follow matches within milliseconds.
constexpr std::chrono::seconds kMatchedCallKeep{30};

void rethrow_if_aborted(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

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
    std::erase_if(entries_, [&](const Entry& e) {
      return now - e.at > kMatchedCallKeep || (e.peer == peer && e.stream_id == stream_id);
    });
    entries_.push_back(Entry{peer, std::string(stream_id), std::move(site), now});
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

// The sending side's statistics forwarder of one connection, stopped when
// the feed ends and also when the feed is aborted, so nothing of the feed
// outlives it.
class ForwarderTask {
 public:
  ForwarderTask(const asio::any_io_executor& executor, const SrtSocket& connection, const std::string& key,
                const SrtSocketStats& table) {
    auto body = srt_stats_forwarder(connection.stats_source(), key, table, SrtStatsSide::sending);
    std::string name = key;
    name += " statistics";
    handle_ = spawn_task(executor, std::move(name), std::move(body));
  }
  ForwarderTask(const ForwarderTask&) = delete;
  ForwarderTask& operator=(const ForwarderTask&) = delete;
  ~ForwarderTask() { handle_.abort(); }

  void abort() const { handle_.abort(); }

 private:
  TaskHandle handle_;
};

// The picture file of a thumbnail id, when the id makes a plain file name
// inside the thumbnails folder (a hand-edited configuration may hold any id).
std::optional<std::filesystem::path> thumbnail_file(const std::filesystem::path& dir, const std::string& id) {
  if (id.find_first_of("/\\:") != std::string::npos || id.find("..") != std::string::npos) return std::nullopt;
  std::string file = id;
  file += ".jpg";
  return dir / file;
}

void append_hex(std::string& out, const char* prefix, unsigned value) {
  static const char* const digits = "0123456789abcdef";
  out += prefix;
  if (value >= 0x10) out.push_back(digits[(value >> 4) & 0xF]);
  out.push_back(digits[value & 0xF]);
  out.push_back('}');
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
  const std::string_view text = *stream_id;
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
      append_hex(out, "\\x{", c);
      ++pos;
      continue;
    }
    if (length > 1) {
      // U+0080 to U+009F (C1 controls) are the two-byte forms C2 80 to C2 9F.
      const auto second = static_cast<unsigned char>(text[pos + 1]);
      if (c == 0xC2 && second < 0xA0) {
        append_hex(out, "\\u{", second);
      } else {
        out.append(text.substr(pos, length));
      }
      pos += length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_hex(out, "\\u{", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++pos;
  }
  out += '"';
  return out;
}

asio::awaitable<void> return_multiplexer(ThumbnailService thumbnails, ConfigHandle config, EventLog events,
                                         TrafficStats traffic, EndpointDiagnostics diagnostics,
                                         SrtSocketStats srt_stats) {
  const auto executor = co_await asio::this_coro::executor;
  auto matched = std::make_shared<MatchedCalls>();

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
  const SrtSettings settings{};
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

  for (;;) {
    auto [accept_error, connection] = co_await listener.async_accept(kTuple);
    if (accept_error) {
      rethrow_if_aborted(accept_error);
      if (!listener.is_open() || accept_error == asio::error::bad_descriptor ||
          srt_connection_ended(accept_error)) {
        co_return;
      }
      // The call was matched but its connection could not be taken over;
      // which site it was is not known any more.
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

    std::string name = return_feed_key(site->id);
    auto feed = return_feed_task(std::move(*site), std::move(connection), thumbnails, config, events, traffic,
                                 diagnostics, srt_stats);
    (void)spawn_task(executor, std::move(name), std::move(feed));
  }
}

asio::awaitable<void> return_feed_task(Source site, SrtSocket connection, ThumbnailService thumbnails,
                                       ConfigHandle config, EventLog events, TrafficStats traffic,
                                       EndpointDiagnostics diagnostics, SrtSocketStats srt_stats) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string key = return_feed_key(site.id);
  const std::string label = return_feed_label(site.name);
  const MulticastGroup return_group = MulticastGroup::return_feed(site.index);

  events.push(label + " connected");
  traffic.mark_connected(key);
  diagnostics.record_connected(key);
  // A second connection of the same site finds the thumbnail running.
  (void)start_thumbnail_process(thumbnails, key, return_group);
  auto mirror_sender = create_multicast_sender(executor);

  {
    ForwarderTask forwarder(executor, connection, key, srt_stats);
    RouteLookup route = [config, site_id = site.id] { return return_feed_address(*config, site_id); };
    PushLoopOptions options;
    options.traffic = traffic;
    options.traffic_key = key;
    options.slate_when_unrouted = true;
    if (mirror_sender) options.mirror = PushMirror{&*mirror_sender, return_group};
    // However the push ended, the site has to call again.
    const auto ended = co_await run_push_loop(connection, std::move(route), std::move(options));
    (void)ended;
    forwarder.abort();
  }
  connection.close();

  (void)thumbnails.processes.stop(thumbnail_process_name(key));
  if (auto file = thumbnail_file(thumbnails.dir, key)) {
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
  }
  traffic.mark_disconnected(key);
  diagnostics.record_disconnected(key);
  events.push(label + " disconnected");
}

}  // namespace vantorelle
