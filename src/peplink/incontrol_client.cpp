#include "peplink/incontrol_client.hpp"

#include <algorithm>
#include <limits>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace vantorelle {

namespace {

using std::chrono::steady_clock;

// A token is reused only while more than this much of its life remains.
constexpr auto kTokenMargin = std::chrono::seconds(300);

// Whatever replaces the secret should a reply ever echo it back.
constexpr std::string_view kSecretMask = "********";

// How much of an error reply is kept: enough to read what the service says,
// not a whole error page held in the status and the event log every minute.
constexpr std::size_t kKeptReplyBytes = 512;

// The value of `digits` hexadecimal digits at `at`, or -1.
long hex_at(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = ascii_hex_value(text[at + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// The code point of the well-formed UTF-8 sequence of `n` bytes at `at`.
char32_t code_point(std::string_view text, std::size_t at, std::size_t n) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (n == 1) return b(0);
  if (n == 2) return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if (n == 3) return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
}

char json_short_escape(char32_t c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

void add_position(std::vector<std::size_t>& positions, std::size_t p) {
  if (std::find(positions.begin(), positions.end(), p) == positions.end()) positions.push_back(p);
}

// Where an occurrence of `secret` that starts at `from` ends, taking every
// form a reply may carry it in, each character on its own: as it is,
// URL-encoded (%XX in either case, '+' or %20 for a blank) or JSON-escaped
// (\uXXXX in either case, surrogate pairs, the short escapes). The longest
// such occurrence; npos when there is none.
std::size_t encoded_secret_end(std::string_view text, std::size_t from, std::string_view secret) {
  std::vector<std::size_t> positions{from};
  std::vector<std::size_t> next;
  std::vector<std::size_t> bytes_at;
  std::vector<std::size_t> bytes_next;
  for (std::size_t s = 0; s < secret.size();) {
    std::size_t n = utf8_sequence_length(secret, s);
    const bool whole_character = n != 0;
    if (n == 0) n = 1;
    const char32_t cp = whole_character ? code_point(secret, s, n) : 0;
    next.clear();
    for (const std::size_t p : positions) {
      // Byte by byte: as it is, or percent-encoded.
      bytes_at.assign(1, p);
      for (std::size_t i = 0; i < n && !bytes_at.empty(); ++i) {
        const char b = secret[s + i];
        bytes_next.clear();
        for (const std::size_t q : bytes_at) {
          if (q < text.size() && text[q] == b) add_position(bytes_next, q + 1);
          if (q < text.size() && text[q] == '%' && hex_at(text, q + 1, 2) == static_cast<unsigned char>(b)) {
            add_position(bytes_next, q + 3);
          }
          if (b == ' ' && q < text.size() && text[q] == '+') add_position(bytes_next, q + 1);
        }
        bytes_at.swap(bytes_next);
      }
      for (const std::size_t q : bytes_at) add_position(next, q);
      // The whole character JSON-escaped.
      if (!whole_character || p + 1 >= text.size() || text[p] != '\\') continue;
      if (const char e = json_short_escape(cp); e != 0 && text[p + 1] == e) add_position(next, p + 2);
      if (text[p + 1] != 'u') continue;
      const long unit = hex_at(text, p + 2, 4);
      if (cp <= 0xFFFF) {
        if (unit == static_cast<long>(cp)) add_position(next, p + 6);
      } else if (unit == static_cast<long>(0xD800 + ((cp - 0x10000) >> 10)) && p + 7 < text.size() &&
                 text[p + 6] == '\\' && text[p + 7] == 'u' &&
                 hex_at(text, p + 8, 4) == static_cast<long>(0xDC00 + ((cp - 0x10000) & 0x3FF))) {
        add_position(next, p + 12);
      }
    }
    if (next.empty()) return std::string_view::npos;
    positions.swap(next);
    s += n;
  }
  return *std::max_element(positions.begin(), positions.end());
}

// Every occurrence of the secret, in any of the forms above, masked.
std::string mask_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const char first = secret.front();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == first || c == '%' || c == '\\' || (c == '+' && first == ' ')) {
      if (const std::size_t end = encoded_secret_end(text, i, secret); end != std::string_view::npos) {
        out += kSecretMask;
        i = end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// A path segment taken from a reply: everything but letters, digits, '-',
// '_' and '~' percent-encoded, so it can add no segment, query or fragment
// ('.' too, so it cannot walk up with "..").
std::string path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// The text with every byte sequence that is not well-formed UTF-8 replaced
// by U+FFFD, as a reply body is read as text.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = utf8_sequence_length(text, pos);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text, pos, n);
      pos += n;
    }
  }
  return out;
}

steady_clock::time_point add_clamped(steady_clock::time_point t, std::uint64_t seconds) {
  using Rep = steady_clock::duration::rep;
  const auto max = steady_clock::time_point::max();
  const Rep room = (max - t).count();
  const Rep per_second = std::chrono::duration_cast<steady_clock::duration>(std::chrono::seconds(1)).count();
  if (seconds > static_cast<std::uint64_t>(room / per_second)) return max;
  return t + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

PeplinkError PeplinkError::decoding(json::ReadError cause) {
  PeplinkError e = request(std::string(kDecodeErrorDescription));
  e.cause = std::move(cause);
  return e;
}

PeplinkError PeplinkError::api(std::uint16_t status, std::string body) {
  PeplinkError e;
  e.kind = Kind::Api;
  e.status = status;
  e.body = std::move(body);
  return e;
}

std::string PeplinkError::display() const {
  if (kind == Kind::Request) return "Peplink InControl2 request failed: " + description;
  return "Peplink InControl2 returned " + std::to_string(status) + ": " + body;
}

InControlClient::InControlClient(std::string client_id, std::string client_secret, std::string base_url,
                                 Options options)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      options_(std::move(options)),
      stop_(std::make_shared<std::atomic<bool>>(false)) {
  auto checked = check_incontrol_base_url(base_url);
  if (checked) {
    base_url_ = std::move(*checked);
  } else {
    base_url_ = std::move(base_url);
    refused_ = "the InControl2 address is refused: " + checked.error();
  }
  auto http = HttpClient::create(HttpClientOptions{
      .timeout = options_.timeout,
      .follow_redirects = false,
      .stop = stop_.get(),
  });
  if (http) {
    http_.emplace(std::move(*http));
  } else if (!refused_) {
    refused_ = http.error().message;
  }
}

steady_clock::time_point InControlClient::now() const { return options_.now ? options_.now() : steady_clock::now(); }

std::string InControlClient::readable_body(std::string_view body) const {
  // Only the start is kept; it is masked with room to spare, so a secret
  // that begins before the cut is masked whole (the longest form of a
  // character, \u00XX, takes 6 bytes for 1).
  const std::size_t window = kKeptReplyBytes + 6 * client_secret_.size() + 16;
  std::string text = mask_secret(lossy_utf8(body.substr(0, window)), client_secret_);
  if (body.size() <= window && text.size() <= kKeptReplyBytes) return text;
  std::size_t cut = std::min(kKeptReplyBytes, text.size());
  // Never inside a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "... (cut short: the reply had " + std::to_string(body.size()) + " bytes)";
  return text;
}

Expected<IncomingResponse, PeplinkError> InControlClient::send(const OutgoingRequest& request) const {
  if (refused_) return unexpected(PeplinkError::request(*refused_));
  HttpResult<IncomingResponse> reply = unexpected(HttpError{});
  {
    LockGuard lock(http_mutex_);
    reply = http_->send(request);
  }
  if (reply) return std::move(*reply);
  const HttpError& error = reply.error();
  if (error.kind == HttpErrorKind::Cancelled) {
    PeplinkError e = PeplinkError::request(error.message);
    e.cancelled = true;
    return unexpected(std::move(e));
  }
  // The status line came but the body could not be read: for a refusal
  // that is the status with an empty body; for a 2xx it is a failed read.
  if (error.while_reading_body && error.status != 0 && (error.status < 200 || error.status > 299)) {
    return unexpected(PeplinkError::api(static_cast<std::uint16_t>(error.status), std::string()));
  }
  return unexpected(PeplinkError::request(error.message));
}

Expected<std::string, PeplinkError> InControlClient::get_access_token() const {
  {
    LockGuard lock(token_mutex_);
    if (token_cache_ && now() + kTokenMargin < token_cache_->expires_at) return token_cache_->access_token;
  }
  OutgoingRequest request{
      .method = HttpMethod::Post,
      .url = base_url_ + "/api/oauth2/token",
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = form_urlencode({{"client_id", client_id_},
                              {"client_secret", client_secret_},
                              {"grant_type", "client_credentials"}}),
  };
  auto reply = send(request);
  if (!reply) return unexpected(std::move(reply.error()));
  if (!reply->is_success()) {
    return unexpected(PeplinkError::api(static_cast<std::uint16_t>(reply->status), readable_body(reply->body)));
  }
  auto token = decode_token_response(reply->body);
  if (!token) return unexpected(PeplinkError::decoding(std::move(token.error())));
  const auto expires_at = add_clamped(now(), token->expires_in);
  LockGuard lock(token_mutex_);
  token_cache_ = CachedToken{token->access_token, expires_at};
  return std::move(token->access_token);
}

void InControlClient::forget_token(const std::string& token) const {
  LockGuard lock(token_mutex_);
  if (token_cache_ && token_cache_->access_token == token) token_cache_.reset();
}

Expected<std::string, PeplinkError> InControlClient::authorized_get(const std::string& url,
                                                                    const std::string& token) const {
  OutgoingRequest request{.method = HttpMethod::Get, .url = url, .headers = {bearer_auth(token)}, .body = {}};
  auto reply = send(request);
  if (!reply) return unexpected(std::move(reply.error()));
  if (reply->status == 401) {
    // The service no longer takes this token (revoked, or the account's
    // secret changed): it is dropped, and the request is made once more
    // with a new one rather than failing until the token's expiry.
    forget_token(token);
    auto fresh = get_access_token();
    if (!fresh) return unexpected(std::move(fresh.error()));
    request.headers = {bearer_auth(*fresh)};
    reply = send(request);
    if (!reply) return unexpected(std::move(reply.error()));
  }
  if (!reply->is_success()) {
    return unexpected(PeplinkError::api(static_cast<std::uint16_t>(reply->status), readable_body(reply->body)));
  }
  return std::move(reply->body);
}

Expected<std::string, PeplinkError> InControlClient::organization_id(const std::string& token) const {
  {
    LockGuard lock(org_mutex_);
    if (org_cache_) return *org_cache_;
  }
  auto body = authorized_get(base_url_ + "/rest/o", token);
  if (!body) return unexpected(std::move(body.error()));
  auto orgs = decode_org_list_response(*body);
  if (!orgs) return unexpected(PeplinkError::decoding(std::move(orgs.error())));
  if (orgs->data.empty()) return unexpected(PeplinkError::api(200, std::string(kNoOrganizationText)));
  std::string id = std::move(orgs->data.front().id);
  LockGuard lock(org_mutex_);
  org_cache_ = id;
  return id;
}

namespace {

template <class T, class Decode>
Expected<T, PeplinkError> decoded(Expected<std::string, PeplinkError> body, Decode decode) {
  if (!body) return unexpected(std::move(body.error()));
  auto record = decode(*body);
  if (!record) return unexpected(PeplinkError::decoding(std::move(record.error())));
  return std::move(*record);
}

}  // namespace

Expected<DeviceListResponse, PeplinkError> InControlClient::devices(const std::string& token,
                                                                    const std::string& org) const {
  const std::string url = base_url_ + "/rest/o/" + path_segment(org) + "/d?" + form_urlencode({{"has_status", "true"}});
  return decoded<DeviceListResponse>(authorized_get(url, token), decode_device_list_response);
}

Expected<ClientListResponse, PeplinkError> InControlClient::clients(const std::string& token, const std::string& org,
                                                                    std::uint64_t group_id,
                                                                    std::uint64_t device_id) const {
  const std::string url = base_url_ + "/rest/o/" + path_segment(org) + "/g/" + std::to_string(group_id) + "/d/" +
                          std::to_string(device_id) + "/client";
  return decoded<ClientListResponse>(authorized_get(url, token), decode_client_list_response);
}

Expected<TunnelStatResponse, PeplinkError> InControlClient::tunnel_stats(const std::string& token,
                                                                         const std::string& org,
                                                                         std::uint64_t group_id,
                                                                         std::uint64_t device_id) const {
  const std::string url = base_url_ + "/rest/o/" + path_segment(org) + "/g/" + std::to_string(group_id) + "/d/" +
                          std::to_string(device_id) + "/pepvpn/tunnel_stat";
  return decoded<TunnelStatResponse>(authorized_get(url, token), decode_tunnel_stat_response);
}

std::string one_log_line(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0x0F];
      out += '}';
    } else if (c == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      // C1 controls (U+0080 to U+009F), NEL among them.
      const auto c1 = static_cast<unsigned char>(text[pos + 1]);
      out += "\\u{";
      out += hex[c1 >> 4];
      out += hex[c1 & 0x0F];
      out += '}';
      ++pos;
    } else if (c == 0xE2 && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[pos + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[pos + 2]) == 0xA9)) {
      // The line and paragraph separators.
      out += static_cast<unsigned char>(text[pos + 2]) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
      pos += 2;
    } else {
      out += text[pos];
    }
    ++pos;
  }
  return out;
}

}  // namespace vantorelle
