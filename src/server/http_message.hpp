#pragma once
// The request and response types every handler of the HTTP API speaks, and
// the few ways the HTTP layer builds an answer.

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vantorelle {

namespace http = boost::beast::http;

// A request with its whole body in memory (bodies are capped while reading).
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json";

// HTTP/1.1, the status, no headers and the body as given. Content-Length,
// Connection and Date are settled by the server when the answer is sent.
HttpResponse make_response(http::status status, std::string body = {});

// The HTTP layer's own refusals: plain text.
HttpResponse plain_text_response(http::status status, std::string text);

// A body that is already JSON text.
HttpResponse json_response(http::status status, std::string json_text);

// The text of the path of a request target: origin form "/a/b?q" gives
// "/a/b"; absolute form "http://host:8080/a?q" gives "/a"; anything without a
// path (an empty target, "*", an authority alone) gives "/".
std::string_view target_path(std::string_view target);

}  // namespace vantorelle
