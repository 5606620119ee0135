// Site handlers: add and remove remote sites, change a site's SRT settings,
// and start, stop and query its ingest.

#include "server/site_handlers.hpp"

#include "config/operations.hpp"
#include "server/api.hpp"
#include "server/api_error.hpp"
#include "server/bodies.hpp"
#include "server/path_ids.hpp"
#include "server/relay_lifecycle.hpp"
#include "server/snapshots.hpp"
#include "srt_relay/return_feed.hpp"
#include "srt_relay/thumbnails.hpp"

namespace vantorelle {

namespace {

HttpResponse site_not_found(const std::string& id) { return ApiError(ConfigError::site_not_found(id)).to_response(); }

std::optional<Source> site_copy(const AppState& state, const std::string& id) {
  return state.config->read([&](const MatrixState& c) -> std::optional<Source> {
    const auto it = c.remote_sites.find(id);
    if (it == c.remote_sites.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

boost::asio::awaitable<HttpResponse> post_sites(AppState state, HttpRequest request) {
  auto body = read_json_body(request, parse_body<AddSourceRequest>);
  if (!body) co_return std::move(body).error();
  auto added = state.config->write([&](MatrixState& c) {
    return add_site(c, body->name, body->protocol.value_or(Protocol::Srt), body->ndi_source_name);
  });
  if (!added) co_return ApiError(added.error()).to_response();
  // A new site receives at once: its ingest and thumbnail start as the
  // ingest start request would start them (an NDI site without discovery
  // simply stays stopped).
  if (start_source(state, *added)) start_site_thumbnail(state, *added);
  if (auto saved = co_await persist_and_broadcast_async(state); !saved) co_return ApiError(saved.error()).to_response();
  Source reply = *added;
  mask_passphrase(reply);
  co_return json_reply(nlohmann::ordered_json(reply), http::status::created);
}

boost::asio::awaitable<HttpResponse> delete_site(AppState state, std::string id) {
  if (is_refused_path_id(id)) co_return site_not_found(id);
  NamedTaskRegistry sessions = state.sessions;
  // The ingest has ended before its telemetry is forgotten, so it cannot
  // write any of it back; the thumbnail's FFmpeg is gone before its picture
  // is removed, so it cannot write the picture once more afterwards.
  const TaskHandle ingest = sessions.handle(id);
  (void)sessions.stop(id);
  auto thumbnail = stop_thumbnail_process(state.thumbnails, id);
  if (ingest) co_await ingest.finished();
  if (thumbnail) co_await thumbnail->finished();
  std::error_code ec;
  std::filesystem::remove(state.thumbnails.dir / (id + ".jpg"), ec);
  state.telemetry.forget(id);
  state.telemetry.forget(return_feed_key(id));
  state.peplink_links.remove(id);
  auto removed = state.config->write([&](MatrixState& c) { return remove_site(c, id); });
  if (!removed) co_return ApiError(removed.error()).to_response();
  if (auto saved = co_await persist_and_broadcast_async(state); !saved) co_return ApiError(saved.error()).to_response();
  co_return no_content();
}

HttpResponse get_site_ingest(const AppState& state, const std::string& id) {
  IngestStatus status;
  if (!is_refused_path_id(id)) {
    NamedTaskRegistry sessions = state.sessions;
    status.ingest_running = sessions.is_running(id);
    status.thumbnail_running = thumbnail_process_running(state.thumbnails, id);
  }
  return json_reply(nlohmann::ordered_json(status));
}

HttpResponse post_site_ingest(const AppState& state, const std::string& id) {
  if (is_refused_path_id(id)) return site_not_found(id);
  auto site = site_copy(state, id);
  if (!site) return site_not_found(id);
  if (auto started = start_source(state, *site); !started) return started.error().to_response();
  start_site_thumbnail(state, *site);
  return no_content();
}

boost::asio::awaitable<HttpResponse> delete_site_ingest(AppState state, std::string id) {
  if (is_refused_path_id(id)) co_return ApiError(NamedTaskError::not_found(id)).to_response();
  NamedTaskRegistry sessions = state.sessions;
  auto ingest = sessions.take(id);
  if (!ingest) co_return ApiError(ingest.error()).to_response();
  auto thumbnail = stop_thumbnail_process(state.thumbnails, id);
  state.telemetry.tracker.set_connected(id, false);
  broadcast_state(state, state.config->copy());
  // Answered once the ingest has let go of its port and the thumbnail's
  // child has been reaped, so a start that follows never races them.
  co_await ingest->finished();
  if (thumbnail) co_await thumbnail->finished();
  co_return no_content();
}

boost::asio::awaitable<HttpResponse> post_site_srt_config(AppState state, std::string id, HttpRequest request) {
  auto body = read_json_body(request, parse_body<SetSrtConfigRequest>);
  if (!body) co_return std::move(body).error();
  if (is_refused_path_id(id)) co_return site_not_found(id);
  if (is_refused_passphrase(body->passphrase)) {
    co_return ApiError::unprocessable(std::string(kPassphraseLengthError)).to_response();
  }
  auto set = state.config->write([&](MatrixState& c) -> Expected<void, ConfigError> {
    auto passphrase = body->passphrase;
    // The mask that replies carry stands for the passphrase already set.
    if (passphrase == kPassphraseMask) {
      const auto it = c.remote_sites.find(id);
      if (it != c.remote_sites.end()) passphrase = it->second.srt_passphrase;
    }
    return set_site_srt_config(c, id, body->latency_ms, std::move(passphrase));
  });
  if (!set) co_return ApiError(set.error()).to_response();

  NamedTaskRegistry sessions = state.sessions;
  if (sessions.is_running(id)) {
    auto site = site_copy(state, id);
    if (!site) {
      (void)sessions.stop(id);
      co_return site_not_found(id);
    }
    // The new listener binds only once the old one has let go of the port.
    if (auto started = start_source(state, *site, Launch::Restart); !started) co_return started.error().to_response();
  }
  if (auto saved = co_await persist_and_broadcast_async(state); !saved) co_return ApiError(saved.error()).to_response();
  co_return no_content();
}

}  // namespace vantorelle
