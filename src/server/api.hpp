#pragma once
// The gateway's router: every API route bound to its handler with the
// application state, the live-state websocket, and the dashboard fallback.

#include <string_view>

#include "common/expected.hpp"
#include "server/app_state.hpp"
#include "server/bodies.hpp"
#include "server/json_body.hpp"
#include "server/router.hpp"

namespace vantorelle {

Router build_router(AppState state);

// Reads a request body as T with the API's rules, refusals in the HTTP
// layer's two kinds; for read_json_body().
template <class T>
Expected<T, BodyRefusal> parse_body(std::string_view text) {
  auto read = read_body<T>(text);
  if (!read) {
    const auto kind = read.error().kind == json::ReadError::Kind::Syntax ? BodyRefusal::Kind::Syntax
                                                                          : BodyRefusal::Kind::Data;
    return unexpected(BodyRefusal{kind, read.error().text_with_path()});
  }
  return std::move(*read);
}

// 204 with an empty body.
HttpResponse no_content();
// 200 (or the given status) with a compact JSON body.
HttpResponse json_reply(const nlohmann::ordered_json& body, http::status status = http::status::ok);

}  // namespace vantorelle
