#pragma once
// The request and response types every handler of the HTTP API speaks, and
// the few ways the HTTP layer builds an answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

namespace vantorelle {

namespace http = boost::beast::http;

// The body of an answer: text the answer owns, or bytes that last as long as
// the program (the dashboard files built into it), which the answer only
// points at. An answer waits in memory until its client has taken it, so a
// crowd of clients that ask for a large file and never read would otherwise
// each hold a copy of it.
struct ResponseBody {
  class value_type : public std::string {
   public:
    value_type() = default;
    value_type(std::string text) : std::string(std::move(text)) {}
    value_type(const char* text) : std::string(text) {}
    value_type& operator=(std::string text) {
      std::string::operator=(std::move(text));
      lasting_ = {};
      return *this;
    }
    value_type& operator=(const char* text) { return *this = std::string(text); }

    // Sends `bytes`, which outlive every answer, in place of any text.
    void refer_to(std::string_view bytes) {
      std::string::clear();
      lasting_ = bytes;
    }
    // What is sent.
    std::string_view bytes() const { return lasting_.data() ? lasting_ : std::string_view(*this); }
    void clear() {
      std::string::clear();
      lasting_ = {};
    }

   private:
    std::string_view lasting_;
  };

  static std::uint64_t size(const value_type& body) { return body.bytes().size(); }

  // Read into the text, as a string body is.
  using reader = http::string_body::reader;

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : bytes_(body.bytes()) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      return {{const_buffers_type(bytes_.data(), bytes_.size()), false}};
    }

   private:
    std::string_view bytes_;
  };
};

// A request with its whole body in memory (bodies are capped while reading).
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<ResponseBody>;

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
