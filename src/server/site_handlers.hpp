#pragma once
// The site handlers: add and remove remote sites, change a site's SRT
// settings, and start, stop and query its ingest.
// Each answers a complete response; errors go through ApiError. Handlers
// that save the configuration do so on the blocking pool.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

boost::asio::awaitable<HttpResponse> post_sites(AppState state, HttpRequest request);
boost::asio::awaitable<HttpResponse> delete_site(AppState state, std::string id);
HttpResponse get_site_ingest(const AppState& state, const std::string& id);
boost::asio::awaitable<HttpResponse> post_site_ingest(AppState state, std::string id);
// Answers once the stopped ingest and thumbnail have ended.
boost::asio::awaitable<HttpResponse> delete_site_ingest(AppState state, std::string id);
boost::asio::awaitable<HttpResponse> post_site_srt_config(AppState state, std::string id, HttpRequest request);

}  // namespace vantorelle
