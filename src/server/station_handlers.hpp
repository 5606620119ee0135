#pragma once
// The station handlers: add and remove stations, change their ports, SRT
// settings and single input.
// Each answers a complete response; errors go through ApiError. Handlers
// that save the configuration do so on the blocking pool.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

boost::asio::awaitable<HttpResponse> post_stations(AppState state, HttpRequest request);
boost::asio::awaitable<HttpResponse> delete_station(AppState state, std::string id);
boost::asio::awaitable<HttpResponse> post_station_ports(AppState state, std::string id, HttpRequest request);
boost::asio::awaitable<HttpResponse> post_station_srt_config(AppState state, std::string id, HttpRequest request);
boost::asio::awaitable<HttpResponse> post_station_source(AppState state, std::string id, HttpRequest request);

}  // namespace vantorelle
