/*
 * Handlers for the system routes. The quick answers (event log, interfaces, version, NDI sources)
 * are built directly from the state. The public-address lookup and the update check block on
 * outside requests, so they run on the blocking pool through run_blocking. The gateway change
 * writes the configuration and then saves it.
 */
#include "server/system.hpp"

#include "common/runtime.hpp"
#include "server/api.hpp"
#include "server/api_error.hpp"
#include "server/snapshots.hpp"

namespace vantorelle {

HttpResponse get_events(const AppState& state) { return json_reply(state.events.snapshot()); }

HttpResponse get_interfaces() {
  auto list = offered_interfaces();
  if (!list) return ApiError(list.error()).to_response();
  return json_reply(*list);
}

boost::asio::awaitable<HttpResponse> get_external_ip(AppState state) {
  // The fetch blocks for up to its time-out: keep it off the workers.
  auto cache = state.external_ip;
  // The lambda holds its own copy of the cache handle, so the blocking job does not reach back
  // into the coroutine's state.
  auto lookup = [cache] { return cache->lookup(); };
  const ExternalIpResponse reply = co_await run_blocking(*state.blocking_pool, std::move(lookup));
  co_return json_reply(reply);
}

boost::asio::awaitable<HttpResponse> post_gateway(AppState state, HttpRequest request) {
  auto body = read_json_body(request, parse_body<SetGatewayRequest>);
  if (!body) co_return std::move(body).error();
  const std::optional<Ipv4> addr = body->addr;
  // The lambda returns nothing, so the write has no error to check. An absent addr clears the
  // gateway address.
  state.config->write([&addr](MatrixState& config) { config.gateway_addr = addr; });
  co_return co_await saved_or_error(std::move(state));
}

HttpResponse get_version() { return json_reply(version_info()); }

boost::asio::awaitable<HttpResponse> get_update_check(AppState state) {
  auto server = state.outside.update_server;
  // The configured update-server base is copied into the job; when none is set, check_for_update
  // makes no request.
  auto check = [server] { return check_for_update(server); };
  const UpdateCheckResponse reply = co_await run_blocking(*state.blocking_pool, std::move(check));
  co_return json_reply(reply);
}

HttpResponse get_ndi_sources(const AppState& state) {
  return json_reply(ndi_source_names(state.ndi.get()));
}

}  // namespace vantorelle
