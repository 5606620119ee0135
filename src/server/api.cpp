/*
 * Builds the gateway's router by filling an ApiHandlers record with one handler per route and
 * handing it to build_route_table. Each handler captures its own AppState copy, and every copy
 * shares the same tables and channels, so all handlers see one state. Handlers whose work never
 * waits go through sync_handler, which wraps them in a coroutine that returns at once. The others
 * return the awaitable of their handler function, passing on the moved request and, where the
 * route has one, its "id" path parameter.
 */
#include "server/api.hpp"

#include <utility>

#include "server/frontend.hpp"
#include "server/peplink.hpp"
#include "server/picture_handlers.hpp"
#include "server/route_table.hpp"
#include "server/routing_handlers.hpp"
#include "server/site_handlers.hpp"
#include "server/snapshots.hpp"
#include "server/station_handlers.hpp"
#include "server/system.hpp"
#include "server/websocket.hpp"

namespace vantorelle {

HttpResponse no_content() { return make_response(http::status::no_content); }

// dump here uses nlohmann's default strict error handling, so a string that is not UTF-8 throws.
// error_body instead replaces such bytes. ordered_json keeps members in insertion order.
HttpResponse json_reply(const nlohmann::ordered_json& body, http::status status) {
  return json_response(status, body.dump());
}

namespace {

using boost::asio::awaitable;

// A handler that answers at once from the state.
template <class F>
Handler sync_handler(AppState state, F f) {
  // The state and f live in the lambda object, and request and params are taken by value into the
  // coroutine. f runs synchronously before the only co_return, so nothing is awaited in between.
  return [state = std::move(state), f = std::move(f)](HttpRequest request, PathParams params) -> awaitable<HttpResponse> {
    co_return f(state, request, params);
  };
}

}  // namespace

Router build_router(AppState state) {
  ApiHandlers h;
  // The sync handlers take the state as a const reference and return an HttpResponse directly.
  // get_interfaces and get_version ignore the state entirely.
  h.get_state = sync_handler(state, [](const AppState& s, const HttpRequest&, const PathParams&) { return get_state(s); });
  h.get_events =
      sync_handler(state, [](const AppState& s, const HttpRequest&, const PathParams&) { return get_events(s); });
  h.get_interfaces =
      sync_handler(state, [](const AppState&, const HttpRequest&, const PathParams&) { return get_interfaces(); });
  // These lambdas are not coroutines themselves: they return the awaitable that the handler
  // function gives back.
  h.get_external_ip = [state](HttpRequest, PathParams) { return get_external_ip(state); };
  h.post_gateway = [state](HttpRequest request, PathParams) { return post_gateway(state, std::move(request)); };
  h.get_version =
      sync_handler(state, [](const AppState&, const HttpRequest&, const PathParams&) { return get_version(); });
  h.get_update_check = [state](HttpRequest, PathParams) { return get_update_check(state); };
  h.get_ndi_sources =
      sync_handler(state, [](const AppState& s, const HttpRequest&, const PathParams&) { return get_ndi_sources(s); });

  // Peplink.
  h.get_peplink_status = [state](HttpRequest, PathParams) { return get_peplink_status(state); };
  h.put_peplink_credentials = [state](HttpRequest r, PathParams) { return put_peplink_credentials(state, std::move(r)); };
  h.put_peplink_device_subnet = [state](HttpRequest r, PathParams) {
    return put_peplink_device_subnet(state, std::move(r));
  };

  // Routing and presets.
  h.post_route = [state](HttpRequest r, PathParams) { return post_route(state, std::move(r)); };
  // The "id" path parameter is read from the route match and passed as the site, station,
  // destination or preset identifier the handler works on.
  h.post_return_route = [state](HttpRequest r, PathParams p) { return post_return_route(state, p.get("id"), std::move(r)); };
  h.post_presets = [state](HttpRequest r, PathParams) { return post_presets(state, std::move(r)); };
  h.delete_preset = [state](HttpRequest, PathParams p) { return delete_preset(state, p.get("id")); };
  h.execute_preset = [state](HttpRequest, PathParams p) { return execute_preset(state, p.get("id")); };

  // Stations.
  h.post_stations = [state](HttpRequest r, PathParams) { return post_stations(state, std::move(r)); };
  h.delete_station = [state](HttpRequest, PathParams p) { return delete_station(state, p.get("id")); };
  h.post_station_ports = [state](HttpRequest r, PathParams p) {
    return post_station_ports(state, p.get("id"), std::move(r));
  };
  h.post_station_srt_config = [state](HttpRequest r, PathParams p) {
    return post_station_srt_config(state, p.get("id"), std::move(r));
  };
  h.post_station_source = [state](HttpRequest r, PathParams p) { return post_station_source(state, p.get("id"), std::move(r)); };

  // Sites.
  h.post_sites = [state](HttpRequest r, PathParams) { return post_sites(state, std::move(r)); };
  h.delete_site = [state](HttpRequest, PathParams p) { return delete_site(state, p.get("id")); };
  // get_site_ingest answers at once from the state, while posting and deleting a site's ingest
  // wait.
  h.get_site_ingest = sync_handler(state, [](const AppState& s, const HttpRequest&, const PathParams& p) {
    return get_site_ingest(s, p.get("id"));
  });
  h.post_site_ingest = [state](HttpRequest, PathParams p) { return post_site_ingest(state, p.get("id")); };
  h.delete_site_ingest = [state](HttpRequest, PathParams p) { return delete_site_ingest(state, p.get("id")); };
  h.post_site_srt_config = [state](HttpRequest r, PathParams p) {
    return post_site_srt_config(state, p.get("id"), std::move(r));
  };

  // The slate picture and thumbnails.
  h.get_slate_image = [state](HttpRequest, PathParams) { return get_slate_image(state); };
  h.post_slate_image = [state](HttpRequest r, PathParams) { return post_slate_image(state, std::move(r)); };
  // Deleting the slate picture needs no waiting, unlike reading or uploading it.
  h.delete_slate_image = sync_handler(state, [](const AppState& s, const HttpRequest&, const PathParams&) {
    return delete_slate_image(s);
  });
  h.get_thumbnail = [state](HttpRequest, PathParams p) { return get_thumbnail(state, p.get("id")); };

  // The websocket feed gets two functions: one gives the stored state text, and one subscribes to
  // state_tx, which carries one compact state text per message.
  h.ws_handler = live_state_websocket(LiveStateFeed{
      [state] { return stored_state_text(state); },
      [state] { return state.state_tx.subscribe(); },
  });
  // The frontend answer depends only on the request target, and route parameters are ignored.
  h.serve_frontend = [](HttpRequest r, PathParams) -> awaitable<HttpResponse> { co_return serve_frontend(r.target()); };
  return build_route_table(std::move(h));
}

}  // namespace vantorelle
