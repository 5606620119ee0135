#pragma once
// The gateway's one HTTP client: every outside request (update server,
// IP-echo service, InControl2) goes through it.
//
// Promises:
// - Calls are synchronous and may block for up to the total time-out, so they
//   belong on the blocking pool (see run_blocking in common/runtime.hpp), never on a
//   runtime worker.
// - TLS peers are always verified (certificate chain and host name); there is
//   no switch to turn that off.
// - Only http:// and https:// addresses are fetched. Redirects are not
//   followed unless asked for, and then only to http(s) and at most 5 hops.
// - The total time-out covers connection, request and the whole body.
// - A body longer than the cap fails the request; the partial body is
//   discarded. The cap is checked while reading, so a large reply never grows
//   memory beyond it.
// - A request stops soon (within about a second) after the stop flag becomes
//   true.
// - Header values (bearer tokens, secrets) never appear in error texts.
// - No signals are used (safe with threads).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"

namespace vantorelle {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // Total time for one request: connect, send and the whole body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Largest body accepted; a longer one fails with HttpErrorKind::TooLarge.
  std::size_t max_body_bytes = 16u * 1024u * 1024u;
  bool follow_redirects = false;
  // When set and true, the current request is abandoned (HttpErrorKind::Cancelled).
  const std::atomic<bool>* stop = nullptr;
};

struct IncomingResponse {
  int status = 0;
  // The standard reason phrase of the status ("Not Found"); empty for a
  // status that has none.
  std::string reason;
  HttpHeaders headers;  // the final response's headers, names as sent
  std::string body;

  bool is_success() const { return status >= 200 && status <= 299; }
  // "404 Not Found", or just "599" for a status without a standard phrase.
  std::string status_text() const;
  // The value of the first header of that name (compared without case).
  const std::string* header(std::string_view name) const;
};

enum class HttpErrorKind {
  Build,      // the client could not be set up
  Invalid,    // malformed address or header, or a scheme other than http/https
  Transport,  // name lookup, connection, TLS or protocol failure
  Timeout,    // the total time-out ran out
  TooLarge,   // the body exceeded max_body_bytes
  Cancelled,  // the stop flag was raised
  Receiver,   // the body's receiver (a BodySink) refused a piece
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;
  // True when the failure came after the status line and headers had
  // arrived, that is while reading the body.
  bool while_reading_body = false;
  // The final response's status when the failure came while reading its
  // body; 0 otherwise.
  int status = 0;
};

template <class T>
using HttpResult = Expected<T, HttpError>;

enum class HttpMethod { Get, Post, Put, Delete };

struct OutgoingRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;
  // Sent as is for Post/Put; give the Content-Type in headers.
  std::string body;
};

// The standard reason phrase of an HTTP status, empty when there is none.
std::string_view http_reason_phrase(int status);

// application/x-www-form-urlencoded text of the fields, in their order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// One "Authorization: Bearer <token>" header.
std::pair<std::string, std::string> bearer_auth(std::string_view token);

// Takes each piece of a body as it arrives; an error text stops the
// transfer (HttpErrorKind::Receiver, with that text as the message), and so
// does an exception it throws (with its description).
using BodySink = std::function<std::optional<std::string>(std::string_view piece)>;

class HttpClient {
 public:
  // Builds a client (one libcurl handle). Fails only when libcurl cannot be
  // initialised.
  static HttpResult<HttpClient> create(HttpClientOptions options = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  const HttpClientOptions& options() const { return options_; }

  // Any status is a result; only failures to get a whole response are errors.
  HttpResult<IncomingResponse> send(const OutgoingRequest& request);

  HttpResult<IncomingResponse> get(std::string url, HttpHeaders headers = {});
  // A GET whose 2xx body goes to sink piece by piece as it arrives, so
  // memory stays flat whatever its size; the response's body is then empty.
  // The body of any other status is kept in the response as get() does.
  // max_body_bytes still bounds what the sink is given.
  HttpResult<IncomingResponse> get_streamed(std::string url, const BodySink& sink, HttpHeaders headers = {});

 private:
  HttpResult<IncomingResponse> perform(const OutgoingRequest& request, const BodySink* sink);
  HttpClient(void* handle, HttpClientOptions options) : handle_(handle), options_(options) {}

  void* handle_ = nullptr;  // CURL*
  HttpClientOptions options_;
};

}  // namespace vantorelle
