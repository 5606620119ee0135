#pragma once
// The routing and preset handlers: the operator's routing controls.
// Each answers a complete response; errors go through ApiError. Handlers
// that save the configuration do so on the blocking pool.

#include <string>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

boost::asio::awaitable<HttpResponse> post_route(AppState state, HttpRequest request);
boost::asio::awaitable<HttpResponse> post_return_route(AppState state, std::string id, HttpRequest request);
boost::asio::awaitable<HttpResponse> post_presets(AppState state, HttpRequest request);
boost::asio::awaitable<HttpResponse> delete_preset(AppState state, std::string id);
boost::asio::awaitable<HttpResponse> execute_preset(AppState state, std::string id);
// "Route applied: ..." names the source: a site's name, "{station}'s
// program-out", or none for an empty or vanished feed.
std::optional<std::string> route_source_label(const MatrixState& config, const FeedSource& feed);

}  // namespace vantorelle
