#include "support/loopback_http_server.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace vantorelle::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Completion token that hands back the error code as a tuple element instead of throwing, so a
// client that hangs up just ends its coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Cuts the query off a target: "/a?b=1" gives "/a"; with no '?', find returns npos and substr
// keeps the whole target.
std::string path_of(std::string_view target) {
  const auto q = target.find('?');
  return std::string(target.substr(0, q));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A throw-away key and certificate for 127.0.0.1, signed by itself: exactly
// what a verifying client must refuse.
void use_self_signed_certificate(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("key or certificate allocation failed");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to an hour ahead, so the certificate is current for any test started
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed; the same key signs it below.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Adds a subjectAltName for the IP as well as the CN; if the extension cannot be built it is
  // skipped.
  if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");
  // The SSL_CTX calls take their own references, so the local ones are released right after.
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

struct LoopbackHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  // Guards replies, seen and responder; mutable so the const readers can lock it.
  mutable std::mutex mutex;
  std::map<std::string, CannedReply> replies;
  std::vector<SeenRequest> seen;
  Responder responder;

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // Kept across requests on one connection because a read may already take in bytes of the next
    // request.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kNoThrow);
      (void)n;
      // Any read error, including the client closing the connection, ends the session.
      if (ec) co_return;
      SeenRequest seen_req{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& field : req) seen_req.headers.emplace_back(field.name_string(), field.value());
      // Answer when no path matches and no responder replies: 404, text/plain, empty body.
      CannedReply reply;
      reply.status = 404;
      reply.content_type = "text/plain";
      // The responder is copied under the lock and called after it is released, so it may call
      // set_reply without deadlocking on the mutex.
      Responder respond;
      {
        std::lock_guard lock(mutex);
        seen.push_back(seen_req);
        if (auto it = replies.find(path_of(req.target())); it != replies.end()) reply = it->second;
        respond = responder;
      }
      if (respond) {
        if (auto own = respond(seen_req)) reply = std::move(*own);
      }
      // The timer yields to the io_context, so other connections keep being served during the
      // delay.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(kNoThrow);
      }
      // Streaming path: the head carries status and content type, each repeat is written as one
      // chunk from the same body, and the connection closes after the last chunk. With repeat 3
      // and a 1 KiB body the client receives 3 KiB while only 1 KiB is held.
      if (reply.repeat > 1) {
        http::response<http::empty_body> head;
        head.version(req.version());
        head.result(static_cast<unsigned>(reply.status));
        head.set(http::field::content_type, reply.content_type);
        head.keep_alive(false);
        head.chunked(true);
        http::response_serializer<http::empty_body> sr(head);
        auto [hec, hn] = co_await http::async_write_header(stream, sr, kNoThrow);
        (void)hn;
        for (std::size_t i = 0; !hec && i < reply.repeat; ++i) {
          std::tie(hec, hn) = co_await asio::async_write(stream, http::make_chunk(asio::buffer(reply.body)), kNoThrow);
        }
        if (!hec) std::tie(hec, hn) = co_await asio::async_write(stream, http::make_chunk_last(), kNoThrow);
        co_return;
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      res.set(http::field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply.body);
      if (reply.chunked) {
        res.chunked(true);
      } else {
        // prepare_payload sets Content-Length from the body; the chunked branch sends
        // Transfer-Encoding: chunked instead.
        res.prepare_payload();
      }
      auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
      (void)wn;
      // Loops for the next request only if the write succeeded and the client asked to keep the
      // connection.
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> plain_session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    co_await serve(stream);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> tls_session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    // A failed handshake, as when a verifying client refuses the certificate, ends the session
    // before any request is read.
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) co_return;
    co_await serve(stream);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      if (tls) {
        // Each session runs detached on the same io_context, so connections are served interleaved
        // on the one thread.
        asio::co_spawn(io, tls_session(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, plain_session(std::move(socket)), asio::detached);
      }
    }
  }
};

LoopbackHttpServer::LoopbackHttpServer(Mode mode, std::uint16_t port) : impl_(std::make_unique<Impl>()), mode_(mode) {
  if (mode == Mode::SelfSignedTls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    use_self_signed_certificate(*impl_->tls);
  }
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // With port 0 the kernel picks the port; it is read back so base_url names the real one.
  port_ = impl_->acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts, so run() has work and does not return at
  // once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([io = &impl_->io] { io->run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // stop() makes run() return even with the accept and sessions pending, so the join never waits
  // for clients.
  impl_->io.stop();
  if (thread_.joinable()) thread_.join();
  // Destroying the io_context then destroys every session still pending.
  impl_.reset();
}

std::string LoopbackHttpServer::base_url() const {
  return std::string(mode_ == Mode::SelfSignedTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackHttpServer::set_reply(const std::string& path, CannedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[path] = std::move(reply);
}

void LoopbackHttpServer::set_responder(Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

// Matches on the path without query, so "/a?x=1" and "/a" both count for "/a".
std::size_t LoopbackHttpServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                                [&](const SeenRequest& r) { return path_of(r.target) == path; }));
}

std::size_t LoopbackHttpServer::total_hits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen.size();
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<SeenRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace vantorelle::test
