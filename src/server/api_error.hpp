#pragma once
// The error of every API handler and how it is answered: a status chosen by
// the error's kind and a compact JSON body {"error": display text}.

#include <string>
#include <utility>
#include <variant>

#include "config/model.hpp"
#include "server/http_message.hpp"
#include "common/named_task_registry.hpp"

namespace vantorelle {

class ApiError {
 public:
  struct Forbidden {
    std::string text;
    bool operator==(const Forbidden&) const = default;
  };
  // A request whose values can never work (a passphrase of a length SRT
  // refuses): nothing was changed.
  struct Unprocessable {
    std::string text;
    bool operator==(const Unprocessable&) const = default;
  };
  // A request the gateway could not carry out now, through no fault of its
  // own (a check that ran out of time on a busy machine): it may succeed
  // when asked again. Nothing was changed.
  struct Unavailable {
    std::string text;
    bool operator==(const Unavailable&) const = default;
  };
  using Variant = std::variant<ConfigError, NamedTaskError, Forbidden, Unprocessable, Unavailable>;

  // Configuration and task errors convert as they are, so handlers pass
  // them upward unchanged.
  ApiError(ConfigError e) : v_(std::move(e)) {}
  ApiError(NamedTaskError e) : v_(std::move(e)) {}
  static ApiError forbidden(std::string text) { return ApiError(Forbidden{std::move(text)}); }
  static ApiError unprocessable(std::string text) { return ApiError(Unprocessable{std::move(text)}); }
  static ApiError unavailable(std::string text) { return ApiError(Unavailable{std::move(text)}); }

  const Variant& variant() const { return v_; }

  // Config: the configuration error's own text; Session: the task error's
  // text; Forbidden, Unprocessable, Unavailable: the text unchanged.
  std::string display() const;

  // Config: 409 for NoFreeIndex, NoFreeStationIndex, DuplicateSourceOnStation,
  // RoutingCycle and PortConflict; 404 for SiteNotFound, DestinationNotFound
  // and StationNotFound; 500 for Io and Json. Session: 409 AlreadyRunning,
  // 404 NotFound. Forbidden: 403. Unprocessable: 422. Unavailable: 503.
  http::status status() const;

  // The status above, Content-Type "application/json" and the body
  // {"error":"<display text>"} written compactly.
  HttpResponse to_response() const;

  bool operator==(const ApiError&) const = default;

 private:
  explicit ApiError(Forbidden f) : v_(std::move(f)) {}
  explicit ApiError(Unprocessable u) : v_(std::move(u)) {}
  explicit ApiError(Unavailable u) : v_(std::move(u)) {}
  Variant v_;
};

// The body of every error answer: {"error":"<text>"}, compact.
std::string error_body(std::string_view text);

}  // namespace vantorelle
