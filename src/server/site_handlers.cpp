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
#include "srt_relay/thumbnails.hpp"

namespace vantorelle {

namespace {

HttpResponse site_not_found(const std::string& id) { return ApiError(ConfigError::site_not_found(id)).to_response(); }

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
  (void)co_await start_site_ingest(state, added->id);
  if (auto saved = co_await persist_and_broadcast_async(state); !saved) co_return ApiError(saved.error()).to_response();
  Source reply = *added;
  mask_passphrase(reply);
  co_return json_reply(nlohmann::ordered_json(reply), http::status::created);
}

boost::asio::awaitable<HttpResponse> delete_site(AppState state, std::string id) {
  if (is_refused_path_id(id)) co_return site_not_found(id);
  auto removed = co_await delete_site_with_ingest(state, id);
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

boost::asio::awaitable<HttpResponse> post_site_ingest(AppState state, std::string id) {
  if (is_refused_path_id(id)) co_return site_not_found(id);
  if (auto started = co_await start_site_ingest(state, id); !started) co_return started.error().to_response();
  co_return no_content();
}

boost::asio::awaitable<HttpResponse> delete_site_ingest(AppState state, std::string id) {
  if (is_refused_path_id(id)) co_return ApiError(NamedTaskError::not_found(id)).to_response();
  // Answered once the ingest has ended and the thumbnail's child has been
  // reaped, so a start that follows never runs beside them.
  if (auto stopped = co_await stop_site_ingest(state, id); !stopped) co_return ApiError(stopped.error()).to_response();
  broadcast_state(state, state.config->copy());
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

  // A running ingest starts again with the new settings; a site removed
  // meanwhile answers 404, its ingest gone with its delete.
  if (auto restarted = co_await restart_site_ingest(state, id); !restarted) co_return restarted.error().to_response();
  if (auto saved = co_await persist_and_broadcast_async(state); !saved) co_return ApiError(saved.error()).to_response();
  co_return no_content();
}

}  // namespace vantorelle
