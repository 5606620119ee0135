/*
 * Turns an ApiHandlers value into a Router. api_routes holds one fixed entry per API route: its
 * method, path pattern, name and a pointer to the matching ApiHandlers member. build_route_table
 * walks that table and registers each member it finds. Any member left empty is replaced by a
 * handler that answers 501, so every path in the table is routed. /ws becomes a websocket route,
 * or a 501 GET route if no websocket handler was given. The frontend handler, when set, replaces
 * the router's fallback.
 */
#include "server/route_table.hpp"

#include <utility>

#include "server/api_error.hpp"

namespace vantorelle {

namespace asio = boost::asio;

namespace {

asio::awaitable<HttpResponse> not_implemented(HttpRequest, PathParams) { co_return not_implemented_response(); }

}  // namespace

const std::vector<RouteSpec>& api_routes() {
  using V = http::verb;
  using H = ApiHandlers;
  // A function-local static, so the vector is built once on the first call and every caller gets
  // the same object by reference.
  static const std::vector<RouteSpec> routes = {
      {V::get, "/api/state", "get_state", &H::get_state},
      {V::post, "/api/sites", "post_sites", &H::post_sites},
      {V::delete_, "/api/sites/:id", "delete_site", &H::delete_site},
      {V::get, "/api/sites/:id/ingest", "get_site_ingest", &H::get_site_ingest},
      {V::post, "/api/sites/:id/ingest", "post_site_ingest", &H::post_site_ingest},
      {V::delete_, "/api/sites/:id/ingest", "delete_site_ingest", &H::delete_site_ingest},
      {V::post, "/api/sites/:id/srt-config", "post_site_srt_config", &H::post_site_srt_config},
      {V::post, "/api/sites/:id/return-route", "post_return_route", &H::post_return_route},
      {V::post, "/api/stations", "post_stations", &H::post_stations},
      {V::delete_, "/api/stations/:id", "delete_station", &H::delete_station},
      {V::post, "/api/stations/:id/ports", "post_station_ports", &H::post_station_ports},
      {V::post, "/api/stations/:id/srt-config", "post_station_srt_config", &H::post_station_srt_config},
      {V::post, "/api/stations/:id/source", "post_station_source", &H::post_station_source},
      {V::post, "/api/route", "post_route", &H::post_route},
      {V::post, "/api/presets", "post_presets", &H::post_presets},
      {V::delete_, "/api/presets/:id", "delete_preset", &H::delete_preset},
      {V::post, "/api/presets/:id/execute", "execute_preset", &H::execute_preset},
      {V::get, "/api/events", "get_events", &H::get_events},
      {V::get, "/api/interfaces", "get_interfaces", &H::get_interfaces},
      {V::get, "/api/ndi/sources", "get_ndi_sources", &H::get_ndi_sources},
      {V::get, "/api/peplink/status", "get_peplink_status", &H::get_peplink_status},
      {V::put, "/api/peplink/credentials", "put_peplink_credentials", &H::put_peplink_credentials},
      {V::put, "/api/peplink/device-subnet", "put_peplink_device_subnet", &H::put_peplink_device_subnet},
      {V::get, "/api/external-ip", "get_external_ip", &H::get_external_ip},
      {V::get, "/api/thumbnails/:id", "get_thumbnail", &H::get_thumbnail},
      {V::post, "/api/gateway", "post_gateway", &H::post_gateway},
      {V::get, "/api/slate-image", "get_slate_image", &H::get_slate_image},
      {V::post, "/api/slate-image", "post_slate_image", &H::post_slate_image},
      {V::delete_, "/api/slate-image", "delete_slate_image", &H::delete_slate_image},
      {V::get, "/api/version", "get_version", &H::get_version},
      {V::get, "/api/update-check", "get_update_check", &H::get_update_check},
  };
  return routes;
}

// The body comes from error_body, so the 501 has the same JSON shape as the other API errors.
HttpResponse not_implemented_response() {
  return json_response(http::status::not_implemented, error_body("not implemented"));
}

Router build_route_table(ApiHandlers handlers) {
  Router router;
  for (const RouteSpec& r : api_routes()) {
    // The pointer-to-member picks the field named in the table row. Handlers arrives by value, so
    // each field can be moved into the router.
    Handler& h = handlers.*(r.handler);
    // Router::route throws on an empty Handler, so this substitution keeps a partly filled
    // ApiHandlers from throwing during registration.
    router.route(r.method, r.path, h ? std::move(h) : Handler(not_implemented));
  }
  // Either branch claims GET /ws, so /ws never reaches the frontend fallback.
  if (handlers.ws_handler) {
    router.websocket(kWebsocketPath, std::move(handlers.ws_handler));
  } else {
    router.route(http::verb::get, kWebsocketPath, not_implemented);
  }
  // Left unset, the Router keeps its own default fallback, an empty 404.
  if (handlers.serve_frontend) router.fallback(std::move(handlers.serve_frontend));
  return router;
}

}  // namespace vantorelle
