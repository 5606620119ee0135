// Routing and preset handlers: the operator's routing controls. None of them
// touches a relay: the relays re-read the routing every 250 ms.

#include "server/routing_handlers.hpp"

#include <algorithm>

#include "config/operations.hpp"
#include "server/api.hpp"
#include "server/api_error.hpp"
#include "server/snapshots.hpp"

namespace vantorelle {

namespace {

// Searches the stations one by one for the id. The pointer points into `config`, so it is only
// good while the caller still holds that configuration, which is why callers use it inside a read
// lambda.
const Destination* find_station(const MatrixState& config, const std::string& id) {
  const auto it = std::find_if(config.stations.begin(), config.stations.end(),
                               [&](const Destination& d) { return d.id == id; });
  return it == config.stations.end() ? nullptr : &*it;
}

}  // namespace

// A site feed gives that site's name, and a program-out feed gives its station's name with "'s
// program-out". A feed whose id no longer matches, or a feed of any other kind, gives nullopt,
// which post_route turns into "Route removed".
std::optional<std::string> route_source_label(const MatrixState& config, const FeedSource& feed) {
  if (feed.is_source()) {
    const auto it = config.remote_sites.find(feed.id());
    if (it == config.remote_sites.end()) return std::nullopt;
    return it->second.name;
  }
  if (feed.is_program_out()) {
    const Destination* station = find_station(config, feed.id());
    if (station == nullptr) return std::nullopt;
    return station->name + "'s program-out";
  }
  return std::nullopt;
}

boost::asio::awaitable<HttpResponse> post_route(AppState state, HttpRequest request) {
  auto body = read_json_body(request, parse_body<RouteRequest>);
  if (!body) co_return std::move(body).error();
  const DestinationId slot{body->station_id, body->slot};
  // The route changes under the write lock first; a refused change answers its ConfigError, and
  // nothing is logged or saved.
  auto applied = state.config->write([&](MatrixState& c) { return apply_route(c, slot, body->source); });
  if (!applied) co_return ApiError(applied.error()).to_response();

  // The labels are read in a second lock after the change, so they show the configuration as it
  // now stands; an unknown station falls back to its raw id. Example: source "North" routed to
  // station "Studio A" slot 2 gives "Route applied: North -> Studio A Slot 2".
  const std::string event = state.config->read([&](const MatrixState& c) {
    const Destination* station = find_station(c, body->station_id);
    const std::string station_label = station ? station->name : body->station_id;
    const std::string slot_text = std::to_string(body->slot);
    if (auto source = route_source_label(c, body->source)) {
      return "Route applied: " + *source + " -> " + station_label + " Slot " + slot_text;
    }
    return "Route removed: " + station_label + " Slot " + slot_text;
  });
  // The event is pushed before saving, so it is recorded even when the save that follows fails.
  state.events.push(event);
  co_return co_await saved_or_error(state);
}

boost::asio::awaitable<HttpResponse> post_return_route(AppState state, std::string id, HttpRequest request) {
  auto body = read_json_body(request, parse_body<FeedSource>);
  if (!body) co_return std::move(body).error();
  auto applied = state.config->write([&](MatrixState& c) { return set_return_route(c, id, *body); });
  if (!applied) co_return ApiError(applied.error()).to_response();
  co_return co_await saved_or_error(state);
}

boost::asio::awaitable<HttpResponse> post_presets(AppState state, HttpRequest request) {
  auto body = read_json_body(request, parse_body<Preset>);
  if (!body) co_return std::move(body).error();
  // insert_or_assign replaces any preset with the same id as a whole; this write cannot be
  // refused, and only the save can fail.
  state.config->write([&](MatrixState& c) { c.presets.insert_or_assign(body->id, *body); });
  co_return co_await saved_or_error(state);
}

boost::asio::awaitable<HttpResponse> delete_preset(AppState state, std::string id) {
  auto removed = state.config->write([&](MatrixState& c) { return remove_preset(c, id); });
  if (!removed) co_return ApiError(removed.error()).to_response();
  co_return co_await saved_or_error(state);
}

boost::asio::awaitable<HttpResponse> execute_preset(AppState state, std::string id) {
  auto applied = state.config->write([&](MatrixState& c) { return apply_preset(c, id); });
  if (!applied) co_return ApiError(applied.error()).to_response();
  // This read comes after apply_preset; if the preset has gone by then, the event names it by its
  // id.
  const std::string label = state.config->read([&](const MatrixState& c) {
    const auto it = c.presets.find(id);
    return it == c.presets.end() ? id : it->second.name;
  });
  state.events.push("Preset applied: " + label);
  co_return co_await saved_or_error(state);
}

}  // namespace vantorelle
