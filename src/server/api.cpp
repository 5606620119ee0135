#include "server/api.hpp"

#include <utility>

#include "server/route_table.hpp"
#include "server/snapshots.hpp"
#include "server/system.hpp"
#include "server/websocket.hpp"

namespace vantorelle {

HttpResponse no_content() { return make_response(http::status::no_content); }

HttpResponse json_reply(const nlohmann::ordered_json& body, http::status status) {
  return json_response(status, body.dump());
}

namespace {

using boost::asio::awaitable;

// A handler that answers at once from the state.
template <class F>
Handler sync_handler(AppState state, F f) {
  return [state = std::move(state), f = std::move(f)](HttpRequest request, PathParams params) -> awaitable<HttpResponse> {
    co_return f(state, request, params);
  };
}

}  // namespace

Router build_router(AppState state) {
  ApiHandlers h;
  h.get_state = sync_handler(state, [](const AppState& s, const HttpRequest&, const PathParams&) { return get_state(s); });
  h.get_events =
      sync_handler(state, [](const AppState& s, const HttpRequest&, const PathParams&) { return get_events(s); });
  h.get_interfaces =
      sync_handler(state, [](const AppState&, const HttpRequest&, const PathParams&) { return get_interfaces(); });
  h.get_external_ip = [state](HttpRequest, PathParams) { return get_external_ip(state); };
  h.post_gateway = [state](HttpRequest request, PathParams) { return post_gateway(state, std::move(request)); };
  h.get_version =
      sync_handler(state, [](const AppState&, const HttpRequest&, const PathParams&) { return get_version(); });
  h.get_update_check = [state](HttpRequest, PathParams) { return get_update_check(state); };
  h.get_ndi_sources =
      sync_handler(state, [](const AppState& s, const HttpRequest&, const PathParams&) { return get_ndi_sources(s); });

  h.ws_handler = live_state_websocket(LiveStateFeed{
      [state] { return stored_state_text(state); },
      [state] { return state.state_tx.subscribe(); },
  });
  return build_route_table(std::move(h));
}

}  // namespace vantorelle
