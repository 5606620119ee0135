#pragma once
// The gateway's router: every API route bound to its handler with the
// application state, the live-state websocket, and the dashboard fallback.

#include <stdexcept>
#include <string_view>

#include "common/expected.hpp"
#include "common/json_writer.hpp"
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
// 200 (or the given status) with the compact JSON of a record, a list of
// them or a text list. A text that is not UTF-8 cannot be written: that
// throws, and the server answers 500 and logs it.
template <class T>
HttpResponse json_reply(const T& body, http::status status = http::status::ok) {
  auto text = json_text(body);
  if (!text) throw std::invalid_argument("JSON reply not written: " + text.error());
  return json_response(status, std::move(*text));
}

}  // namespace vantorelle
