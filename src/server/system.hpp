#pragma once
// Handlers of the system routes: the event log, the host's interfaces, the
// public address, the gateway address, the version and the update check.

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

HttpResponse get_events(const AppState& state);
HttpResponse get_interfaces();
boost::asio::awaitable<HttpResponse> get_external_ip(AppState state);
boost::asio::awaitable<HttpResponse> post_gateway(AppState state, HttpRequest request);
HttpResponse get_version();
boost::asio::awaitable<HttpResponse> get_update_check(AppState state);
HttpResponse get_ndi_sources(const AppState& state);

}  // namespace vantorelle
