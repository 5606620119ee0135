/*
 * Checks a request's Content-Type for a JSON media type and turns body refusals into plain-text
 * answers. The cursor helpers each consume from the front of a string_view taken by reference, so
 * later steps see only the rest; the whole value, parameters included, must parse before type and
 * subtype are compared.
 */
#include "server/json_body.hpp"

#include "common/ascii.hpp"


namespace vantorelle {

namespace beast = boost::beast;

namespace {

// HTTP token characters: letters, digits and the listed symbols; '/', ';', '=', '"' and spaces end
// a token.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Leaves s just after the token; an empty result means s did not start with one.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(s[n])) ++n;
  const auto t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted-string parameter value; false when it does not end.
bool skip_quoted(std::string_view& s) {
  // Called only when s starts with '"'. A backslash skips the next character, so an escaped quote
  // does not end the value; a backslash at the very end leaves it unterminated.
  s.remove_prefix(1);  // the opening quote
  while (!s.empty()) {
    const char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return true;
    if (c == '\\') {
      if (s.empty()) return false;
      s.remove_prefix(1);
    }
  }
  return false;
}

}  // namespace

bool is_json_media_type(std::string_view s) {
  skip_ows(s);
  const auto type = take_token(s);
  if (type.empty() || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  const auto subtype = take_token(s);
  if (subtype.empty()) return false;
  // Parameters: *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS
  for (;;) {
    skip_ows(s);
    if (s.empty()) break;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_ows(s);
    // A trailing ";" with nothing after it is accepted.
    if (s.empty()) break;
    if (take_token(s).empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      if (!skip_quoted(s)) return false;
    } else if (take_token(s).empty()) {
      return false;
    }
  }
  // Example: "Application/Problem+JSON; charset=utf-8" passes the parameters, the type matches
  // without regard to case, and the text after '+' is "JSON", so the result is true; "text/json"
  // is refused here.
  if (!ascii_iequals(type, "application")) return false;
  if (ascii_iequals(subtype, "json")) return true;
  const auto plus = subtype.find('+');
  return plus != std::string_view::npos && ascii_iequals(subtype.substr(plus + 1), "json");
}

std::optional<HttpResponse> json_content_type_refusal(const HttpRequest& request) {
  const auto it = request.find(http::field::content_type);
  // A request with no Content-Type header is refused like one with a non-JSON type.
  if (it != request.end() && is_json_media_type(it->value())) return std::nullopt;
  return plain_text_response(http::status::unsupported_media_type,
                             "Expected request with `Content-Type: application/json`");
}

HttpResponse body_refusal_response(const BodyRefusal& refusal) {
  if (refusal.kind == BodyRefusal::Kind::Syntax) {
    return plain_text_response(http::status::bad_request, "Failed to parse the request body as JSON: " + refusal.message);
  }
  return plain_text_response(http::status::unprocessable_entity,
                             "Failed to deserialize the JSON body into the target type: " + refusal.message);
}

}  // namespace vantorelle
