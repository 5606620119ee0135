#pragma once
// The gateway's only way to the Peplink InControl2 cloud API.
//
// One instance holds one pair of API client credentials, the API's base
// address, one HTTP client (15 s total time-out per request, TLS verified,
// redirects not followed) and two caches that live and die with it: the
// access token and the organisation id.
//
// - Token: reused while more than 300 s of its lifetime remain on the
//   monotonic clock, else fetched anew with a form-encoded POST that carries
//   client_id, client_secret and grant_type=client_credentials (no
//   Authorization header). The secret goes nowhere else: not into a URL, a
//   header, an error text or a log line.
// - Organisation: the first one the credentials reach, fetched once per
//   instance; an empty list is an error and caches nothing.
// - Every other request is a GET with "Authorization: Bearer {token}". One
//   answered 401 drops that token from the cache and is made once more with
//   a new one; nothing else is retried, and no other failure clears a cache.
// - A 2xx reply is decoded as the expected record; any other status is
//   PeplinkError Api with the status and the body as text: its first 512
//   bytes, with a note of the whole length when it was cut, and the secret
//   masked in every form a body may carry it (as it is, URL-encoded,
//   JSON-escaped).
//
// The base address never changes after creation: path parts taken from
// replies (the organisation id) are percent-encoded, and no redirect is
// followed. A base address that is not https:// (or http:// to this
// machine's loopback) is refused: every request then fails at once.
//
// Every call blocks for up to the time-out per request: run it on the
// blocking pool. The caches' locks are held only to copy or replace a value.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/http_client.hpp"
#include "common/outside_services.hpp"
#include "common/json_reader.hpp"
#include "common/thread_annotations.hpp"
#include "peplink/records.hpp"
#include "peplink/replies.hpp"

namespace vantorelle {

// The error of every operation of the client side; display() is what users
// see (the event log, the status's last_error, the credential check's 400).
struct PeplinkError {
  enum class Kind {
    // The request could not be sent, timed out, or its 2xx body could not
    // be read or decoded.
    Request,
    // The service answered a status outside 200-299 (or, with status 200,
    // the account reaches no organisation; with status 0, a failed save of
    // the credentials).
    Api,
  };

  Kind kind = Kind::Request;
  // Request: the HTTP client's description ("error decoding response body"
  // for a body that did not decode).
  std::string description;
  // Api: the status and the reply body, whole, as text.
  std::uint16_t status = 0;
  std::string body;
  // Request from a body that did not decode: the reader's own message,
  // kept for tests and debugging only; it reaches no log line or reply.
  std::optional<json::ReadError> cause;
  // The request was abandoned because its caller is stopping.
  bool cancelled = false;

  static PeplinkError request(std::string description) {
    PeplinkError e;
    e.description = std::move(description);
    return e;
  }
  static PeplinkError decoding(json::ReadError cause);
  static PeplinkError api(std::uint16_t status, std::string body);

  // "Peplink InControl2 request failed: {description}" or
  // "Peplink InControl2 returned {status}: {body}".
  std::string display() const;
};

inline constexpr std::string_view kDecodeErrorDescription = "error decoding response body";
inline constexpr std::string_view kNoOrganizationText =
    "InControl2 returned no accessible organizations for these credentials";

// The base address as requests use it (without a trailing slash), or why it
// is refused: only https://, or http:// to a loopback host (127.0.0.0/8,
// [::1], localhost); a host, optionally a port and a path, and nothing else
// (no user part, query or fragment).
inline Expected<std::string, std::string> check_incontrol_base_url(std::string_view url) {
  return check_service_address(url, ServiceAddressForm::Base);
}

class InControlClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    // Total time for one request.
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};
    // The monotonic clock of the token's reuse rule; steady_clock by default.
    Clock now;
  };

  // Both caches empty. Never fails: when the HTTP client cannot be built, or
  // the base address is refused, every request fails with a Request error
  // that says why.
  InControlClient(std::string client_id, std::string client_secret, std::string base_url, Options options);
  InControlClient(std::string client_id, std::string client_secret, std::string base_url)
      : InControlClient(std::move(client_id), std::move(client_secret), std::move(base_url), Options{}) {}
  InControlClient(const InControlClient&) = delete;
  InControlClient& operator=(const InControlClient&) = delete;

  const std::string& client_id() const { return client_id_; }
  // For comparing credentials; never log or show it.
  const std::string& client_secret() const { return client_secret_; }
  const std::string& base_url() const { return base_url_; }

  // The cached token while now + 300 s is strictly before its expiry, else
  // a new one (which then replaces the cached one). A failed fetch leaves the
  // cache as it was.
  Expected<std::string, PeplinkError> get_access_token() const;

  // The cached organisation id, else the first of the organisation list
  // (cached from then on for the life of the instance).
  Expected<std::string, PeplinkError> organization_id(const std::string& token) const;

  // The authorised GETs of the poll pass.
  Expected<DeviceListResponse, PeplinkError> devices(const std::string& token, const std::string& org) const;
  Expected<ClientListResponse, PeplinkError> clients(const std::string& token, const std::string& org,
                                                     std::uint64_t group_id, std::uint64_t device_id) const;
  Expected<TunnelStatResponse, PeplinkError> tunnel_stats(const std::string& token, const std::string& org,
                                                          std::uint64_t group_id, std::uint64_t device_id) const;

  // One poll pass: the token, the organisation, the device list, then per
  // device (in list order) its clients and its tunnels. Steps 1 to 3 decide
  // the outcome; a failed per-device request only writes its log line and
  // leaves that device without clients or tunnels.
  //
  // A stop request abandons the request in flight within about a second,
  // and every later request of this instance fails at once (cancelled).
  Expected<std::vector<PeplinkDevice>, PeplinkError> poll_devices(std::stop_token stop = {}) const;

  // Makes every request in flight or to come fail at once (cancelled).
  void stop() const { stop_->store(true); }

 private:
  struct CachedToken {
    std::string access_token;
    std::chrono::steady_clock::time_point expires_at;
  };

  std::chrono::steady_clock::time_point now() const;
  // Sends a request; a refused base address, a client that could not be
  // built or a transport failure is a Request error. Any status is a reply.
  Expected<IncomingResponse, PeplinkError> send(const OutgoingRequest& request) const;
  // The authorised GET: the body of a 2xx reply, else Api with the status.
  Expected<std::string, PeplinkError> authorized_get(const std::string& url, const std::string& token) const;
  // Empties the token cache if it still holds `token`.
  void forget_token(const std::string& token) const;
  // An error body as users may see it: valid UTF-8, the secret masked, cut
  // to its start.
  std::string readable_body(std::string_view body) const;

  std::string client_id_;
  std::string client_secret_;
  std::string base_url_;
  Options options_;
  // Why every request fails at once, when it does.
  std::optional<std::string> refused_;
  std::shared_ptr<std::atomic<bool>> stop_;
  // The one HTTP client: one transfer at a time.
  mutable Mutex http_mutex_;
  mutable std::optional<HttpClient> http_ VANTORELLE_GUARDED_BY(http_mutex_);

  mutable Mutex token_mutex_;
  mutable std::optional<CachedToken> token_cache_ VANTORELLE_GUARDED_BY(token_mutex_);
  mutable Mutex org_mutex_;
  mutable std::optional<std::string> org_cache_ VANTORELLE_GUARDED_BY(org_mutex_);
};

// The text as one log line may carry it: CR, LF, tab and every other
// control character written as an escape (\n, \r, \t, \u{..}), so a cloud
// text can never start a line of its own.
std::string one_log_line(std::string_view text);

}  // namespace vantorelle
