#pragma once
// The API handlers that change the configuration or drive the relays:
// routing and presets, stations, sites, the slate picture and thumbnails.
// Each answers a complete response; errors go through ApiError. Handlers
// that save the configuration do so on the blocking pool.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

// Routing and presets.
boost::asio::awaitable<HttpResponse> post_route(AppState state, HttpRequest request);
boost::asio::awaitable<HttpResponse> post_return_route(AppState state, std::string id, HttpRequest request);
boost::asio::awaitable<HttpResponse> post_presets(AppState state, HttpRequest request);
boost::asio::awaitable<HttpResponse> delete_preset(AppState state, std::string id);
boost::asio::awaitable<HttpResponse> execute_preset(AppState state, std::string id);
// "Route applied: ..." names the source: a site's name, "{station}'s
// program-out", or none for an empty or vanished feed.
std::optional<std::string> route_source_label(const MatrixState& config, const FeedSource& feed);

// Stations.
boost::asio::awaitable<HttpResponse> post_stations(AppState state, HttpRequest request);
boost::asio::awaitable<HttpResponse> delete_station(AppState state, std::string id);
boost::asio::awaitable<HttpResponse> post_station_ports(AppState state, std::string id, HttpRequest request);
boost::asio::awaitable<HttpResponse> post_station_srt_config(AppState state, std::string id, HttpRequest request);
boost::asio::awaitable<HttpResponse> post_station_source(AppState state, std::string id, HttpRequest request);

// Sites.
boost::asio::awaitable<HttpResponse> post_sites(AppState state, HttpRequest request);
boost::asio::awaitable<HttpResponse> delete_site(AppState state, std::string id);
HttpResponse get_site_ingest(const AppState& state, const std::string& id);
HttpResponse post_site_ingest(const AppState& state, const std::string& id);
// Answers once the stopped ingest and thumbnail have ended.
boost::asio::awaitable<HttpResponse> delete_site_ingest(AppState state, std::string id);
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
