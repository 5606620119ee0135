// Station handlers: add, remove and reconfigure stations, bringing their
// relays in line where a change needs it.

#include "server/station_handlers.hpp"

#include <algorithm>

#include "config/destinations.hpp"
#include "server/api.hpp"
#include "server/api_error.hpp"
#include "server/bodies.hpp"
#include "server/path_ids.hpp"
#include "server/relay_lifecycle.hpp"
#include "server/snapshots.hpp"

namespace vantorelle {

// Parses the body, adds the station inside one configuration write, starts its relays, then saves
// and broadcasts. The relays are started before the save, so a failed save answers an error while
// the relays already run. The reply is 201 with the added station.
boost::asio::awaitable<HttpResponse> post_stations(AppState state, HttpRequest request) {
  auto body = read_json_body(request, parse_body<AddDestinationRequest>);
  if (!body) co_return std::move(body).error();
  auto added = state.config->write([&](MatrixState& c) {
    // A body without a protocol adds an SRT station.
    return add_station(c, body->name, body->host, body->protocol.value_or(Protocol::Srt), body->dest_port,
                       body->dest_path, body->ndi_output_name, body->ndi_output_width, body->ndi_output_height);
  });
  if (!added) co_return ApiError(added.error()).to_response();
  co_await align_station_relays(state, added->id, Launch::Start);
  if (auto saved = co_await persist_and_broadcast_async(state); !saved) co_return ApiError(saved.error()).to_response();
  // The mask is applied to a copy, so only the reply loses the real passphrase.
  Destination reply = *added;
  mask_passphrase(reply);
  co_return json_reply(nlohmann::ordered_json(reply), http::status::created);
}

// A refused id answers station-not-found before anything is touched. The station and its relays go
// together, and only then is the configuration saved.
boost::asio::awaitable<HttpResponse> delete_station(AppState state, std::string id) {
  if (is_refused_path_id(id)) co_return ApiError(ConfigError::station_not_found(id)).to_response();
  auto removed = co_await delete_station_with_relays(state, id);
  if (!removed) co_return ApiError(removed.error()).to_response();
  co_return co_await saved_or_error(state);
}

// The body is parsed before the id is checked, so a malformed body answers its own error even for
// a refused id.
boost::asio::awaitable<HttpResponse> post_station_ports(AppState state, std::string id, HttpRequest request) {
  auto body = read_json_body(request, parse_body<SetDestinationPortsRequest>);
  if (!body) co_return std::move(body).error();
  if (is_refused_path_id(id)) co_return ApiError(ConfigError::station_not_found(id)).to_response();
  // The new ports and the program output port are validated and stored by set_station_ports; a
  // failure leaves the relays alone.
  auto set = state.config->write(
      [&](MatrixState& c) { return set_station_ports(c, id, body->slot_base_port, body->program_out_port); });
  if (!set) co_return ApiError(set.error()).to_response();
  // The relays start again on the station as it now stands; a station
  // removed meanwhile has lost them with its delete.
  co_await align_station_relays(state, id, Launch::Restart);
  co_return co_await saved_or_error(state);
}

boost::asio::awaitable<HttpResponse> post_station_srt_config(AppState state, std::string id, HttpRequest request) {
  auto body = read_json_body(request, parse_body<SetSrtConfigRequest>);
  if (!body) co_return std::move(body).error();
  if (is_refused_path_id(id)) co_return ApiError(ConfigError::station_not_found(id)).to_response();
  // The length rule is checked before the write, so a refused passphrase answers 422 and the
  // configuration is never locked.
  if (is_refused_passphrase(body->passphrase)) {
    co_return ApiError::unprocessable(std::string(kPassphraseLengthError)).to_response();
  }
  // The mask is swapped for the stored passphrase inside the write, so the lookup reads the same
  // state the update changes. If no station has this id, the mask is passed on as it is.
  auto set = state.config->write([&](MatrixState& c) -> Expected<void, ConfigError> {
    auto passphrase = body->passphrase;
    // The mask that replies carry stands for the passphrase already set.
    if (passphrase == kPassphraseMask) {
      const auto it = std::find_if(c.stations.begin(), c.stations.end(), [&](const Destination& d) { return d.id == id; });
      if (it != c.stations.end()) passphrase = it->srt_passphrase;
    }
    return set_station_srt_config(c, id, body->latency_ms, std::move(passphrase));
  });
  if (!set) co_return ApiError(set.error()).to_response();
  // The relays start again on the station as it now stands; a station
  // removed meanwhile has lost them with its delete.
  co_await align_station_relays(state, id, Launch::Restart);
  co_return co_await saved_or_error(state);
}

// Only the configuration changes here: no relay is restarted for a new input, and the result is
// saved and broadcast like the others.
boost::asio::awaitable<HttpResponse> post_station_source(AppState state, std::string id, HttpRequest request) {
  auto body = read_json_body(request, parse_body<FeedSource>);
  if (!body) co_return std::move(body).error();
  if (is_refused_path_id(id)) co_return ApiError(ConfigError::station_not_found(id)).to_response();
  auto set = state.config->write([&](MatrixState& c) { return set_station_source(c, id, *body); });
  if (!set) co_return ApiError(set.error()).to_response();
  co_return co_await saved_or_error(state);
}

}  // namespace vantorelle
