/*
 * Maps each kind of ApiError to its display text and HTTP status by visiting the variant with one
 * lambda per alternative. to_response combines the two, and error_body writes the shared {"error":
 * text} body.
 */
#include "server/api_error.hpp"

#include <nlohmann/json.hpp>

namespace vantorelle {

namespace {

// Merges lambdas into one visitor. Because std::visit needs a call for every alternative, adding
// an alternative to Variant without a lambda here fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// The deduction guide lets Overloaded{...} take its base types from the lambdas passed.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

http::status config_status(ConfigError::Kind kind) {
  using K = ConfigError::Kind;
  // The switch has no default, so a compiler that checks enum switches can report a new kind left
  // unmapped.
  switch (kind) {
    case K::NoFreeIndex:
    case K::NoFreeStationIndex:
    case K::DuplicateSourceOnStation:
    case K::RoutingCycle:
    case K::PortConflict:
      return http::status::conflict;
    case K::SiteNotFound:
    case K::DestinationNotFound:
    case K::StationNotFound:
      return http::status::not_found;
    case K::Io:
    case K::Json:
      return http::status::internal_server_error;
  }
  // Reached only for a value outside the named kinds, which is answered as 500.
  return http::status::internal_server_error;
}

}  // namespace

std::string ApiError::display() const {
  return std::visit(Overloaded{
                        [](const ConfigError& e) { return e.display(); },
                        [](const NamedTaskError& e) { return e.display(); },
                        [](const Forbidden& f) { return f.text; },
                        [](const Unprocessable& u) { return u.text; },
                        [](const Unavailable& u) { return u.text; },
                    },
                    v_);
}

http::status ApiError::status() const {
  return std::visit(Overloaded{
                        [](const ConfigError& e) { return config_status(e.kind); },
                        [](const NamedTaskError& e) {
                          // Every task error kind other than AlreadyRunning answers 404.
                          return e.kind == NamedTaskError::Kind::AlreadyRunning ? http::status::conflict
                                                                                 : http::status::not_found;
                        },
                        [](const Forbidden&) { return http::status::forbidden; },
                        [](const Unprocessable&) { return http::status::unprocessable_entity; },
                        [](const Unavailable&) { return http::status::service_unavailable; },
                    },
                    v_);
}

HttpResponse ApiError::to_response() const { return json_response(status(), error_body(display())); }

std::string error_body(std::string_view text) {
  nlohmann::ordered_json body;
  // Display texts may carry bytes from user input that are not UTF-8;
  // replace them rather than fail to answer.
  body["error"] = std::string(text);
  // An indent of -1 writes compactly, and ensure_ascii false keeps UTF-8 text unescaped.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vantorelle
