/*
 * Runs an HttpServer on a free loopback port, with worker threads sharing one io_context that a
 * work guard keeps running. It also provides a blocking client with its own io_context, whose read
 * buffer is kept across responses.
 */
#include "support/loopback_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace vantorelle::test {

namespace asio = boost::asio;
using asio::ip::tcp;

LoopbackServer::LoopbackServer(Router router, HttpServerOptions options, int threads) {
  // The guard keeps io_.run() from returning on the threads before the server has posted any work.
  work_.emplace(io_.get_executor());
  server_ = std::make_unique<HttpServer>(io_.get_executor(), std::make_shared<const Router>(std::move(router)),
                                         std::move(options));
  // Port 0 lets the system choose a free port, which endpoint() then reports.
  auto bound = server_->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!bound) throw boost::system::system_error(bound.error());
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  // The order matters. Stopping the server and dropping the guard let run() return so the joins
  // can finish, and the server is destroyed only after no thread can still touch it.
  work_.reset();
  for (auto& t : threads_) t.join();
  server_.reset();
}

RawClient::RawClient(const tcp::endpoint& server) : socket_(io_) { socket_.connect(server); }

RawClient::RawClient(const tcp::endpoint& server, const asio::ip::address& from) : socket_(io_) {
  socket_.open(server.protocol());
  // Port 0 on `from` picks a free local port before connecting.
  socket_.bind(tcp::endpoint(from, 0));
  socket_.connect(server);
}

void RawClient::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

HttpResponse RawClient::read_response(bool head) {
  http::response_parser<ResponseBody> parser;
  parser.body_limit(64 * 1024 * 1024);
  // skip(true) tells the parser that the response to HEAD carries no body despite its
  // Content-Length.
  parser.skip(head);
  // buffer_ keeps any bytes read past this response, for the next read.
  http::read(socket_, buffer_, parser);
  return parser.release();
}

bool RawClient::closed_by_server() {
  boost::system::error_code ec;
  char c;
  // Buffered bytes mean the server sent more data, so the connection is not yet at its end.
  if (buffer_.size() > 0) return false;
  // This blocks until a byte or the end arrives, and a byte read here is consumed.
  socket_.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string status_line(const HttpResponse& res) {
  // version() 11 gives "1.1".
  return "HTTP/" + std::to_string(res.version() / 10) + "." + std::to_string(res.version() % 10) + " " +
         std::to_string(res.result_int()) + " " + std::string(res.reason());
}

}  // namespace vantorelle::test
