/*
 * Performs blocking HTTP and HTTPS requests through one libcurl easy handle that each HttpClient
 * owns and reuses. perform() resets that handle, checks and builds the header list, and sets the
 * options. It then runs curl_easy_perform with a Transfer record, which the header, body and
 * progress callbacks fill: the headers of the last response block, the body or its hand-off to a
 * sink, and the size-cap and cancellation flags. After the transfer, those flags choose the
 * HttpError kind in a fixed order: cancelled, refused by the sink, too large, then libcurl's own
 * code. Helpers give reason phrases, form encoding and a bearer header.
 */
#include "common/http_client.hpp"

#include "common/ascii.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <cctype>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>

namespace vantorelle {

namespace {

// libcurl's global set-up is not thread-safe on every version we may link,
// so it happens exactly once, whoever builds the first client.
bool global_init_ok() {
  // ok is written only inside call_once, so every later caller sees the first attempt's result; a
  // failed global init is never retried, and every later create() fails as well.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Spaces and tabs go from the front, and CR and LF also go from the back, so a raw header line's
// value part " v\r\n" becomes "v".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header line that carries CR, LF or NUL would let a value smuggle extra
// headers into the request.
bool header_is_clean(const std::pair<std::string, std::string>& h) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  // A colon inside the name would end the name early in the "name: value" line that perform()
  // builds.
  if (h.first.empty() || h.first.find(':') != std::string::npos) return false;
  return std::none_of(h.first.begin(), h.first.end(), bad) && std::none_of(h.second.begin(), h.second.end(), bad);
}

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  // Both pointers and the whole record live in perform()'s frame for the length of
  // curl_easy_perform.
  const HttpClientOptions* options = nullptr;
  const BodySink* sink = nullptr;
  IncomingResponse response;
  // Body bytes taken so far (by the sink or into response.body).
  std::size_t received = 0;
  std::optional<std::string> refused;  // the sink's error
  bool too_large = false;
  bool cancelled = false;
  bool head_done = false;  // a final (non-1xx) header block has ended
  int block_status = 0;    // status of the header block being read
};

// libcurl calls this once per header line, including the status line and the blank line that ends
// a block. Returning n accepts the line; this callback always does.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response starts (an interim 1xx or a followed redirect): only the
    // last one's headers describe what we return.
    t->response.headers.clear();
    t->response.body.clear();
    t->received = 0;
    t->head_done = false;
    t->block_status = 0;
    // The three characters after the first space are the status: in "HTTP/1.1 204 No Content" the
    // space is at 8 and 9..11 give 204. A non-digit leaves block_status at 0.
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return n;
        code = code * 10 + (c - '0');
      }
      t->block_status = code;
    }
    return n;
  }
  if (trim_ows(line).empty()) {
    // Only the end of a final block sets head_done, so the end of a "100 Continue" block does not;
    // perform() uses head_done to tell whether a failure happened in the body.
    if (t->block_status >= 200) t->head_done = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    // A declared length within the cap is reserved at once, so a large
    // download is not copied over and over while it grows.
    if (ascii_iequals(name, "Content-Length") && t->block_status >= 200 && !(t->sink && t->block_status <= 299)) {
      std::size_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value must parse: "12abc" or a length above the cap reserves nothing.
      if (ec == std::errc() && end == value.data() + value.size() && length <= t->options->max_body_bytes) {
        t->response.body.reserve(length);
      }
    }
    // A line without a colon is not kept.
    t->response.headers.emplace_back(std::string(name), std::string(value));
  }
  return n;
}

