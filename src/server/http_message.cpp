/*
 * Builds HTTP/1.1 answers from a status and owned text, with the two helpers adding their
 * Content-Type. target_path reduces a request target to its path.
 */
#include "server/http_message.hpp"

#include <utility>

namespace vantorelle {

HttpResponse make_response(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.body() = std::move(body);
  return res;
}

HttpResponse plain_text_response(http::status status, std::string text) {
  HttpResponse res = make_response(status, std::move(text));
  res.set(http::field::content_type, kPlainTextType);
  return res;
}

HttpResponse json_response(http::status status, std::string json_text) {
  HttpResponse res = make_response(status, std::move(json_text));
  res.set(http::field::content_type, kJsonType);
  return res;
}

std::string_view target_path(std::string_view target) {
  // Query and fragment are cut first, so "/a?next=/b" gives "/a".
  const auto query = target.find_first_of("?#");
  if (query != std::string_view::npos) target = target.substr(0, query);
  if (!target.empty() && target.front() != '/') {
    // Absolute form: skip the scheme and the authority.
    const auto scheme = target.find("://");
    // A target such as "*" has neither a leading slash nor a scheme.
    if (scheme == std::string_view::npos) return "/";
    target.remove_prefix(scheme + 3);
    const auto slash = target.find('/');
    if (slash == std::string_view::npos) return "/";
    target.remove_prefix(slash);
  }
  if (target.empty()) return "/";
  return target;
}

}  // namespace vantorelle
