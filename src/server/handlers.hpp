#pragma once
// The API handlers that change the configuration or drive the relays:
// routing and presets, stations, sites, the slate picture and thumbnails.
// Each answers a complete response; errors go through ApiError.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

// Routing and presets.
HttpResponse post_route(const AppState& state, const HttpRequest& request);
HttpResponse post_return_route(const AppState& state, const std::string& id, const HttpRequest& request);
HttpResponse post_presets(const AppState& state, const HttpRequest& request);
HttpResponse delete_preset(const AppState& state, const std::string& id);
HttpResponse execute_preset(const AppState& state, const std::string& id);
// "Route applied: ..." names the source: a site's name, "{station}'s
// program-out", or none for an empty or vanished feed.
std::optional<std::string> route_source_label(const MatrixState& config, const FeedSource& feed);

// Stations.
HttpResponse post_stations(const AppState& state, const HttpRequest& request);
boost::asio::awaitable<HttpResponse> delete_station(AppState state, std::string id);
boost::asio::awaitable<HttpResponse> post_station_ports(AppState state, std::string id, HttpRequest request);
boost::asio::awaitable<HttpResponse> post_station_srt_config(AppState state, std::string id, HttpRequest request);
HttpResponse post_station_source(const AppState& state, const std::string& id, const HttpRequest& request);

// Sites.
HttpResponse post_sites(const AppState& state, const HttpRequest& request);
HttpResponse delete_site(const AppState& state, const std::string& id);
HttpResponse get_site_ingest(const AppState& state, const std::string& id);
HttpResponse post_site_ingest(const AppState& state, const std::string& id);
HttpResponse delete_site_ingest(const AppState& state, const std::string& id);
boost::asio::awaitable<HttpResponse> post_site_srt_config(AppState state, std::string id, HttpRequest request);

// The slate picture and thumbnails.
boost::asio::awaitable<HttpResponse> get_slate_image(AppState state);
boost::asio::awaitable<HttpResponse> post_slate_image(AppState state, HttpRequest request);
HttpResponse delete_slate_image(const AppState& state);
boost::asio::awaitable<HttpResponse> get_thumbnail(AppState state, std::string id);
// The Content-Type of a slate picture, from its first bytes.
std::string_view sniff_image_type(std::string_view bytes);
// 1 to 256 ASCII letters, digits, "-" and "_".
bool is_thumbnail_id(std::string_view id);

}  // namespace vantorelle