// Every body byte counts against the cap, including bytes handed to the sink. Returning less than
// n makes libcurl fail the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // What was taken never exceeds the cap, so the subtraction cannot wrap.
  if (n > t->options->max_body_bytes - t->received) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->received += n;
  // Only a 2xx final body goes to the sink; a 404 body, for example, is still collected into
  // response.body for the caller.
  if (t->sink != nullptr && t->block_status >= 200 && t->block_status <= 299) {
    // Nothing may unwind through libcurl's frames.
    try {
      // A sink result that tests true, such as an error text, stops the transfer and keeps that
      // text for the Receiver error.
      if (auto error = (*t->sink)(std::string_view(data, n))) {
        t->refused = std::move(error);
        return 0;
      }
    } catch (const std::exception& e) {
      t->refused = e.what();
      return 0;
    } catch (...) {
      t->refused = "the body's receiver failed";
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

// libcurl polls this during the transfer; returning non-zero ends it with
// CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options->stop != nullptr && t->options->stop->load(std::memory_order_relaxed)) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// The status is kept only for a failure that happened while reading the body; otherwise it is 0.
HttpError make_error(HttpErrorKind kind, std::string message, bool while_reading_body = false, int status = 0) {
  return HttpError{kind, std::move(message), while_reading_body, while_reading_body ? status : 0};
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// An unlisted code yields an empty view, and status_text() then prints only the number.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// 404 gives "404 Not Found"; 299 gives just "299".
std::string IncomingResponse::status_text() const {
  std::string text = std::to_string(status);
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

// The name is compared case-insensitively, and the first match wins, so later duplicates are never
// returned. The pointer is valid while the response is unchanged.
const std::string* IncomingResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return &v;
  }
  return nullptr;
}

// Unreserved bytes stay as they are, a space becomes '+', and every other byte becomes %XX in
// uppercase hex. For example, {"a b","x&y"} encodes as "a+b=x%26y", and no fields give an empty
// string.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    encode(out, k);
    out += '=';
    encode(out, v);
  }
  return out;
}

// The token is not checked here; a CR or LF in it makes perform() refuse the request as a
// malformed header.
std::pair<std::string, std::string> bearer_auth(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

// Global init happens before the first handle is created.
HttpResult<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (!global_init_ok()) return unexpected(make_error(HttpErrorKind::Build, "libcurl could not be initialised"));
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return unexpected(make_error(HttpErrorKind::Build, "libcurl could not create a handle"));
  return HttpClient(handle, options);
}

// The moved-from client keeps a null handle, so its perform() returns the "moved from" Build error
// and its destructor frees nothing.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), options_(other.options_) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  // Without the self check, the cleanup would free the handle that is about to be kept.
  if (this != &other) {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    options_ = other.options_;
  }
  return *this;
}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpResult<IncomingResponse> HttpClient::send(const OutgoingRequest& request) { return perform(request, nullptr); }

HttpResult<IncomingResponse> HttpClient::get_streamed(std::string url, const BodySink& sink, HttpHeaders headers) {
  return perform(OutgoingRequest{HttpMethod::Get, std::move(url), std::move(headers), {}}, &sink);
}

