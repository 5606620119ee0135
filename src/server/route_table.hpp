#pragma once
// The gateway's route table: every API route, the live-state websocket and
// the dashboard fallback, each bound to the handler given for it. A route
// whose handler is not given answers 501 {"error":"not implemented"}, so the
// table is always complete.

#include <string_view>
#include <vector>

#include "server/router.hpp"

namespace vantorelle {

struct ApiHandlers {
  Handler get_state;
  Handler post_sites;
  Handler delete_site;
  Handler get_site_ingest;
  Handler post_site_ingest;
  Handler delete_site_ingest;
  Handler post_site_srt_config;
  Handler post_return_route;
  Handler post_stations;
  Handler delete_station;
  Handler post_station_ports;
  Handler post_station_srt_config;
  Handler post_station_source;
  Handler post_route;
  Handler post_presets;
  Handler delete_preset;
  Handler execute_preset;
  Handler get_events;
  Handler get_interfaces;
  Handler get_ndi_sources;
  Handler get_peplink_status;
  Handler put_peplink_credentials;
  Handler put_peplink_device_subnet;
  Handler get_external_ip;
  Handler get_thumbnail;
  Handler post_gateway;
  Handler get_slate_image;
  Handler post_slate_image;
  Handler delete_slate_image;
  Handler get_version;
  Handler get_update_check;
  // GET /ws once the upgrade is taken.
  WebsocketHandler ws_handler;
  // Every other path, any method. Unset: 404 with an empty body.
  Handler serve_frontend;
};

struct RouteSpec {
  http::verb method;
  std::string_view path;
  std::string_view name;  // the handler's name, as in ApiHandlers
  Handler ApiHandlers::*handler;
};

// The API routes in table order (the websocket route /ws is not among them).
const std::vector<RouteSpec>& api_routes();

inline constexpr std::string_view kWebsocketPath = "/ws";

// 501, {"error":"not implemented"}.
HttpResponse not_implemented_response();

Router build_route_table(ApiHandlers handlers);

}  // namespace vantorelle
