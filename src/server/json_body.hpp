#pragma once
// Taking a request's JSON body: the Content-Type check, then the record
// reader, whose refusals become the HTTP layer's plain-text answers. The
// body's size was already capped while it was read.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/expected.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

// A body the record reader would not take. Syntax: not well-formed JSON (or
// its nesting too deep, or an array with elements to spare); Data: JSON of
// the wrong shape for the record.
struct BodyRefusal {
  enum class Kind { Syntax, Data };
  Kind kind = Kind::Syntax;
  std::string message;
};

// Type "application" with subtype "json" or a "+json" suffix, parameters
// allowed; letter case is not significant.
bool is_json_media_type(std::string_view content_type);

// 415 "Expected request with `Content-Type: application/json`" unless the
// request's Content-Type is a JSON media type.
std::optional<HttpResponse> json_content_type_refusal(const HttpRequest& request);

// Syntax: 400 "Failed to parse the request body as JSON: {message}".
// Data: 422 "Failed to deserialize the JSON body into the target type: {message}".
HttpResponse body_refusal_response(const BodyRefusal& refusal);

// The record of a JSON body, or the answer that refuses it. `parse` takes
// the body text and returns an Expected of the record whose error is a
// BodyRefusal (or anything body_refusal_response has an overload for).
// A handler writes:
//   auto body = read_json_body(request, parse_route_request);
//   if (!body) co_return std::move(body).error();
template <class Parse>
auto read_json_body(const HttpRequest& request, Parse&& parse)
    -> Expected<std::decay_t<decltype(*std::forward<Parse>(parse)(std::string_view{}))>, HttpResponse> {
  if (auto refusal = json_content_type_refusal(request)) return unexpected(std::move(*refusal));
  auto parsed = std::forward<Parse>(parse)(std::string_view(request.body()));
  if (!parsed) return unexpected(body_refusal_response(parsed.error()));
  return std::move(*parsed);
}

}  // namespace vantorelle