HttpResult<IncomingResponse> HttpClient::perform(const OutgoingRequest& request, const BodySink* sink) {
  CURL* h = static_cast<CURL*>(handle_);
  if (h == nullptr) return unexpected(make_error(HttpErrorKind::Build, "the HTTP client was moved from"));
  // A stop already set ends the call before any setup; once the transfer runs, on_progress watches
  // the flag.
  if (options_.stop != nullptr && options_.stop->load()) {
    return unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled"));
  }

  // Each request starts from libcurl's defaults; the connection cache stays.
  curl_easy_reset(h);

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  // curl_slist_append returns the list's head, usually the pointer already held. On failure it
  // returns null and leaves the old list unchanged, still owned here.
  auto add_header = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)header_list.release();
    // The release() before it matters: reset() to the same pointer would otherwise free the list
    // it is handed.
    header_list.reset(next);
    return true;
  };
  for (const auto& hdr : request.headers) {
    // One bad header fails the whole request before anything is sent.
    if (!header_is_clean(hdr)) {
      return unexpected(make_error(HttpErrorKind::Invalid, "malformed request header"));
    }
    if (!add_header(hdr.first + ": " + hdr.second)) {
      return unexpected(make_error(HttpErrorKind::Build, "out of memory building the request headers"));
    }
  }
  // Large bodies would otherwise wait a second for a 100-continue answer.
  if (request.method != HttpMethod::Get && !add_header("Expect:")) {
    return unexpected(make_error(HttpErrorKind::Build, "out of memory building the request headers"));
  }

  Transfer transfer;
  transfer.options = &options_;
  transfer.sink = sink;
  // Zeroed so that, when libcurl writes no message, the fallback to curl_easy_strerror is taken.
  char errbuf[CURL_ERROR_SIZE] = {};

  // In libcurl a timeout of 0 means no limit, so a zero or negative option is raised to 1 ms
  // rather than lifting the limit. The same value bounds both the connect and the whole transfer.
  const long timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, options_.timeout.count()));
  bool setup_ok = true;
  // The first refused option makes setup_ok false for good; the remaining options are still set,
  // and the result is checked once before performing.
  auto set = [&](CURLcode rc) { setup_ok = setup_ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));
  // Refuses a declared Content-Length above the cap before any body is read.
  const auto cap = static_cast<curl_off_t>(std::min<std::size_t>(
      options_.max_body_bytes, static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())));
  // With a cap of 0 the option stays unset, and on_body still refuses any body byte, since n > 0 -
  // 0.
  if (cap > 0) set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, cap));
  if (header_list) set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()));

  switch (request.method) {
    case HttpMethod::Get:
      set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
      break;
    case HttpMethod::Post:
    case HttpMethod::Put:
    case HttpMethod::Delete:
      // POST and PUT always set their body, even when it is empty; DELETE sets one only if it has
      // one. CUSTOMREQUEST then only renames the method.
      if (request.method != HttpMethod::Delete || !request.body.empty()) {
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
      }
      if (request.method == HttpMethod::Put) set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT"));
      if (request.method == HttpMethod::Delete) set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE"));
      break;
  }
  if (!setup_ok) return unexpected(make_error(HttpErrorKind::Build, "libcurl refused a request option"));

  // Blocks the calling thread until the transfer ends, times out, or a callback stops it.
  const CURLcode rc = curl_easy_perform(h);
  // Stop libcurl from keeping pointers into this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  if (rc != CURLE_OK) {
    const bool in_body = transfer.head_done;
    // The order matters. An abort from a callback surfaces from libcurl as a write or abort error,
    // so the record's flags are checked before libcurl's code.
    if (transfer.cancelled || rc == CURLE_ABORTED_BY_CALLBACK) {
      return unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled", in_body, transfer.block_status));
    }
    if (transfer.refused) {
      return unexpected(make_error(HttpErrorKind::Receiver, std::move(*transfer.refused), in_body, transfer.block_status));
    }
    // CURLE_FILESIZE_EXCEEDED comes from the declared length being checked against MAXFILESIZE
    // before the body arrives.
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return unexpected(make_error(HttpErrorKind::TooLarge,
                                   "response body exceeds the limit of " + std::to_string(options_.max_body_bytes) +
                                       " bytes",
                                   in_body, transfer.block_status));
    }
    // libcurl's own message for this transfer is preferred; the generic text for the code is the
    // fallback.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    HttpErrorKind kind = HttpErrorKind::Transport;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      kind = HttpErrorKind::Timeout;
      text = "request timed out (" + text + ")";
    } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      kind = HttpErrorKind::Invalid;
    }
    return unexpected(make_error(kind, std::move(text), in_body, transfer.block_status));
  }

  // The status is read from the handle, which holds the last response after any redirects. The
  // reason comes from the local table, not from the server's status line.
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  transfer.response.status = static_cast<int>(code);
  transfer.response.reason = std::string(http_reason_phrase(transfer.response.status));
  // When a sink took a 2xx body, the returned body is empty.
  return std::move(transfer.response);
}

HttpResult<IncomingResponse> HttpClient::get(std::string url, HttpHeaders headers) {
  return send(OutgoingRequest{HttpMethod::Get, std::move(url), std::move(headers), {}});
}

}  // namespace vantorelle
